// The GEM host runtime against the GEM equipment runtime on one in-process wire: the setup at link-up
// as a table of host and equipment models (each refusal stops it at its step, with the code's name),
// the reports, alarms and transactions of a session, and the decoding of event reports as a table.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../TestFiles.h"
#include "ZQMHost.h"
#include "ZQSMssg.h"
#include "ZQWResult.h"

namespace {

// Runs a GEM host and a GEM equipment, each opened from a model file, against each other through
// Wire. Wire queues every message either side sends and delivers it on one thread, turning
// primaries into answers and replies, and turning missing replies into link timeouts. Load parses
// model text and fails the test on any loader note, so every model used here must load clean. The
// tests cover the link-up setup, which stops at the first refused step, and a session's events,
// alarms and transactions. They also cover how waits end, the model the host learns from the
// equipment, and the decoding of event reports against the host's report list.
const std::string kExample = std::string(PELKARA_SOURCE_DIR) + "/examples/gem/model.gem";

// Loads model text under the name test.gem. A nonzero return or any note becomes a test failure,
// but the model is still returned so the caller goes on.
GemModel Load(const std::string& text) {
    GemModel m;
    std::vector<GemNote> notes;
    EXPECT_EQ(GemModelLoadText(text, "test.gem", m, notes), 0);
    for (const GemNote& n : notes) ADD_FAILURE() << GemNoteText(n);
    return m;
}

// One wire between a host and an equipment: what either side sends is delivered in order by the wire
// thread, which plays both sides' receive threads (answers, replies, the library's T3 for a primary
// that gets no reply).
class Wire {
  public:
    // Both io tables point back at this Wire: host sends are posted as fromHost, equipment sends
    // as not. The wire thread starts before either side is told the link is up, so whatever is
    // sent at link-up finds it running. The equipment is linked before the host, whose setup sends
    // the first primaries.
    Wire(const GemModel& hostModel, const GemModel& equipModel) {
        GemHostIo hio;
        hio.arg = this;
        hio.send = [](void* a, int sfw, const std::uint8_t* b, int n) {
            return static_cast<Wire*>(a)->Post(true, sfw, b, n);
        };
        hio.line = [](void* a, const std::string& t) { static_cast<Wire*>(a)->Line(t); };
        GemEquipIo eio;
        eio.arg = this;
        eio.send = [](void* a, int sfw, const std::uint8_t* b, int n, const std::string& note) {
            // A non-empty note that comes with an equipment send is logged, with the equipment:
            // prefix, before the message is queued.
            if (!note.empty()) static_cast<Wire*>(a)->Line("equipment: " + note);
            return static_cast<Wire*>(a)->Post(false, sfw, b, n);
        };
        eio.line = [](void* a, const std::string& t) { static_cast<Wire*>(a)->Line("equipment: " + t); };
        host_ = GemHostOpen(hostModel, hio);
        equip_ = GemEquipOpen(equipModel, eio);
        thread_ = std::thread([this] { Run(); });
        GemEquipLink(equip_, GEM_LINK_UP, 0);
        GemHostLink(host_, GEM_LINK_UP, 0);
    }
    // Both sides are halted before the thread is stopped, and the thread is joined before either
    // is closed, so the wire thread never calls into a closed host or equipment. stop_ is set
    // under the lock so the wait in Run cannot miss it; messages still queued are dropped.
    ~Wire() {
        GemHostHalt(host_);
        GemEquipHalt(equip_);
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        thread_.join();
        GemHostClose(host_);
        GemEquipClose(equip_);
    }
    GemHost* host() { return host_; }
    GemEquip* equip() { return equip_; }
    // Copies the log under the lock, one entry per line with a trailing newline, so tests can
    // search it while the wire thread may still be adding lines.
    std::string Lines() {
        std::lock_guard<std::mutex> lk(mu_);
        std::string s;
        for (const std::string& l : lines_) s += l + "\n";
        return s;
    }

