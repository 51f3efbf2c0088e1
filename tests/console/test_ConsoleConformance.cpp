// The console program against a scripted raw-socket peer of our own, under timing pressure: an active
// host with automatic connect and reply (+h -a -c) and a passive equipment with automatic reply
// (+e -a). The peer sends Deselect.req while our Select.req waits for its answer, deselects right
// after a selection with a data message in between, uses system bytes with the top bit set, sends a
// primary of 2,000 nested lists, and (against the host) accepts connections only to close them at
// once before it behaves again. Each case runs 20 times on one console, since the races show only
// now and then (PELKARA_CONFORMANCE_STORM sets a longer storm for a run by hand).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../secs/test_ZQSContHsmsKit.h"
#include "test_ConsoleKit.h"

namespace {

using console_test::Listener;
using console_test::Program;
using console_test::Scratch;
using hsmskit::Bytes;
using hsmskit::Ctl;
using hsmskit::Data;
using hsmskit::Peer;

constexpr int kRuns = 20;

// Connections the peer closes at once before it behaves: 20, or PELKARA_CONFORMANCE_STORM for a
// longer run by hand (each one takes a round of 500 ms).
int StormCount() {
    const char* n = std::getenv("PELKARA_CONFORMANCE_STORM");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : kRuns;
}

using Clock = std::chrono::steady_clock;
long long MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

std::vector<std::string> Args(const Scratch& sc, std::vector<std::string> first) {
    for (const std::string& x : {std::string("-i"), sc.Ini(), std::string("+m"), std::string("sim.sml"),
                                 std::string("+s"), std::string("sim.ssl")})
        first.push_back(x);
    return first;
}

// An active host console (automatic connect and reply) on a section of the scratch configuration,
// and the peer's listener on its port.
struct HostRun {
    Scratch sc;
    Listener lis;
    Program host;
    HostRun(const std::string& tag, const std::string& extra = "", const std::string& section = "")
        : sc(tag, extra), lis(sc.Port()) {
        std::vector<std::string> first{"+h", "-a", "-c"};
        if (!section.empty()) first.insert(first.end(), {"-s", section});
        EXPECT_GE(lis.fd, 0);
        EXPECT_TRUE(host.Start(console_test::ConsoleProgram(), Args(sc, first), sc.Dir().string()));
    }
};

// A primary whose body is `depth` lists nested in one another.
Bytes Nested(int depth) {
    Bytes b;
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x01, 0x01});
    b.insert(b.end(), {0x01, 0x00});
    return b;
}

// The data message the peer reads next (control messages on the way are skipped), within ms.
bool ExpectData(Peer& p, int sf, MessageHeader& h, Bytes* body = nullptr, int ms = hsmskit::kWait) {
    const auto start = Clock::now();
    for (;;) {
        const int left = ms - static_cast<int>(MsBetween(start, Clock::now()));
        if (left <= 0 || !p.Expect(0, h, body, left)) return false;
        if (MssgSFCode(h) == sf) return true;
    }
}

// The stream 9 answers to a primary of nested lists, by its header alone.
struct NestedCase {
    int sf;
    int s9;
};
const NestedCase kNested[] = {{0xE363, 0x0903}, {0x8163, 0x0905}, {0x8101, 0x0907}};

// Sends the three nested-list primaries and checks their S9Fx (the header they carry included).
void NestedLists(Peer& p, std::uint32_t sys, const char* who, int run) {
    for (const NestedCase& c : kNested) {
        const MessageHeader sent = Data(1, c.sf, sys);
        ASSERT_TRUE(p.Send(sent, Nested(2000))) << who << " run " << run;
        MessageHeader r;
        Bytes body;
        ASSERT_TRUE(ExpectData(p, c.s9, r, &body)) << who << " run " << run << " sf " << std::hex << c.sf;
        EXPECT_EQ(body, hsmskit::S9Body(sent)) << who << " run " << run;
        ++sys;
    }
}

// Primaries with system bytes whose top bit may be set: each is answered with the same bytes.
void HighSystemBytes(Peer& p, const char* who, int run) {
    for (std::uint32_t sys : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(p.Send(Data(1, 0x8101, sys))) << who << " run " << run;
        MessageHeader r;
        ASSERT_TRUE(ExpectData(p, 0x0102, r)) << who << " run " << run;
        EXPECT_EQ(MssgXidWord(r), sys) << who << " run " << run;
    }
}

