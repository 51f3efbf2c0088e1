// Tests of the packet capture: packets decoded by tshark (TCP reassembly of a 1 MiB message, sequence
// numbers over both directions, IPv4 and IPv6, checksums), file rotation and the earlier run's file
// kept, the SECS-I record layout, and back-pressure with several writing threads losing nothing.
// The conversation of two consoles captured through the .ini key is in tests/console.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../TestTshark.h"
#include "CaptureTestKit.h"
#include "ZQSCapture.h"
#include "ZQWResult.h"

namespace fs = std::filesystem;

using namespace capture_test;

namespace {

constexpr int kPort = 5000;

MessageHeader Control(std::uint8_t stype, std::uint32_t xid) {
    MessageHeader h = Data(0, 0, false, xid);
    h.devid = MSSG_CONTROL_SESSION;
    h.stype = stype;
    return h;
}

// A binary item of n bytes: format 0o10 with three length bytes.
std::vector<std::uint8_t> BinaryItem(std::size_t n) {
    std::vector<std::uint8_t> b{0x23, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t(i * 7));
    return b;
}

// Every record of a pcap file: its bytes; the link type in *linktype.
std::vector<std::string> Records(const std::string& file, int* linktype = nullptr) {
    std::vector<std::string> out;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    if (p == nullptr) return out;
    if (linktype) *linktype = pcap_datalink(p);
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1) out.emplace_back(reinterpret_cast<const char*>(data), h->caplen);
    pcap_close(p);
    return out;
}

// One conversation on a connection: control exchange, a primary and its reply in each direction.
void Conversation(CaptureSet& cs, const sockaddr_storage& local, const sockaddr_storage& peer,
                  const std::vector<std::uint8_t>& bigBody) {
    const std::vector<std::uint8_t> ascii{0x41, 3, 'A', 'B', 'C'};
    CaptureHsmsAt(cs, local, peer, true, Control(1, 1), nullptr, 0);   // Select.req
    CaptureHsmsAt(cs, local, peer, false, Control(2, 1), nullptr, 0);  // Select.rsp
    CaptureHsmsAt(cs, local, peer, true, Data(1, 1, true, 2), nullptr, 0);
    CaptureHsmsAt(cs, local, peer, false, Data(1, 2, false, 2), ascii.data(), int(ascii.size()));
    CaptureHsmsAt(cs, local, peer, false, Data(6, 11, true, 0x10001), bigBody.data(), int(bigBody.size()));
    CaptureHsmsAt(cs, local, peer, true, Data(6, 12, false, 0x10001), nullptr, 0);
}

}  // namespace