  private:
    struct Msg {
        bool fromHost;
        int sfw;
        std::vector<std::uint8_t> body;
    };
    // Copies the n body bytes into the queue, so the sender's buffer need not outlive the call.
    // Always returns 0, so every send counts as accepted.
    int Post(bool fromHost, int sfw, const std::uint8_t* b, int n) {
        std::lock_guard<std::mutex> lk(mu_);
        queue_.push_back({fromHost, sfw, std::vector<std::uint8_t>(b, b + n)});
        cv_.notify_all();
        return 0;
    }
    void Line(const std::string& t) {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.push_back(t);
    }
    // The single delivery loop: a message is taken under the lock but handled outside it, so the
    // handlers can post new messages without deadlock. A stop request wins over messages still
    // queued.
    void Run() {
        for (;;) {
            Msg m;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                m = std::move(queue_.front());
                queue_.pop_front();
            }
            // Only the part of sfw under MSSG_SF_MASK is used. An even function is a secondary and
            // goes straight to the other side's secondary handler; an odd one is a primary.
            const int sf = m.sfw & MSSG_SF_MASK;
            const int len = int(m.body.size());
            std::vector<std::uint8_t> reply;
            if (!(sf & 1)) {
                if (m.fromHost)
                    GemEquipSecondary(equip_, sf, m.body.data(), len);
                else
                    GemHostSecondary(host_, sf, m.body.data(), len);
                continue;
            }
            // A primary goes to the other side's answer handler, which fills reply and returns a
            // code.
            const int rc = m.fromHost ? GemEquipAnswer(equip_, sf, m.body.data(), len, reply)
                                      : GemHostAnswer(host_, sf, m.body.data(), len, reply);
            // A code of 0 or more sends reply back to the sender as function sf+1, e.g. an S1F13
            // primary gets an S1F14 reply. GEM_REPLY_ABORT sends it as function 0 of the same
            // stream. Any other code sends nothing, and the sender gets a link timeout for sf.
            if (rc >= 0 || rc == GEM_REPLY_ABORT) {
                const int rsf = rc >= 0 ? sf + 1 : MssgSF(MssgSFStream(sf), 0);
                if (m.fromHost)
                    GemHostSecondary(host_, rsf, reply.data(), int(reply.size()));
                else
                    GemEquipSecondary(equip_, rsf, reply.data(), int(reply.size()));
            } else if (m.fromHost) {
                GemHostLink(host_, GEM_LINK_TIMEOUT, sf);  // no reply: the library's T3
            } else {
                GemEquipLink(equip_, GEM_LINK_TIMEOUT, sf);
            }
            // After a host primary, the equipment is told its answer went out, unless its answer
            // code was GEM_REPLY_PASS.
            if (m.fromHost && rc != GEM_REPLY_PASS) GemEquipReplied(equip_);
        }
    }

    GemHost* host_ = nullptr;
    GemEquip* equip_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Msg> queue_;
    std::vector<std::string> lines_;
    bool stop_ = false;
    std::thread thread_;
};

// One link-up setup. result is the refusal code of the step that fails (e.g. DRACK 4 gives 4,
// ONLACK 1 gives 1), or 0 when the setup completes.
struct SetupCase {
    const char* name;
    const char* hostExtra;    // lines added to the host's copy of the example model
    const char* equipSwitch;  // the equipment's CONTROL= setting ("" the example's)
    int result;               // GemHostWaitSetup
    const char* line;         // a line the host shows
};

// Each refusal stops the setup at its step; the line names the code.
const SetupCase kSetup[] = {
    {"same model", "", "", 0, "GEM host: the equipment is set up"},
    {"equipment off-line", "", "CONTROL=EQUIPOFFLINE", 1, "S1F18 ONLACK 1 not allowed (on-line)"},
    {"variable unknown to the equipment", "SV 99 Humidity U1\nREPORT 9 vars=Humidity events=ProcessStarted\n",
     "", 4, "S2F34 DRACK 4 VID does not exist (define reports 1, 2, 3, 4, 9)"},
    {"event unknown to the equipment", "CE 99 Docked\nREPORT 9 vars=ProcessState events=Docked\n", "", 4,
     "S2F36 LRACK 4 CEID does not exist (link events"},
    {"alarm unknown to the equipment", "ALARM 9 Leak category=2\n", "", 1,
     "S5F4 ACKC5 1 error, not accepted (enable alarm 9 Leak)"},
};