// What a console shows after these runs: why the nested lists were not identified, and never a
// success taken for a failure or a primary left unanswered. The only failures are replies that the
// peer's own Deselect.req overtook (-8 or -42: no longer selected), which are true.
void NoFalseErrors(Program& p, bool nested = true) {
    const std::string out = p.Output();
    if (nested)
        EXPECT_NE(out.find("Received message too large to identify (-941)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Auto reply message creation error"), std::string::npos) << out;
    for (const std::string& l : console_test::LinesWith(out, "Auto reply message sending error"))
        EXPECT_TRUE(l == "Auto reply message sending error (-8)" ||
                    l == "Auto reply message sending error (-42)")
            << l;
    for (const std::string& l : console_test::LinesWith(out, "ERROR  ["))
        EXPECT_TRUE(l.find("ERROR  [-8.") != std::string::npos || l.find("ERROR  [-42.") != std::string::npos)
            << l;
}

TEST(ConsoleConformance, ActiveHostWithAutomaticConnect) {
    HostRun h("conformance_host");
    Listener& lis = h.lis;
    Program& host = h.host;

    auto p = std::make_unique<Peer>(lis.Accept(5000));
    ASSERT_GE(p->fd, 0) << host.Output();
    MessageHeader sel;  // our Select.req waiting for its answer
    ASSERT_TRUE(p->Expect(1, sel)) << host.Output();
    std::uint32_t sys = 0x100;
    for (int run = 0; run < kRuns; ++run) {
        // Deselect.req while our Select.req waits: "not established", and the select still goes on.
        MessageHeader r;
        ASSERT_TRUE(p->Send(Ctl(3, ++sys)));
        ASSERT_TRUE(p->Expect(4, r)) << "run " << run;
        EXPECT_EQ(r.function, 1) << "run " << run;

        // Select.rsp, a data message and a Deselect.req in one burst: the host selects again at once,
        // long before T7.
        Bytes burst = hsmskit::Frame(Ctl(2, MssgXidWord(sel), sel.devid));
        for (const Bytes& b : {hsmskit::Frame(Data(1, 0x8101, ++sys)), hsmskit::Frame(Ctl(3, ++sys))})
            burst.insert(burst.end(), b.begin(), b.end());
        ASSERT_TRUE(p->Raw(burst));
        ASSERT_TRUE(p->Expect(4, r)) << "run " << run;
        EXPECT_EQ(r.function, 0) << "run " << run;
        ASSERT_TRUE(p->Expect(1, sel, nullptr, 1000)) << "run " << run << ": no Select after the Deselect\n"
                                                      << host.Output();
        ASSERT_TRUE(p->Send(Ctl(2, MssgXidWord(sel), sel.devid)));

        HighSystemBytes(*p, "host", run);
        NestedLists(*p, sys + 1, "host", run);
        sys += 3;

        // Deselected by the peer, selected again: the next run begins with that Select.req waiting.
        ASSERT_TRUE(p->Send(Ctl(3, ++sys)));
        ASSERT_TRUE(p->Expect(4, r)) << "run " << run;
        ASSERT_TRUE(p->Expect(1, sel, nullptr, 1000)) << "run " << run;
    }

    // The peer drops the connection and accepts the next ones only to close them at once: new
    // connects come one round (500 ms) apart. Then it behaves, and the host is selected within a
    // second of the storm's end.
    p->Close();
    Clock::time_point closed{};
    for (int n = 0; n < StormCount(); ++n) {
        const int fd = lis.Accept(3000);
        ASSERT_GE(fd, 0) << "connect " << n << "\n" << host.Output();
        const auto now = Clock::now();
        if (n > 0) EXPECT_GE(MsBetween(closed, now), 400) << "connect " << n << ": no pause";
        close(fd);
        closed = Clock::now();
    }
    p = std::make_unique<Peer>(lis.Accept(3000));
    ASSERT_GE(p->fd, 0) << host.Output();
    ASSERT_TRUE(p->Expect(1, sel, nullptr, 1000)) << host.Output();
    EXPECT_LE(MsBetween(closed, Clock::now()), 1000);
    ASSERT_TRUE(p->Send(Ctl(2, MssgXidWord(sel), sel.devid)));
    HighSystemBytes(*p, "host", kRuns);
    NoFalseErrors(host);
}

