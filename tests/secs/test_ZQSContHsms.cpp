// Tests of the HSMS line between two sessions of our own library on the loopback: an active host and a
// passive equipment, each a control block in thread mode. They connect, select, exchange data messages
// through the API with W-bit and reply matching, deselect, link-test and separate, in single-session
// and per-device mode; the equipment's trace shows the exchange line by line.
#include <gtest/gtest.h>

#include <string>

#include "test_ZQSContHsmsKit.h"

using commkit::TempDir;
using hsmskit::Bytes;
using hsmskit::Event;
using hsmskit::kWait;
using hsmskit::Side;

namespace {

// An equipment (passive) and a host (active) on one port; the host is opened once the port is known.
struct Pair {
    TempDir dir;
    Side equip;
    std::unique_ptr<Side> host;
    std::string hostKeys;
    Pair(const std::string& equipKeys, const std::string& hostExtra)
        : equip(dir, "equip", "SECSMODE=0x11\nPORT=0\n" + equipKeys), hostKeys(hostExtra) {}

    // Opens both and connects the host; both see 91.
    void Connect(bool select = true) {
        ASSERT_EQ(equip.Open(), 0);
        const int port = equip.Port();
        ASSERT_GT(port, 0);
        host = std::make_unique<Side>(
            dir, "host", "SECSMODE=0x41\nHOST=127.0.0.1\nPORT=" + std::to_string(port) + "\n" + hostKeys);
        ASSERT_EQ(host->Open(), 0);
        ASSERT_EQ(host->Control(COMM_KIND_CONNECT), 0);
        ASSERT_TRUE(host->Wait(91, 0));
        ASSERT_TRUE(equip.Wait(91, 0));
        if (!select) return;
        const int h = host->Mark(), e = equip.Mark();
        ASSERT_EQ(host->Control(COMM_KIND_SELECT), 0);
        ASSERT_TRUE(host->Wait(92, h));
        ASSERT_TRUE(equip.Wait(92, e));
        EXPECT_EQ(host->State(), 3);
        EXPECT_EQ(equip.State(), 3);
    }
};

// The equipment answers every primary with W-bit with the next function and the same body.
void Echo(Side& s, const Event& e) {
    if ((e.sf & 0x8000) == 0 || (e.sf & 1) == 0) return;
    s.Send((e.sf & 0x7FFF) + 1, e.body, e.xid, e.devid);
}

TEST(HsmsSession, SelectExchangeDeselectAndSeparate) {
    Pair p("", "");
    p.equip.onMessage = Echo;
    p.Connect();
    Side& host = *p.host;

    // A primary with W-bit: the reply carries its system bytes and closes its transaction.
    const Bytes body = {0x41, 0x03, 'A', 'B', 'C'};
    int mark = host.Mark();
    MessageHeader sent{};
    const int xid = host.Send(0x8101, body, 0, -1, &sent);
    ASSERT_GE(xid, 0);
    Event reply;
    ASSERT_TRUE(host.Wait(0, mark, kWait, &reply, 0x0102));
    EXPECT_EQ(reply.result, static_cast<int>(body.size()));
    EXPECT_EQ(reply.xid, static_cast<std::uint32_t>(xid));
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(host.cb.user.ntx.load(), 0);
    Event primary;
    ASSERT_TRUE(p.equip.Wait(0, 0, kWait, &primary, 0x8101));
    EXPECT_EQ(primary.xid, static_cast<std::uint32_t>(xid));

    // The other way round, and a primary without W-bit (no transaction, no reply).
    host.onMessage = Echo;
    mark = p.equip.Mark();
    const int xid2 = p.equip.Send(0x860B, {0x01, 0x00});
    ASSERT_GE(xid2, 0);
    ASSERT_TRUE(p.equip.Wait(0, mark, kWait, &reply, 0x060C));
    EXPECT_EQ(reply.xid, static_cast<std::uint32_t>(xid2));
    mark = host.Mark();
    ASSERT_GE(p.equip.Send(0x0A01, {0x41, 0x00}), 0);
    ASSERT_TRUE(host.Wait(0, mark, kWait, nullptr, 0x0A01));
    EXPECT_EQ(p.equip.cb.user.ntx.load(), 0);

    // Deselect by the host: both sides see 98 and state 1; select again.
    int h = host.Mark(), e = p.equip.Mark();
    EXPECT_EQ(host.Control(COMM_KIND_DESELECT), 0);
    ASSERT_TRUE(host.Wait(98, h));
    ASSERT_TRUE(p.equip.Wait(98, e));
    EXPECT_EQ(host.State(), 1);
    EXPECT_EQ(p.equip.State(), 1);
    // Data is refused while not selected.
    EXPECT_EQ(host.Send(0x8101, body), E_NOEXEC);
    h = host.Mark();
    EXPECT_EQ(host.Control(COMM_KIND_SELECT), 0);
    ASSERT_TRUE(host.Wait(92, h));

    // Separate by the host ends the connection on both sides; the host connects again.
    h = host.Mark();
    e = p.equip.Mark();
    host.Control(COMM_KIND_SEPARATE);
    ASSERT_TRUE(p.equip.Wait(99, e));
    EXPECT_TRUE(host.WaitState(0));
    EXPECT_TRUE(p.equip.WaitState(0));
    EXPECT_EQ(host.Control(COMM_KIND_CONNECT), 0);
    ASSERT_TRUE(p.equip.Wait(91, e));
    h = host.Mark();
    EXPECT_EQ(host.Control(COMM_KIND_SELECT), 0);
    ASSERT_TRUE(host.Wait(92, h));
    mark = host.Mark();
    ASSERT_GE(host.Send(0x8101, body), 0);
    EXPECT_TRUE(host.Wait(0, mark, kWait, nullptr, 0x0102));

    // The equipment closes: Separate.req goes out, the host sees 99.
    h = host.Mark();
    EXPECT_EQ(p.equip.Close(), 0);
    EXPECT_TRUE(host.Wait(99, h));
    EXPECT_TRUE(host.WaitState(0));
}

// A message and its reply flow at machine speed, not at the pace of the 1-second timers.
TEST(HsmsSession, RepliesFlowWithoutWaitingForTimers) {
    Pair p("INTER0=1000\nINTER1=1000\n", "INTER0=1000\nINTER1=1000\n");
    p.equip.onMessage = Echo;
    p.Connect();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        const int mark = p.host->Mark();
        ASSERT_GE(p.host->Send(0x8101, {0x41, 0x01, 'x'}), 0);
        ASSERT_TRUE(p.host->Wait(0, mark, kWait, nullptr, 0x0102));
    }
    // Paced by the 1-second timers, 50 transactions would take about 50 s.
    EXPECT_LT(commkit::MsSince(start), 20000) << "50 transactions";
}