// The host gets the example plus declarations the equipment lacks, and the equipment gets the
// example with its control setting swapped. For example, the host's extra SV 99 makes the
// equipment refuse report 9 with DRACK 4. The wait then returns 4 and the setup state is
// GEM_SETUP_FAILED.
TEST(GemHost, SetupStopsAtTheFirstRefusal) {
    const std::string example = ReadFile(kExample);
    for (const SetupCase& c : kSetup) {
        SCOPED_TRACE(c.name);
        std::string equipText = example;
        // Only cases that set equipSwitch edit the equipment's copy. The example must contain
        // CONTROL=HOSTOFFLINE, or the case fails here instead of testing an unchanged model.
        if (*c.equipSwitch) {
            const std::size_t at = equipText.find("CONTROL=HOSTOFFLINE");
            ASSERT_NE(at, std::string::npos);
            equipText.replace(at, std::strlen("CONTROL=HOSTOFFLINE"), c.equipSwitch);
        }
        Wire w(Load(example + c.hostExtra), Load(equipText));
        EXPECT_EQ(GemHostWaitSetup(w.host(), 10000), c.result) << w.Lines();
        EXPECT_EQ(GemHostSetupState(w.host()), c.result == 0 ? GEM_SETUP_DONE : GEM_SETUP_FAILED);
        EXPECT_NE(w.Lines().find(c.line), std::string::npos) << w.Lines();
        // Every refused setup also logs the step where it stopped.
        if (c.result != 0) EXPECT_NE(w.Lines().find("GEM host: the setup stops at "), std::string::npos);
    }
}

// Host and equipment share one model, so the setup succeeds. Each wait below takes one queued
// event or alarm that matches the name or id, or times out.
TEST(GemHost, SessionReportsAlarmsAndTransactions) {
    const GemModel m = Load(ReadFile(kExample));
    Wire w(m, m);
    ASSERT_EQ(GemHostWaitSetup(w.host(), 10000), 0) << w.Lines();

    // An event with its report, decoded by the host's report definition.
    ASSERT_EQ(GemEquipSet(w.equip(), "ProcessTime", "2013"), 0);
    // Raising ProcessCompleted sends its report with ProcessState and the ProcessTime just set.
    // The host decodes it into ev.line and ev.values, in report order.
    ASSERT_EQ(GemEquipRaise(w.equip(), "ProcessCompleted"), 0);
    GemHostEvent ev;
    ASSERT_EQ(GemHostWaitEvent(w.host(), "ProcessCompleted", 5000, ev), 1) << w.Lines();
    EXPECT_EQ(ev.line, "CE 21 ProcessCompleted: RPT 1 [ProcessState=0, ProcessTime=2013]");
    ASSERT_EQ(ev.values.size(), 2u);
    EXPECT_EQ(ev.values[1].name, "ProcessTime");
    EXPECT_EQ(ev.values[1].text, "2013");
    EXPECT_EQ(GemHostWaitEvent(w.host(), "ProcessCompleted", 0, ev), 0);  // taken once

    // An alarm set and cleared: its alarm reports and its events, by name or id.
    ASSERT_EQ(GemEquipAlarm(w.equip(), "OverTemperature", true), 0);
    // Setting and then clearing the alarm queues two alarm reports, which can be taken in either
    // order, by name or by alarm id 1. Cleared has ALCD 0x04, the alarm's category 4; set has
    // 0x84, the same code with the high bit set.
    ASSERT_EQ(GemEquipAlarm(w.equip(), "OverTemperature", false), 0);
    GemHostAlarm a;
    ASSERT_EQ(GemHostWaitAlarm(w.host(), "OverTemperature", false, 5000, a), 1) << w.Lines();
    EXPECT_EQ(a.alcd, 0x04);
    ASSERT_EQ(GemHostWaitAlarm(w.host(), "1", true, 5000, a), 1);
    EXPECT_EQ(a.alcd, 0x84);
    // Each of the alarm's queued events is taken once, here one by id and one by name.
    EXPECT_EQ(GemHostWaitEvent(w.host(), "32", 5000, ev), 1);
    EXPECT_EQ(GemHostWaitEvent(w.host(), "OverTemperatureSet", 5000, ev), 1);
    EXPECT_NE(w.Lines().find("ALARM 1 OverTemperature SET (ALCD 0x84): Chamber over temperature\n"),
              std::string::npos);
    // With a timeout of 0, a wait that finds no match returns 0 at once.
    EXPECT_EQ(GemHostWaitEvent(w.host(), "NoSuchEvent", 0, ev), 0);

    // Transactions: each code as the equipment gives it.
    std::string text;
    // Each call returns the transaction's code. Here 0 is success, and E_NOENT is a name that is
    // not a variable, or, for SetConstants, not a constant.
    EXPECT_EQ(GemHostRequest(w.host(), "ChamberTemperature", text), 0);
    EXPECT_EQ(text, "25");
    EXPECT_EQ(GemHostRequest(w.host(), "NoSuchVariable", text), E_NOENT);
    EXPECT_EQ(GemHostSetConstants(w.host(), {"TemperatureSetpoint"}, {"180"}), 0);
    EXPECT_EQ(GemHostRequest(w.host(), "TemperatureSetpoint", text), 0);
    EXPECT_EQ(text, "180");
    // 999 is outside the setpoint's range 20..400, so the equipment refuses it with 3.
    EXPECT_EQ(GemHostSetConstants(w.host(), {"TemperatureSetpoint"}, {"999"}), 3);
    EXPECT_EQ(GemHostSetConstants(w.host(), {"ProcessState"}, {"1"}), E_NOENT);  // no constant
    std::vector<std::string> cpacks;
    // An unknown command name returns 1. START with an unknown parameter returns 3, and cpacks
    // gets each refused parameter as NAME=code, here SPEED=1.
    EXPECT_EQ(GemHostCommand(w.host(), "FLY", {}, {}, &cpacks), 1);
    EXPECT_EQ(GemHostCommand(w.host(), "START", {"SPEED"}, {"9"}, &cpacks), 3);
    EXPECT_EQ(cpacks, std::vector<std::string>{"SPEED=1"});
    EXPECT_NE(w.Lines().find("GEM host:   CPACK SPEED 1 parameter name does not exist"), std::string::npos);
    // Going on-line when already on-line returns 2. Off-line, the next request is aborted and
    // returns E_PROTO, and going on-line again returns 0.
    EXPECT_EQ(GemHostOnline(w.host()), 2);
    EXPECT_EQ(GemHostOffline(w.host()), 0);
    // Off-line the equipment aborts what is not S1F13 or S1F17.
    EXPECT_EQ(GemHostRequest(w.host(), "ChamberTemperature", text), E_PROTO);
    EXPECT_EQ(GemHostOnline(w.host()), 0);
    // The last state line must count the one alarm set and the one cleared above.
    const std::vector<std::string> state = GemHostStateLines(w.host());
    ASSERT_FALSE(state.empty());
    EXPECT_NE(state.back().find("alarms set 1, cleared 1"), std::string::npos) << state.back();
}

