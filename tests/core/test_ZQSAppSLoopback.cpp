// The simulator on a real HSMS link over loopback: the simulator plays one side, a communication
// session opened directly through the API plays the other, both in this process. The simulator
// answers S1F1 with the S1F2 of its definitions automatically, and its own S1F1 is answered by the
// peer. Run once with the simulator as the passive EQUIPMENT and once as the active HOST with
// automatic connect and select. The port is chosen at run time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../TestPort.h"
#include "ZQSAppS.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex gMutex;
std::condition_variable gCv;
std::vector<std::string> gLines;
std::vector<CommCallbackRecord> gPeer;               // records the peer received
std::vector<std::vector<std::uint8_t>> gPeerBodies;  // their bodies

void Collect(int, const char* line) {
    std::lock_guard<std::mutex> lk(gMutex);
    gLines.push_back(line);
    gCv.notify_all();
}

void PeerReceive(void*, const CommCallbackRecord* r) {
    std::lock_guard<std::mutex> lk(gMutex);
    gPeer.push_back(*r);
    const int len = r->event == 0 && r->result > 0 && r->body ? r->result : 0;
    gPeerBodies.emplace_back(r->body, r->body + len);
    gCv.notify_all();
}

// Waits for a condition that display lines and peer records announce; conditions without an event
// of their own (statistics counters) are looked at again every 50 ms.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lk(gMutex);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        gCv.wait_for(lk, 50ms);
    }
    return true;
}