// The trace of a real exchange on the passive side: listen, accept, the control messages and the
// data messages in order, each a message line with its kind.
TEST(HsmsSession, TraceLinesOfAnExchange) {
    Pair p("", "");
    p.equip.onMessage = Echo;
    p.Connect();
    const int mark = p.host->Mark();
    ASSERT_GE(p.host->Send(0x8101, {0x41, 0x01, 'x'}), 0);
    ASSERT_TRUE(p.host->Wait(0, mark, kWait, nullptr, 0x0102));
    ASSERT_TRUE(p.equip.sink.WaitFor("S1F2", kWait));

    struct Want {
        int kind;
        const char* text;
    } wants[] = {
        {TRACE_INITIALIZE, "INITIALIZE [               :"},
        {TRACE_ACCEPT, "ACCEPT     [127.0.0.1      :"},
        {TRACE_RECEIVE, "RECEIVE    "},  // Select.req
        {TRACE_SEND, "SEND       "},     // Select.rsp
        {TRACE_RECEIVE, "S1F1"},
        {TRACE_SEND, "S1F2"},
    };
    std::vector<commkit::TraceSink::Line> lines;
    for (const auto& l : p.equip.sink.Copy())
        if (l.kind == TRACE_INITIALIZE || l.kind == TRACE_ACCEPT || l.kind == TRACE_RECEIVE ||
            l.kind == TRACE_SEND)
            lines.push_back(l);
    ASSERT_GE(lines.size(), std::size(wants));
    for (std::size_t i = 0; i < std::size(wants); ++i) {
        EXPECT_EQ(lines[i].kind, wants[i].kind) << i << ": " << lines[i].text;
        EXPECT_NE(lines[i].text.find(wants[i].text), std::string::npos) << i << ": " << lines[i].text;
    }
    EXPECT_NE(lines[2].text.find("Select   Request  (0xffff)"), std::string::npos) << lines[2].text;
    EXPECT_NE(lines[3].text.find("Select   Response (0xffff) Stat=0"), std::string::npos) << lines[3].text;
    EXPECT_NE(lines[4].text.find("DEV:0x0001 W S1F1     P:0 S:0"), std::string::npos) << lines[4].text;
    EXPECT_NE(lines[4].text.find(" LEN:   3 "), std::string::npos) << lines[4].text;
    // A listing line of the body follows the message line at the default level.
    bool listed = false;
    for (const auto& l : p.equip.sink.Copy()) listed |= l.kind == TRACE_RECEIVE + TRACE_LISTING;
    EXPECT_TRUE(listed);

    // The end of the connection: a SHUTDOWN line.
    const int e = p.equip.Mark();
    p.host->Close();
    ASSERT_TRUE(p.equip.Wait(99, e));
    EXPECT_TRUE(p.equip.sink.WaitFor("SHUTDOWN   [127.0.0.1", kWait));
}