// Checks how waits and requests end. A wait whose stop callback returns true ends with E_INTR long
// before its 60 s timeout. After link down, a request returns E_NETDOWN. After halt, a wait
// returns E_BADF at once.
TEST(GemHost, WaitsEndWhenStoppedOrHalted) {
    const GemModel m = Load(ReadFile(kExample));
    Wire w(m, m);
    ASSERT_EQ(GemHostWaitSetup(w.host(), 10000), 0) << w.Lines();
    GemHostEvent ev;
    EXPECT_EQ(GemHostWaitEvent(w.host(), "ProcessStarted", 60000, ev, [] { return true; }), E_INTR);
    GemHostLink(w.host(), GEM_LINK_DOWN, 0);
    std::string text;
    EXPECT_EQ(GemHostRequest(w.host(), "ChamberTemperature", text), E_NETDOWN);
    GemHostHalt(w.host());
    EXPECT_EQ(GemHostWaitEvent(w.host(), "ProcessStarted", 60000, ev), E_BADF);
}

// What the host learns from the example equipment is a model file the loader takes without findings,
// with the equipment's ids, names, formats, ranges and the variables of each event.
TEST(GemHost, LearnsTheEquipmentsModel) {
    const GemModel m = Load(ReadFile(kExample));
    Wire w(m, m);
    ASSERT_EQ(GemHostWaitSetup(w.host(), 10000), 0) << w.Lines();
    std::string text;
    // counts needs room for the four totals GemHostLearn fills; they are checked against the
    // example's declarations below.
    int counts[4];
    ASSERT_EQ(GemHostLearn(w.host(), text, counts), 0) << w.Lines();
    EXPECT_EQ(counts[0], 6);
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(counts[2], 3);
    EXPECT_EQ(counts[3], 8);
    // The learnt text goes through Load, so any loader note in it fails the test.
    const GemModel learnt = Load(text);
    SCOPED_TRACE(text);
    EXPECT_EQ(learnt.mdln, "PROCTOOL");
    ASSERT_EQ(learnt.vars.size(), 11u);
    const GemVar& temp = learnt.vars[std::size_t(learnt.VarNamed("ChamberTemperature"))];
    EXPECT_EQ(temp.form, MSSG_F4);
    EXPECT_EQ(temp.unit, "degC");
    EXPECT_EQ(learnt.vars[std::size_t(learnt.VarNamed("AlarmsSet"))].form, MSSG_L);
    const int sp = learnt.VarNamed("TemperatureSetpoint");
    ASSERT_GE(sp, 0);
    EXPECT_EQ(learnt.vars[std::size_t(sp)].kind, GEM_EC);
    EXPECT_EQ(learnt.vars[std::size_t(sp)].min, 20);
    EXPECT_EQ(learnt.vars[std::size_t(sp)].max, 400);
    EXPECT_EQ(GemItemText(learnt.vars[std::size_t(sp)].value), "150");
    // Event 21 is looked up by its id text. Its two DVs must come back in the equipment's order,
    // ProcessTime first.
    const int done = learnt.EventNamed("21");
    ASSERT_GE(done, 0);
    ASSERT_EQ(learnt.events[std::size_t(done)].dvs.size(), 2u);
    EXPECT_EQ(learnt.vars[std::size_t(learnt.events[std::size_t(done)].dvs[0])].name, "ProcessTime");
}