// Both address families: tshark decodes every message with the HSMS dissector, finds nothing wrong
// (a wrong sequence or acknowledgement number would show as a TCP analysis flag), and reassembles a
// 1 MiB body split over several segments into one message of the right length.
TEST(ZQSCapture, TsharkDecodesBothFamiliesAndReassemblesOneMebibyte) {
    const struct {
        const char* name;
        sockaddr_storage local, peer;
        const char* version;
        std::size_t big;
    } cases[] = {
        {"ipv4", Ip4("127.0.0.1", 40001), Ip4("127.0.0.2", kPort), "4", 1 << 20},
        {"ipv6", Ip6("::1", 40002), Ip6("fe80::2", kPort), "6", 100000},
        {"mapped", Ip6("::ffff:10.0.0.1", 40003), Ip6("::ffff:10.0.0.2", kPort), "4", 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> big = BinaryItem(c.big);
        TempDir dir;
        const std::string file = dir.File("line.pcap");
        CaptureSet cs;
        CaptureSettings st;
        st.path = file;
        st.sizeLimit = 64 << 20;
        ASSERT_EQ(CaptureOpen(cs, st), 0);
        Conversation(cs, c.local, c.peer, big);
        EXPECT_EQ(CaptureClose(cs), 0);

        // 5 small messages and the big one in ceil((14 + body) / segment) segments.
        const std::size_t segments = (14 + big.size() + CAPTURE_MAX_SEGMENT - 1) / CAPTURE_MAX_SEGMENT;
        int linktype = 0;
        EXPECT_EQ(Records(file, &linktype).size(), 5 + segments);
        EXPECT_EQ(linktype, DLT_RAW);

        EXPECT_EQ(TsharkProblems(file, kPort), "");
        const std::string fields =
            Tshark({"-r", file, "-d", "tcp.port==5000,hsms", "-Y", "hsms", "-T", "fields", "-e", "ip.version",
                    "-e", "hsms.header.stype", "-e", "hsms.header.stream", "-e", "hsms.header.function", "-e",
                    "hsms.length"});
        const std::string v = c.version;
        const std::string big0 = std::to_string(10 + big.size());
        EXPECT_EQ(fields, v + "\t1\t\t\t10\n" + v + "\t2\t\t\t10\n" + v + "\t0\t1\t1\t10\n" + v +
                              "\t0\t1\t2\t15\n" + v + "\t0\t6\t11\t" + big0 + "\n" + v + "\t0\t6\t12\t10\n");
    }
}

// A small size limit starts new files; at most PCAPFILES files stay, the newest packets in the
// current one, and every file is a whole capture. An earlier run's file moves up at open.
TEST(ZQSCapture, RotatesAndKeepsTheEarlierRun) {
    TempDir dir;
    const std::string file = dir.File("rot.pcap");
    const std::vector<std::uint8_t> body = BinaryItem(60000);
    CaptureSettings st;
    st.path = file;
    st.sizeLimit = 200000;  // three 60 kB messages per file
    st.files = 3;
    {
        CaptureSet cs;
        ASSERT_EQ(CaptureOpen(cs, st), 0);
        CaptureHsmsAt(cs, Ip4("127.0.0.1", 1), Ip4("127.0.0.1", kPort), true, Data(1, 1, true, 1), nullptr,
                      0);
        EXPECT_EQ(CaptureClose(cs), 0);
    }
    EXPECT_EQ(Records(file).size(), 1u);

    CaptureSet cs;
    ASSERT_EQ(CaptureOpen(cs, st), 0);
    EXPECT_EQ(Records(dir.File("rot.1.pcap")).size(), 1u) << "the earlier run moved up";
    for (std::uint32_t i = 0; i < 10; ++i)
        CaptureHsmsAt(cs, Ip4("127.0.0.1", 1), Ip4("127.0.0.1", kPort), true, Data(6, 11, false, i),
                      body.data(), int(body.size()));
    ASSERT_EQ(CaptureFlush(cs), 0);
    EXPECT_EQ(CaptureCount(cs).packets, 10u);
    EXPECT_EQ(CaptureClose(cs), 0);
    EXPECT_EQ(Records(file).size(), 1u);  // 3 + 3 + 3 + 1: the last one alone
    EXPECT_EQ(Records(dir.File("rot.1.pcap")).size(), 3u);
    EXPECT_EQ(Records(dir.File("rot.2.pcap")).size(), 3u);
    EXPECT_FALSE(fs::exists(dir.File("rot.3.pcap")));
    for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_LE(fs::file_size(e.path()), 200000u);
}

TEST(ZQSCapture, OpenErrors) {
    TempDir dir;
    CaptureSet cs;
    CaptureSettings st;
    EXPECT_EQ(CaptureOpen(cs, st), 0) << "no path: off";
    EXPECT_FALSE(cs.state);
    CaptureHsmsAt(cs, Ip4("127.0.0.1", 1), Ip4("127.0.0.1", 2), true, Data(1, 1, true, 1), nullptr, 0);
    EXPECT_EQ(CaptureFlush(cs), E_BADF);
    st.path = dir.File("no/such/dir/x.pcap");
    EXPECT_EQ(CaptureOpen(cs, st), E_NOENT);
    st.path = dir.File("x.pcap");
    st.sizeLimit = 1000;
    EXPECT_EQ(CaptureOpen(cs, st), E_INVAL) << "a limit below one packet";
    st.sizeLimit = 0;
    EXPECT_EQ(CaptureOpen(cs, st), 0);
    EXPECT_EQ(CaptureOpen(cs, st), E_BUSY);
}

// SECS-I: one record per block, the direction byte first; blocks of an impossible size are not taken.
TEST(ZQSCapture, Secs1BlocksWithTheUserLinkType) {
    TempDir dir;
    const std::string file = dir.File("s1.pcap");
    CaptureSet cs;
    CaptureSettings st;
    st.path = file;
    st.secs1 = true;
    ASSERT_EQ(CaptureOpen(cs, st), 0);
    const std::uint8_t block[13] = {10, 0x80, 1, 0x81, 1, 0x80, 1, 0, 0, 0, 1, 0x01, 0x05};
    CaptureSecs1(cs, true, block, sizeof block);
    CaptureSecs1(cs, false, block, sizeof block);
    CaptureSecs1(cs, false, block, 0);
    CaptureSecs1(cs, false, block, CAPTURE_SECS1_BLOCK_MAX + 1);
    CaptureHsmsAt(cs, Ip4("127.0.0.1", 1), Ip4("127.0.0.1", 2), true, Data(1, 1, true, 1), nullptr, 0);
    EXPECT_EQ(CaptureClose(cs), 0);
    int linktype = 0;
    const std::vector<std::string> r = Records(file, &linktype);
    EXPECT_EQ(linktype, CAPTURE_LINKTYPE_SECS1);
    ASSERT_EQ(r.size(), 2u);
    const std::string raw(reinterpret_cast<const char*>(block), sizeof block);
    EXPECT_EQ(r[0], std::string(1, char(CAPTURE_DIR_SENT)) + raw);
    EXPECT_EQ(r[1], std::string(1, char(CAPTURE_DIR_RECEIVED)) + raw);
}

// A queue far smaller than what four threads write: the writers wait for room, nothing is lost,
// and each connection's byte stream stays whole (tshark sees no gap).
TEST(ZQSCapture, BackPressureLosesNothing) {
    TempDir dir;
    const std::string file = dir.File("bp.pcap");
    CaptureSet cs;
    CaptureSettings st;
    st.path = file;
    st.sizeLimit = 64 << 20;
    st.queueBytes = 4096;
    ASSERT_EQ(CaptureOpen(cs, st), 0);
    const std::vector<std::uint8_t> body = BinaryItem(1000);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
        th.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                CaptureHsmsAt(cs, Ip4("127.0.0.1", 41000 + t), Ip4("127.0.0.1", kPort), i % 2 == 0,
                              Data(6, 11, false, std::uint32_t(i)), body.data(), int(body.size()));
        });
    for (std::thread& t : th) t.join();
    EXPECT_EQ(CaptureClose(cs), 0);
    EXPECT_EQ(Records(file).size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(TsharkProblems(file, kPort), "");
}