// HSMS-GS: each device's session on its own. A device selected and at once deselected is selected
// again at once, whatever the other device does.
TEST(ConsoleConformance, ActiveHostPerDeviceSessions) {
    HostRun h("conformance_gs", "[HOSTGS]\nSECSMODE = 0x8041\nDEVID = 1 2\n", "HOSTGS");
    Program& host = h.host;
    Peer p(h.lis.Accept(5000));
    ASSERT_GE(p.fd, 0) << host.Output();
    MessageHeader sel[3];  // per device: its Select.req waiting for an answer
    bool pending[3] = {};
    for (int i = 0; i < 2; ++i) {
        MessageHeader r;
        ASSERT_TRUE(p.Expect(1, r)) << host.Output();
        ASSERT_TRUE(r.devid == 1 || r.devid == 2) << r.devid;
        sel[r.devid] = r;
        pending[r.devid] = true;
    }
    std::uint32_t sys = 0x100;
    for (int run = 0; run < kRuns; ++run) {
        const int d = 1 + run % 2;
        Bytes burst;
        if (pending[d]) burst = hsmskit::Frame(Ctl(2, MssgXidWord(sel[d]), d));
        const Bytes deselect = hsmskit::Frame(Ctl(3, ++sys, d));
        burst.insert(burst.end(), deselect.begin(), deselect.end());
        ASSERT_TRUE(p.Raw(burst));
        MessageHeader r;
        ASSERT_TRUE(p.Expect(4, r)) << "run " << run;
        EXPECT_EQ(r.function, 0) << "run " << run;
        EXPECT_EQ(r.devid, d) << "run " << run;
        ASSERT_TRUE(p.Expect(1, sel[d], nullptr, 1000))
            << "run " << run << ": device " << d << " not selected again\n"
            << host.Output();
        EXPECT_EQ(sel[d].devid, d) << "run " << run;
        pending[d] = true;
    }
    NoFalseErrors(host, false);
}

// With SECSMODE_T5WAIT (0x10000) a lost connection is not connected again before T5 seconds (1 here).
TEST(ConsoleConformance, ActiveHostWaitsT5AfterALostConnection) {
    HostRun h("conformance_t5", "[HOSTT5]\nSECSMODE = 0x10041\n", "HOSTT5");
    int fd = h.lis.Accept(5000);
    ASSERT_GE(fd, 0) << h.host.Output();
    close(fd);
    const auto closed = Clock::now();
    fd = h.lis.Accept(5000);
    EXPECT_GE(MsBetween(closed, Clock::now()), 900);
    ASSERT_GE(fd, 0) << h.host.Output();
    close(fd);
}

TEST(ConsoleConformance, PassiveEquipment) {
    Scratch sc("conformance_equip");
    Program eq;
    ASSERT_TRUE(eq.Start(console_test::ConsoleProgram(), Args(sc, {"+e", "-a"}), sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("Pelkara SECS Simulator Started")) << eq.Output();
    std::uint32_t sys = 0x100;
    for (int run = 0; run < kRuns; ++run) {
        Peer p;  // the equipment listens from its start on
        ASSERT_TRUE(p.Connect(sc.Port())) << "run " << run << "\n" << eq.Output();
        ASSERT_EQ(p.Select(++sys), 0) << "run " << run << "\n" << eq.Output();

        HighSystemBytes(p, "equipment", run);

        // A data message and a Deselect.req at once after the selection: both answered, and the next
        // Select.req selects again.
        Bytes both = hsmskit::Frame(Data(1, 0x8101, ++sys));
        const Bytes deselect = hsmskit::Frame(Ctl(3, ++sys));
        both.insert(both.end(), deselect.begin(), deselect.end());
        ASSERT_TRUE(p.Raw(both));
        MessageHeader r;
        ASSERT_TRUE(p.Expect(4, r)) << "run " << run;
        EXPECT_EQ(r.function, 0) << "run " << run;
        ASSERT_EQ(p.Select(++sys), 0) << "run " << run;

        NestedLists(p, sys + 1, "equipment", run);
        sys += 3;

        ASSERT_TRUE(p.Send(Ctl(9, ++sys)));
        EXPECT_TRUE(p.Ended()) << "run " << run;
    }
    NoFalseErrors(eq);
}

}  // namespace