// body is an event report as an item tree: a first item, the CEID, then a list of (report id,
// value list) pairs. ok is GemHostDecodeEvent's result, and line is checked only when ok.
struct DecodeCase {
    const char* name;
    GemItem body;
    bool ok;
    const char* line;
};

// Reports come from GemHostReports on the example. A report id they lack (7) shows its values by
// position without names, and a CEID the model lacks shows as ?. A body that is not a list, whose
// CEID is a list, or whose report has no value list is refused.
TEST(GemHost, EventReportsDecodeByTheHostsReports) {
    const GemModel m = Load(ReadFile(kExample));
    const std::vector<GemReport> reports = GemHostReports(m);
    auto u4 = [](int v) { return GemInt(MSSG_U4, v); };
    const DecodeCase cases[] = {
        {"known report",
         GemList({u4(1), u4(21), GemList({GemList({u4(1), GemList({GemInt(MSSG_U1, 0), u4(2013)})})})}), true,
         "CE 21 ProcessCompleted: RPT 1 [ProcessState=0, ProcessTime=2013]"},
        {"two reports",
         GemList({u4(1), u4(20),
                  GemList({GemList({u4(2), GemList({GemText("R1")})}), GemList({u4(7), GemList({u4(5)})})})}),
         true, "CE 20 ProcessStarted: RPT 2 [RecipeName=R1]; RPT 7 [5]"},
        {"no reports", GemList({u4(1), u4(12), GemList()}), true, "CE 12 ControlStateRemote: no reports"},
        {"unknown event", GemList({u4(1), u4(77), GemList()}), true, "CE 77 ?: no reports"},
        {"a report of another shape shows by position",
         GemList({u4(1), u4(21), GemList({GemList({u4(1), GemList({u4(3)})})})}), true,
         "CE 21 ProcessCompleted: RPT 1 [3]"},
        {"not a list", u4(1), false, ""},
        {"CEID is a list", GemList({u4(1), GemList(), GemList()}), false, ""},
        {"report without values", GemList({u4(1), u4(21), GemList({GemList({u4(1)})})}), false, ""},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        GemHostEvent ev;
        EXPECT_EQ(GemHostDecodeEvent(m, reports, c.body, ev), c.ok);
        if (c.ok) EXPECT_EQ(ev.line, c.line);
    }
}

// With no REPORT lines, each event with DVs gives one report whose id is the event's id. Done's
// dv=Time,Name become vars 1 and 2, the indexes after State at 0, and events is {0}, Done's index.
// Idle has no DVs and gives no report.
TEST(GemHost, ReportsWithoutReportDeclarationsComeFromTheEvents) {
    const GemModel m = Load("SV 1 State U1\nDV 2 Time U4\nDV 3 Name A\nCE 5 Done dv=Time,Name\nCE 6 Idle\n");
    const std::vector<GemReport> r = GemHostReports(m);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(GemItemText(r[0].id), "5");
    EXPECT_EQ(r[0].vars, (std::vector<int>{1, 2}));
    EXPECT_EQ(r[0].events, std::vector<int>{0});
}

}  // namespace