bool LineWith(const std::string& part) {
    for (const std::string& l : gLines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Index of the first peer record of that event and SF code (W-bit ignored), or -1.
int PeerRecord(int event, int sf) {
    for (std::size_t i = 0; i < gPeer.size(); ++i)
        if (gPeer[i].event == event && (event != 0 || (gPeer[i].sf & 0x7FFF) == sf)) return int(i);
    return -1;
}

// True when something accepts connections on the port within the limit.
bool Listening(int port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(port));
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        std::unique_lock<std::mutex> lk(gMutex);
        gCv.wait_for(lk, 50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

const char* const kSml = R"(S1F1 W
S1F2 E
<L[2]
  <A[0..20] MDLN "PELKARA">
  <A[0..20] SOFTREV "1.0">
>
S1F2 H
<L[0]
>
)";

class LoopbackBase : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pelkara_loop_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        port_ = FreePort();
        std::ofstream ini(dir_ / "loop.ini");
        ini << "[DEFAULT]\nDEVID = 1\nSTATISINFO = 1\nT3 = 2\nT5 = 1\nT6 = 3\nT7 = 10\nT8 = 3\nLINKINT = "
               "0\nINTER0 = 10\n"
            << "INTER1 = 50\nTRCTOUT = 0\nTRCDIR = " << dir_.string() << "\nQUEDIR = " << dir_.string()
            << "\n"
            << "[SECSCOMMON]\nHOST = 127.0.0.1\nPORT = " << port_ << "\n"
            << "[EQUIP]\nSECSMODE = 0x15\n[HOST]\nSECSMODE = 0x41\n"
            << "[HOSTHIGH]\nSECSMODE = 0x41\nSRCID0 = 0x8000\n";
        ini.close();
        std::ofstream(dir_ / "loop.sml") << kSml;
        std::lock_guard<std::mutex> lk(gMutex);
        gLines.clear();
        gPeer.clear();
        gPeerBodies.clear();
    }
    void TearDown() override {
        SimStop(SIM_STOP_QUIET, nullptr);
        EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
        if (peerOpen_) CommClose(peer_, 0);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string Ini() const { return (dir_ / "loop.ini").string(); }

    fs::path dir_;
    int port_ = 0;
    CommControlBlock peer_;
    bool peerOpen_ = false;
};

class Loopback : public LoopbackBase, public ::testing::WithParamInterface<bool> {};

TEST_P(Loopback, S1F1AnsweredAutomaticallyBothWays) {
    const bool simIsEquipment = GetParam();
    const char* peerSection = simIsEquipment ? "HOST" : "EQUIP";
    int step = -1;

    // The passive side first, so that the active one finds it listening.
    auto startSim = [&] {
        const int options = SIM_OPT_CONSOLE | SIM_OPT_DIRCHECK | SIM_OPT_AUTOREPLY |
                            (simIsEquipment ? 0 : SIM_OPT_HOST | SIM_OPT_AUTOCONNECT);
        return ZQSProc(options, &step, Ini().c_str(), "loop.sml", "", simIsEquipment ? "EQUIP" : "HOST", 0,
                       nullptr, Collect, nullptr, nullptr);
    };
    auto openPeer = [&] {
        const int rc = CommOpen(peer_, COMM_XMODE_THREAD | COMM_OPEN_MIRROR, Ini().c_str(), peerSection,
                                PeerReceive, nullptr, nullptr, nullptr, nullptr, nullptr);
        peerOpen_ = rc == 0;
        return rc;
    };
    if (simIsEquipment) {
        ASSERT_EQ(startSim(), 0) << step;
        ASSERT_EQ(openPeer(), 0);
        // The peer's own connect is the probe: a separate probe connection could still be held by the
        // simulator when the peer's arrives, and the peer does not try again by itself.
        MessageHeader hd;
        const auto end = std::chrono::steady_clock::now() + 10s;
        bool connected = false;
        while (!(connected = CommSend(peer_, 0x000100, -1, 0, 0, nullptr, 0, &hd, nullptr) >= 0) &&
               std::chrono::steady_clock::now() < end) {
            std::unique_lock<std::mutex> lk(gMutex);
            gCv.wait_for(lk, 50ms);
        }
        ASSERT_TRUE(connected) << "the simulator does not listen on port " << port_;
        ASSERT_GE(CommSend(peer_, 0x000200, -1, 0, 0, nullptr, 0, &hd, nullptr), 0);  // select
    } else {
        ASSERT_EQ(openPeer(), 0);
        ASSERT_TRUE(Listening(port_, 10s)) << "the peer does not listen on port " << port_;
        ASSERT_EQ(startSim(), 0) << step;  // the automatic connect thread connects and selects
    }
    ASSERT_TRUE(WaitFor([&] { return SimLinkStatus() == 3 && CommStatus(peer_) == 3; })) << "not selected";

    // Peer's S1F1: the simulator answers with its S1F2 (the equipment's or the host's definition).
    MessageHeader hd;
    const int xid = CommSend(peer_, 0, -1, 0x8101, 0, nullptr, 0, &hd, nullptr);
    ASSERT_GE(xid, 0);
    ASSERT_TRUE(WaitFor([] { return PeerRecord(0, 0x0102) >= 0; })) << "no S1F2";
    {
        std::lock_guard<std::mutex> lk(gMutex);
        const int i = PeerRecord(0, 0x0102);
        EXPECT_EQ(std::uint32_t(gPeer[std::size_t(i)].xid), std::uint32_t(xid));
        const std::vector<std::uint8_t> equip = {0x01, 0x02, 0x41, 0x07, 'P',  'E', 'L', 'K',
                                                 'A',  'R',  'A',  0x41, 0x03, '1', '.', '0'};
        const std::vector<std::uint8_t> host = {0x01, 0x00};
        EXPECT_EQ(gPeerBodies[std::size_t(i)], simIsEquipment ? equip : host);
    }
    ASSERT_TRUE(WaitFor([] { return LineWith("SEND    : LEN:"); }));
    {
        std::lock_guard<std::mutex> lk(gMutex);
        EXPECT_TRUE(LineWith("RECEIVE : LEN:   0 DEV:0x0001 W S1F1"));
        EXPECT_TRUE(LineWith(simIsEquipment ? "SEND    : LEN:  16 DEV:0x0001   S1F2"
                                            : "SEND    : LEN:   2 DEV:0x0001   S1F2"));
    }
    EXPECT_EQ(SimLastPrimary().sf, 0) << "answered: no pending primary";

    // The simulator's own S1F1, answered by the peer.
    MessageHeader sent;
    const int rc = SimSendMessage(0, 0x0101, &sent, nullptr, nullptr, -1, "S1F1");
    ASSERT_GE(rc, 0);
    ASSERT_TRUE(WaitFor([] { return PeerRecord(0, 0x0101) >= 0; }));
    CommCallbackRecord got;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        got = gPeer[std::size_t(PeerRecord(0, 0x0101))];
    }
    EXPECT_EQ(std::uint32_t(got.xid), MssgXidWord(sent));
    const std::uint8_t empty[] = {0x01, 0x00};
    ASSERT_GE(
        CommSend(peer_, 0, got.devid, 0x0102, std::uint32_t(got.xid), empty, sizeof empty, &hd, nullptr), 0);
    EXPECT_TRUE(WaitFor([] { return LineWith("RECEIVE : LEN:   2 DEV:0x0001   S1F2"); }));

    // Stopping a selected simulation separates before it closes.
    ASSERT_EQ(SimStop(0, nullptr), 0);
    EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
    EXPECT_TRUE(WaitFor([] { return PeerRecord(96, 0) >= 0 || PeerRecord(99, 0) >= 0; }))
        << "no separation seen";
    EXPECT_TRUE(WaitFor([] { return LineWith("Pelkara SECS Simulator Stopped"); }));
}

