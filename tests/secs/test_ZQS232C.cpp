// SECS-I block transfer against a scripted peer on a serial line (a raw pseudo-terminal): what our
// side answers to each block the peer sends (and what it delivers), how it sends (blocks, numbers,
// bids, retries), both line roles when the two sides bid at once, and the T1, T2 and T4 timers.
// Our side is the communication API in thread mode on a serial port; the peer plays byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "ZQWResult.h"
#include "test_Secs1Kit.h"

using namespace secs1kit;

namespace {

// What the API reported, in order: a message (its body) or a failure (its code).
struct Report {
    int code = 0;  // 0 a message, else the failure code
    Bytes body;
    int sf = 0;
    bool operator==(const Report& o) const { return code == o.code && body == o.body && sf == o.sf; }
};
Report Msg(int sf, const Bytes& body) {
    return Report{0, body, sf};
}
Report Failure(int code) {
    return Report{code, {}, 0};
}
void PrintTo(const Report& r, std::ostream* os) {
    if (r.code != 0)
        *os << "failure " << r.code;
    else
        *os << "message sf=0x" << std::hex << r.sf << std::dec << " length " << r.body.size();
}
std::string Show(const std::vector<Report>& r) {
    std::string s;
    for (const Report& x : r)
        s += x.code != 0 ? "fail " + std::to_string(x.code) + "; "
                         : "msg sf=" + std::to_string(x.sf) + " len=" + std::to_string(x.body.size()) + "; ";
    return s;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

class Secs1Serial : public ::testing::Test {
  protected:
    void TearDown() override { Down(); }
    // Ends our side (its trace lines are shown when the test failed so far).
    void Down() {
        if (side_ && HasFailure())
            for (const auto& l : side_->sink.Copy())
                std::fprintf(stderr, "  [%d] %s\n", l.kind, l.text.c_str());
        side_.reset();
    }
    // Opens our side on a new pty with the extra keys and waits for the port. (A port is opened
    // exclusively: a new line for each opening.)
    void Up(const std::string& extra = "") {
        Down();
        pty_ = std::make_unique<Pty>();
        ASSERT_TRUE(pty_->ok());
        peer_.fd = pty_->master;
        side_ = std::make_unique<hsmskit::Side>(dir_, "host", SerialKeys(pty_->path, extra));
        ASSERT_EQ(side_->Open(), 0);
        ASSERT_TRUE(WaitLineOpen(*side_));
    }
    // Messages and failures the API reported from index `from` on, once there are at least n.
    std::vector<Report> Reports(std::size_t n, int from = 0, int ms = kWait) {
        std::vector<Report> out;
        auto collect = [&] {
            out.clear();
            for (std::size_t i = std::size_t(from); i < side_->events.size(); ++i) {
                const hsmskit::Event& e = side_->events[i];
                if (e.event != 0) continue;
                out.push_back(e.result < 0 ? Failure(e.result) : Msg(e.sf, e.body));
            }
            return out.size() >= n;
        };
        std::unique_lock<std::mutex> lock(side_->m);
        side_->cv.wait_for(lock, std::chrono::milliseconds(ms), collect);
        collect();
        return out;
    }

    commkit::TempDir dir_;
    std::unique_ptr<Pty> pty_;
    Peer peer_;
    std::unique_ptr<hsmskit::Side> side_;
};

constexpr std::uint16_t kEquip1 = 0x8001;  // device 1, from the equipment (R-bit)

}  // namespace

// Each row: blocks the peer sends (each after its own bid), the answer our side gives to each, and
// the messages and failures the API reports afterwards.
TEST_F(Secs1Serial, ReceivedBlocks) {
    const Bytes d244 = Pattern(244), d1 = Pattern(1, 99), d10 = Pattern(10, 3);
    struct Sent {
        Bytes block;
        int answer;
    };
    struct Case {
        const char* name;
        std::string keys;
        std::vector<Sent> blocks;
        std::vector<Report> reports;
    } cases[] = {
        {"header only, block 1", "", {{Block(kEquip1, 0x81, 1, 0x8001, 0x10), ACK}}, {Msg(0x8101, {})}},
        {"single block 0", "", {{Block(kEquip1, 0x06, 11, 0x8000, 0x11, d10), ACK}}, {Msg(0x060B, d10)}},
        {"244 bytes in one block",
         "",
         {{Block(kEquip1, 0x06, 11, 0x8001, 0x12, d244), ACK}},
         {Msg(0x060B, d244)}},
        {"245 bytes in two blocks",
         "",
         {{Block(kEquip1, 0x06, 11, 0x0001, 0x13, d244), ACK},
          {Block(kEquip1, 0x06, 11, 0x8002, 0x13, d1), ACK}},
         {Msg(0x060B, Cat(d244, d1))}},
        {"bad checksum refused, the repeat accepted",
         "",
         {{Block(kEquip1, 0x06, 11, 0x8001, 0x14, d10, true), NAK},
          {Block(kEquip1, 0x06, 11, 0x8001, 0x14, d10), ACK}},
         {Failure(E_NOEXEC), Msg(0x060B, d10)}},
        {"repeated block acknowledged once, stored once",
         "",
         {{Block(kEquip1, 0x06, 11, 0x0001, 0x15, d244), ACK},
          {Block(kEquip1, 0x06, 11, 0x0001, 0x15, d244), ACK},
          {Block(kEquip1, 0x06, 11, 0x8002, 0x15, d1), ACK}},
         {Msg(0x060B, Cat(d244, d1))}},
        {"repeated single-block message delivered once",
         "",
         {{Block(kEquip1, 0x06, 11, 0x8001, 0x16, d10), ACK},
          {Block(kEquip1, 0x06, 11, 0x8001, 0x16, d10), ACK},
          {Block(kEquip1, 0x06, 11, 0x8001, 0x17, d1), ACK}},
         {Msg(0x060B, d10), Msg(0x060B, d1)}},
        {"first block numbered 2 refused",
         "",
         {{Block(kEquip1, 0x06, 11, 0x0002, 0x18, d244), NAK}},
         {Failure(E_ILLBLOCK)}},
        {"first block numbered 2 taken with SECSMODE 0x20000000",
         "SECSMODE=0x20000000\n",
         {{Block(kEquip1, 0x06, 11, 0x0002, 0x19, d244), ACK},
          {Block(kEquip1, 0x06, 11, 0x8003, 0x19, d1), ACK}},
         {Msg(0x060B, Cat(d244, d1))}},
        {"wrong next block number ends the message",
         "",
         {{Block(kEquip1, 0x06, 11, 0x0001, 0x1A, d244), ACK},
          {Block(kEquip1, 0x06, 11, 0x8003, 0x1A, d1), NAK}},
         {Failure(E_ILLBLOCK)}},
        {"wrong next block number refused, the message goes on with SECSMODE 0x40000000",
         "SECSMODE=0x40000000\n",
         {{Block(kEquip1, 0x06, 11, 0x0001, 0x1B, d244), ACK},
          {Block(kEquip1, 0x06, 11, 0x8003, 0x1B, d1), NAK},
          {Block(kEquip1, 0x06, 11, 0x8002, 0x1B, d1), ACK}},
         {Failure(E_ILLBLOCK), Msg(0x060B, Cat(d244, d1))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Up(c.keys);
        for (std::size_t i = 0; i < c.blocks.size(); ++i)
            EXPECT_EQ(peer_.SendBlock(c.blocks[i].block), c.blocks[i].answer) << "block " << i;
        const std::vector<Report> got = Reports(c.reports.size());
        EXPECT_EQ(got, c.reports) << Show(got);
        EXPECT_TRUE(peer_.Quiet(50));  // nothing more on the line
        EXPECT_EQ(side_->Close(), 0);
    }
}

// Each row: the body length of our send and the keys; the peer takes the blocks and checks their
// numbers, E-bit, lengths and data.
TEST_F(Secs1Serial, SentBlocks) {
    struct Case {
        const char* name;
        std::string keys;
        std::size_t length;
        std::vector<int> words;  // block word of each block
    } cases[] = {
        {"header only is block 0", "", 0, {0x8000}},
        {"one block is block 0", "", 100, {0x8000}},
        {"DEVMODE 0x0004 numbers a single block 1", "DEVMODE=0x1804\n", 100, {0x8001}},
        {"244 bytes in one block", "", 244, {0x8000}},
        {"245 bytes in two blocks", "", 245, {0x0001, 0x8002}},
        {"489 bytes in three blocks", "", 489, {0x0001, 0x0002, 0x8003}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Up(c.keys);
        const Bytes body = Pattern(c.length, 5);
        auto sent = SendAsync(*side_, 0x060B, body);
        Bytes got;
        std::uint32_t sys = 0;
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            const Seen b = peer_.TakeBlock();
            ASSERT_FALSE(b.raw.empty()) << "block " << i;
            EXPECT_TRUE(b.sumOk());
            EXPECT_EQ(b.word(), c.words[i]);
            EXPECT_EQ(b.devid(), 0x0001);  // from the host: no R-bit
            EXPECT_EQ(b.stream(), 0x06);
            EXPECT_EQ(b.function(), 11);
            if (i == 0) sys = b.sys();
            EXPECT_EQ(b.sys(), sys);
            EXPECT_EQ(b.length(), 10 + int(b.data().size()));
            got.insert(got.end(), b.raw.begin() + 11, b.raw.end() - 2);
        }
        EXPECT_EQ(got, body);
        EXPECT_GE(Result(sent), 0);
        EXPECT_TRUE(peer_.Quiet(50));
        EXPECT_EQ(side_->Close(), 0);
    }
}

// A block refused with NAK goes again after a new bid; a peer that never answers the bid gets XRETRY
// + 1 bids of T2 each, and the send fails with the retry limit.
TEST_F(Secs1Serial, SendRetries) {
    Up("XRETRY=1\n");
    auto sent = SendAsync(*side_, 0x0101 | 0x8000, {});
    const Seen first = peer_.TakeBlock(NAK);
    const Seen again = peer_.TakeBlock(ACK);
    ASSERT_FALSE(first.raw.empty());
    EXPECT_EQ(again.raw, first.raw);
    EXPECT_GE(Result(sent), 0);

    const auto start = Clock::now();
    sent = SendAsync(*side_, 0x0101 | 0x8000, {});
    EXPECT_EQ(peer_.Get(), ENQ);
    EXPECT_EQ(peer_.Get(1500), ENQ);  // the second bid after T2 (1 s)
    EXPECT_EQ(Result(sent), E_RETRYOVER);
    EXPECT_GE(commkit::MsSince(start), 1900);
    EXPECT_TRUE(peer_.Quiet(50));
}

// Both sides bid at once: the slave answers the peer's ENQ with EOT, takes its message and then sends
// its own after a new bid; the master ignores the peer's ENQ and waits for its EOT.
TEST_F(Secs1Serial, SimultaneousBidsResolvedByTheRoles) {
    const Bytes theirs = Block(kEquip1, 0x06, 11, 0x8001, 0x77, Pattern(20));
    for (const bool master : {false, true}) {
        SCOPED_TRACE(master ? "master" : "slave");
        Up(master ? "SECSMODE=0x20\n" : "");
        auto sent = SendAsync(*side_, 0x0105, Pattern(30));
        ASSERT_EQ(peer_.Get(), ENQ);  // our bid
        peer_.Put(ENQ);               // theirs at the same time
        Seen ours;
        if (master) {
            // The master keeps its bid: the peer yields with EOT and takes our block first.
            ASSERT_TRUE(peer_.Quiet(300));
            peer_.Put(EOT);
            ours = peer_.GetBlock();
            peer_.Put(ACK);
            EXPECT_EQ(peer_.SendBlock(theirs), ACK);
        } else {
            // The slave yields: EOT for the peer, its block, and then our bid again.
            ASSERT_EQ(peer_.Get(), EOT);
            peer_.Put(theirs);
            EXPECT_EQ(peer_.Get(), ACK);
            ours = peer_.TakeBlock();
        }
        EXPECT_EQ(ours.data(), Pattern(30));
        EXPECT_GE(Result(sent), 0);
        const std::vector<Report> got = Reports(1);
        EXPECT_EQ(got, std::vector<Report>{Msg(0x060B, Pattern(20))}) << Show(got);
        EXPECT_EQ(side_->Close(), 0);
    }
}

// T2 between the characters of a block, the quiet time T1 before the NAK of a faulty length byte, and
// T4 between the blocks of one message.
TEST_F(Secs1Serial, Timers) {
    Up("T1=300\nT2=1\nT4=1\n");
    // A block that stops after five characters: NAK once T2 has passed since the last one.
    peer_.Put(ENQ);
    ASSERT_EQ(peer_.Get(), EOT);
    peer_.Put(Bytes{20, 0x80, 0x01, 0x06, 0x0B});
    auto start = Clock::now();
    EXPECT_EQ(peer_.Get(3000), NAK);
    EXPECT_GE(commkit::MsSince(start), 950);

    // Length bytes outside 10..254: the rest of the garbage is dropped, NAK after T1 of quiet.
    for (const std::uint8_t bad : {std::uint8_t(9), std::uint8_t(255)}) {
        SCOPED_TRACE(int(bad));
        peer_.Put(ENQ);
        ASSERT_EQ(peer_.Get(), EOT);
        peer_.Put(bad);
        peer_.Put(Pattern(40));
        start = Clock::now();
        EXPECT_EQ(peer_.Get(3000), NAK);
        EXPECT_GE(commkit::MsSince(start), 280);
    }

    // The second block of a message never comes: T4 (1 s), then T1 of quiet and NAK.
    EXPECT_EQ(peer_.SendBlock(Block(kEquip1, 0x06, 11, 0x0001, 0x21, Pattern(244))), ACK);
    start = Clock::now();
    EXPECT_EQ(peer_.Get(4000), NAK);
    EXPECT_GE(commkit::MsSince(start), 1250);
    const std::vector<Report> got = Reports(4);
    EXPECT_EQ(got, (std::vector<Report>{Failure(E_T2TIMEDOUT), Failure(E_PROTO), Failure(E_2BIG),
                                        Failure(E_T4TIMEDOUT)}))
        << Show(got);

    // The line works as before.
    const int from = side_->Mark();
    EXPECT_EQ(peer_.SendBlock(Block(kEquip1, 0x06, 11, 0x8001, 0x22)), ACK);
    EXPECT_EQ(Reports(1, from), std::vector<Report>{Msg(0x060B, {})});
}