// Link test every LINKINT seconds from the host; the equipment answers. At the default trace level a
// Linktest is not traced (its lines are 5 levels deeper) while a data message is.
TEST(HsmsSession, LinktestInterval) {
    Pair p("TRCTLEVEL=10\n", "LINKINT=1\n");
    p.Connect();
    ASSERT_TRUE(p.equip.sink.WaitFor("LinkTest Response", 10000));
    std::uint32_t sys = 0;
    std::uint16_t session = 0;
    ASSERT_TRUE(ContGetRegister(*p.equip.cb.cont, REG_LINKTEST_RECV, sys, session));
    EXPECT_EQ(session, 0xFFFF);
    EXPECT_EQ(sys >> 16, 0x7FFFu) << "the controller's own source id";
    for (const auto& l : p.host->sink.Copy()) EXPECT_EQ(l.text.find("LinkTest"), std::string::npos) << l.text;
    EXPECT_EQ(p.host->State(), 3);
}

// Per-device sessions (HSMS-GS): each device id is selected and deselected on its own.
TEST(HsmsSession, PerDeviceSessions) {
    Pair p("SECSMODE=0x8411\nDEVID=1 2\n", "SECSMODE=0x8441\nDEVID=1 2\n");
    p.equip.onMessage = Echo;
    p.Connect(false);
    Side& host = *p.host;
    int h = host.Mark(), e = p.equip.Mark();
    ASSERT_EQ(host.Control(COMM_KIND_SELECT, 0, 1), 0);
    ASSERT_TRUE(host.Wait(92, h));
    ASSERT_TRUE(p.equip.Wait(92, e));
    EXPECT_EQ(CommDeviceStatus(host.cb, 1), 3);
    EXPECT_EQ(CommDeviceStatus(host.cb, 2), 1);
    EXPECT_EQ(CommDeviceStatus(p.equip.cb, 1), 3);
    EXPECT_EQ(CommDeviceStatus(p.equip.cb, 2), 1);
    EXPECT_EQ(host.State(), 3);

    // Data to the selected device flows; to the other one it is refused before it is sent.
    int mark = host.Mark();
    ASSERT_GE(host.Send(0x8101, {}, 0, 1), 0);
    ASSERT_TRUE(host.Wait(0, mark, kWait, nullptr, 0x0102));
    EXPECT_EQ(host.Send(0x8101, {}, 0, 2), E_NOEXEC);

    h = host.Mark();
    ASSERT_EQ(host.Control(COMM_KIND_SELECT, 0, 2), 0);
    ASSERT_TRUE(host.Wait(92, h));
    EXPECT_EQ(CommDeviceStatus(p.equip.cb, 2), 3);

    // Deselect device 1: device 2 stays selected and the connection state stays 3.
    h = host.Mark();
    e = p.equip.Mark();
    ASSERT_EQ(host.Control(COMM_KIND_DESELECT, 0, 1), 0);
    ASSERT_TRUE(host.Wait(98, h));
    ASSERT_TRUE(p.equip.Wait(98, e));
    EXPECT_EQ(CommDeviceStatus(p.equip.cb, 1), 1);
    EXPECT_EQ(CommDeviceStatus(p.equip.cb, 2), 3);
    EXPECT_EQ(p.equip.State(), 3);

    // Separate device 1 while device 2 stays selected: the equipment sees 96, the connection goes on.
    ASSERT_EQ(host.Control(COMM_KIND_SELECT, 0, 1), 0);
    e = p.equip.Mark();
    host.Control(COMM_KIND_SEPARATE, 0, 1);
    ASSERT_TRUE(p.equip.Wait(96, e));
    EXPECT_EQ(CommDeviceStatus(p.equip.cb, 1), 1);
    EXPECT_EQ(CommDeviceStatus(p.equip.cb, 2), 3);
    mark = host.Mark();
    ASSERT_GE(host.Send(0x8101, {}, 0, 2), 0);
    ASSERT_TRUE(host.Wait(0, mark, kWait, nullptr, 0x0102));

    // Separate of the last selected device: no device is left, the connection ends (96, then 99).
    e = p.equip.Mark();
    host.Control(COMM_KIND_SEPARATE, 0, 2);
    ASSERT_TRUE(p.equip.Wait(96, e));
    ASSERT_TRUE(p.equip.Wait(99, e));
    EXPECT_TRUE(p.equip.WaitState(0));
}

}  // namespace