// The peer of the continuous send loop answers every S1F1 but the second.
std::atomic<int> gPrimaries{0};
CommControlBlock* gPeerBlock = nullptr;

void AnsweringPeer(void* argument, const CommCallbackRecord* r) {
    PeerReceive(argument, r);
    if (r->event != 0 || (r->sf & 0x7FFF) != 0x0101) return;
    if (++gPrimaries == 2) return;  // this one is lost: the loop moves on after T3
    const std::uint8_t empty[] = {0x01, 0x00};
    MessageHeader hd;
    CommSend(*gPeerBlock, 0, r->devid, 0x0102, std::uint32_t(r->xid), empty, sizeof empty, &hd, nullptr);
}

TEST_F(LoopbackBase, ContinuousSendMovesOnAfterALostReplyAndIsCounted) {
    ASSERT_EQ(CommOpen(peer_, COMM_XMODE_THREAD | COMM_OPEN_MIRROR, Ini().c_str(), "EQUIP", AnsweringPeer,
                       nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    peerOpen_ = true;
    gPeerBlock = &peer_;
    gPrimaries = 0;
    ASSERT_TRUE(Listening(port_, 10s)) << "the peer does not listen on port " << port_;
    int step = -1;
    ASSERT_EQ(ZQSProc(SIM_OPT_HOST | SIM_OPT_AUTOCONNECT | SIM_OPT_CONSOLE | SIM_OPT_DIRCHECK, &step,
                      Ini().c_str(), "loop.sml", "", "HOST", 0, nullptr, Collect, nullptr, nullptr),
              0);
    ASSERT_TRUE(WaitFor([&] { return SimLinkStatus() == 3 && CommStatus(peer_) == 3; })) << "not selected";
    ASSERT_EQ(SimStatsEnabled(), 1);

    ASSERT_EQ(SimContinuousStart(), 0);
    ASSERT_TRUE(WaitFor([] { return gPrimaries.load() >= 4; }, 15s))
        << "the loop stopped after the lost reply";
    SimContinuousStop();
    ASSERT_EQ(SimDisplayFlush(5000), 0);  // the lines shown so far have reached Collect
    {
        std::lock_guard<std::mutex> lk(gMutex);
        EXPECT_TRUE(LineWith("Message for send      [        1.   0 : S1F1]"));
        EXPECT_TRUE(LineWith("Waitting for          [        1.   0 : S1F2]"));
        EXPECT_TRUE(LineWith("STATUS: 983 : T3 Timeout occur"));
    }

    // The controller counted the primaries and the matched replies of the sent table.
    ContStatRecord r;
    // Three answered, one timed out (the controller's S9F9 for it may clear the pending start of the
    // next primary, whose reply then counts as asynchronous).
    ASSERT_TRUE(WaitFor([&] { return SimStatsGet(0, 0x0101, &r) == 0 && r.secondary + r.async >= 3; }))
        << r.primary << " " << r.secondary << " " << r.async << " " << r.t3;
    EXPECT_GE(r.primary, 4);
    EXPECT_GE(r.secondary, 2);
    {
        std::lock_guard<std::mutex> lk(gMutex);
        gLines.clear();
    }
    SimStatsShow();
    ASSERT_EQ(SimDisplayFlush(5000), 0);
    std::lock_guard<std::mutex> lk(gMutex);
    EXPECT_TRUE(LineWith("    1   1:"));
}

// System bytes with the top bit set, chosen by the peer or by our own source id (SRCID0 0x8000): every
// reply and every primary goes out and is shown as sent, never as a failure.
TEST_F(LoopbackBase, TransactionWordsWithTheTopBitSet) {
    ASSERT_EQ(CommOpen(peer_, COMM_XMODE_THREAD | COMM_OPEN_MIRROR, Ini().c_str(), "EQUIP", PeerReceive,
                       nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    peerOpen_ = true;
    ASSERT_TRUE(Listening(port_, 2s));
    int step = -1;
    ASSERT_EQ(ZQSProc(SIM_OPT_HOST | SIM_OPT_AUTOCONNECT | SIM_OPT_CONSOLE | SIM_OPT_AUTOREPLY, &step,
                      Ini().c_str(), "loop.sml", "", "HOSTHIGH", 0, nullptr, Collect, nullptr, nullptr),
              0);
    ASSERT_TRUE(WaitFor([&] { return SimLinkStatus() == 3 && CommStatus(peer_) == 3; })) << "not selected";
    for (std::uint32_t xid : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        MessageHeader hd;
        EXPECT_GE(CommSend(peer_, COMM_SEND_KEEPXID, 1, 0x8101, xid, nullptr, 0, &hd, nullptr), 0);
        const auto answered = [&] {
            for (const CommCallbackRecord& r : gPeer)
                if (r.event == 0 && (r.sf & 0x7FFF) == 0x0102 && std::uint32_t(r.xid) == xid) return true;
            return false;
        };
        EXPECT_TRUE(WaitFor(answered)) << std::hex << xid;
    }
    MessageHeader sent;
    EXPECT_EQ(SimSendMessage(0, 0x0101, &sent, nullptr, nullptr, -1, "S1F1"), 0);
    EXPECT_EQ(MssgXidWord(sent) >> 16, 0x8000u);
    EXPECT_TRUE(WaitFor([&] {
        const int i = PeerRecord(0, 0x0101);
        return i >= 0 && std::uint32_t(gPeer[std::size_t(i)].xid) == MssgXidWord(sent);
    }));
    // Counted as any exchange: three received primaries answered, one sent.
    ContStatRecord recv, sentRec;
    EXPECT_TRUE(WaitFor([&] {
        return SimStatsGet(1, 0x0101, &recv) == 0 && recv.secondary + recv.async == 3 &&
               SimStatsGet(0, 0x0101, &sentRec) == 0 && sentRec.primary == 1;
    })) << recv.primary << " " << recv.secondary << " " << recv.async << " " << sentRec.primary;
    EXPECT_EQ(recv.primary, 3);
    ASSERT_EQ(SimDisplayFlush(5000), 0);
    std::lock_guard<std::mutex> lk(gMutex);
    EXPECT_TRUE(LineWith("SEND    : LEN:   2 DEV:0x0001   S1F2     XID:0xffff.ffff"));
    EXPECT_FALSE(LineWith("Auto reply message sending error"));
    EXPECT_FALSE(LineWith("ERROR"));
}

INSTANTIATE_TEST_SUITE_P(Sides, Loopback, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "SimEquipment" : "SimHost";
                         });

}  // namespace
