// ZQMHost: the GEM host runtime: the setup at link-up, the transactions of the scenario, the
// decoding of event and alarm reports. See ZQMHost.h for the rules and the threads.
#include "ZQMHost.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ZQSMssg.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Packs a stream and a function into one SF code; the rest of the file compares these codes
// against received and pending messages.
constexpr int SF(int s, int f) {
    return MssgSF(s, f);
}

constexpr int ACK_OK = 0;
// SetupSteps and GemHostOnline accept this code like ACK_OK, so a host that finds the equipment
// already on-line still counts the step as reached.
constexpr int ONLACK_ALREADY = 2;  // already ON-LINE: the host's goal is reached
constexpr int ALED_ENABLE = 0x80;  // ALED bit 7: enable the alarm report
constexpr int ALCD_SET = 0x80;     // ALCD bit 7: the alarm is set

// Names of the acknowledgement codes (E5).
struct AckName {
    const char* ack;
    int code;
    const char* name;
};
// GemAckName searches this table in order, matching on both the ack name and the code. Any pair
// not listed here falls through to the text "not defined by E5".
constexpr AckName kAcks[] = {
    {"COMMACK", 0, "accepted"},
    {"COMMACK", 1, "denied, try again"},
    {"ONLACK", 0, "accepted"},
    {"ONLACK", 1, "not allowed"},
    {"ONLACK", 2, "equipment already ON-LINE"},
    {"OFLACK", 0, "acknowledged"},
    {"DRACK", 0, "accepted"},
    {"DRACK", 1, "insufficient space"},
    {"DRACK", 2, "invalid format"},
    {"DRACK", 3, "RPTID already defined"},
    {"DRACK", 4, "VID does not exist"},
    {"LRACK", 0, "accepted"},
    {"LRACK", 1, "insufficient space"},
    {"LRACK", 2, "invalid format"},
    {"LRACK", 3, "CEID link already defined"},
    {"LRACK", 4, "CEID does not exist"},
    {"LRACK", 5, "RPTID does not exist"},
    {"ERACK", 0, "accepted"},
    {"ERACK", 1, "CEID does not exist"},
    {"ACKC5", 0, "accepted"},
    {"ACKC5", 1, "error, not accepted"},
    {"HCACK", 0, "acknowledged, command performed"},
    {"HCACK", 1, "command does not exist"},
    {"HCACK", 2, "cannot perform now"},
    {"HCACK", 3, "at least one parameter is invalid"},
    {"HCACK", 4, "acknowledged, completion signalled later"},
    {"HCACK", 5, "rejected, already in the desired condition"},
    {"HCACK", 6, "no such object exists"},
    {"CPACK", 1, "parameter name does not exist"},
    {"CPACK", 2, "illegal value"},
    {"CPACK", 3, "illegal format"},
    {"EAC", 0, "acknowledged"},
    {"EAC", 1, "ECID does not exist"},
    {"EAC", 2, "busy"},
    {"EAC", 3, "at least one constant out of range"},
    {"ACKC10", 0, "accepted for display"},
    {"ACKC10", 1, "message will not be displayed"},
    {"ACKC10", 2, "terminal not available"},
};

// Short alias so the many log lines stay readable; it formats the same way as StrPrintf.
constexpr auto& Fmt = StrPrintf;

// With n < 0 any list passes; otherwise the list must have exactly n elements. For example,
// IsList(in, 3) rejects a list of two or four.
bool IsList(const GemItem& it, int n = -1) {
    return it.IsList() && (n < 0 || int(it.list.size()) == n);
}

// The code of a one-element acknowledgement item (Binary or integer); -1 otherwise.
int AckOf(const GemItem& it) {
    // Non-integer items and values outside 0..255 give -1, which callers read as "no ack". For
    // example, an ALCD of Binary 0x85 gives 133, which S5F1 then tests against ALCD_SET.
    std::int64_t n = 0;
    if (!it.Integer(n) || n < 0 || n > 255) return -1;
    return int(n);
}

// Joins the ids' texts with ", " (for example "1, 2, 3"). The result is used only in log lines.
std::string Ids(const std::vector<GemItem>& ids) {
    std::string s;
    for (const GemItem& id : ids) s += (s.empty() ? "" : ", ") + GemItemText(id);
    return s;
}

}  // namespace

// GemHost holds one host runtime. model and io are copied in GemHostOpen, and reports is derived
// there and only read afterwards, so the setup thread and the receive thread can both read it.
struct GemHost {
    GemModel model;
    GemHostIo io;
    std::vector<GemReport> reports;

    // The receive thread, the setup thread and the scenario all take mu. Waits on wake always go
    // through mu, and every change a waiter depends on is followed by wake.notify_all.
    std::mutex mu;  // everything below but txMu
    std::condition_variable wake;
    bool halted = false;
    bool linkUp = false;
    // linkGen is bumped by each GEM_LINK_UP. SetupThread starts a setup whenever the link is up
    // and setupGen differs from it; RunSetup closes that gap by copying the generation into
    // setupGen.
    std::uint64_t linkGen = 0;   // link-ups so far
    std::uint64_t setupGen = 0;  // the link-up whose setup ran (or runs)
    int setupState = GEM_SETUP_IDLE;
    int setupResult = 0;
    bool communicating = false;
    int control = 0;  // 0 unknown, else the GEM_CONTROL_* state the host last learnt
    // Only NextDataId advances this counter, with a pre-increment, so the first DATAID sent is 1.
    // Each S2F33 or S2F35 gets a fresh value.
    std::uint32_t dataId = 0;

    // The transaction on the wire.
    std::mutex txMu;
    // pendingSf holds the SF of the expected secondary, which is the sent primary plus one. For
    // example, a transaction that sends S2F41 waits for S2F42.
    int pendingSf = 0;  // the reply expected (0 none)
    // 0 means still waiting. Every setter first checks that it is 0, so the first outcome wins: a
    // reply, an abort, link down or a time-out.
    int replyRc = 0;    // 1 got, or a negative code
    GemItem reply;
    GemDescribe describe;  // the lines of its reply

    // Both queues are capped at GEM_HOST_KEEP entries, with the oldest dropped first. seq numbers
    // events and alarms from one shared counter, so their order across the two queues can be
    // compared.
    std::deque<GemHostEvent> events;
    std::deque<GemHostAlarm> alarms;
    std::uint64_t seq = 0;
    std::uint64_t eventCount = 0, alarmSetCount = 0, alarmClearCount = 0;

    ThreadHandle setupThread;
};

namespace {

// io.line may be null, in which case the text is dropped. Callers call this after releasing mu, so
// the operator callback never runs under the host's lock.
void Say(GemHost& h, const std::string& text) {
    if (h.io.line) h.io.line(h.io.arg, text);
}

// Waits on h.wake until done() or the deadline, looking at stop every slice. Under lk. 1 done, 0 time
// out, E_INTR stopped, E_BADF halted.
template <class Pred>
int WaitFor(GemHost& h, std::unique_lock<std::mutex>& lk, int waitMs, const GemStop& stop, Pred done) {
    // The deadline is fixed once, so spurious wakes or repeated slices never stretch the total
    // wait past waitMs. done is tested before halted, so a result that is already there wins over
    // a halt.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (done()) return 1;
        if (h.halted) return E_BADF;
        if (stop) {
            // The predicate may take locks of its own (the host's too): called unlocked.
            lk.unlock();
            const bool stopped = stop();
            lk.lock();
            if (stopped) return E_INTR;
            // The lock was dropped while stop ran, so the condition may have become true in the
            // meantime; this re-check catches it.
            if (done()) return 1;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return 0;
        // Sleeping at most one slice means stop is polled even when nothing notifies wake. For
        // example, a 10 s wait with 100 ms slices calls stop about 100 times.
        h.wake.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(GEM_HOST_SLICE_MS)));
    }
}

// AckStep calls this with the secondary's SF and produces a line such as "GEM host: S1F14 COMMACK
// 0 accepted (establish communications)".
std::string Step(int sf, const char* ack, int code, const std::string& what) {
    return Fmt("GEM host: S%dF%d %s %d %s (%s)", MssgSFStream(sf), MssgSFFunction(sf), ack, code,
               GemAckName(ack, code).c_str(), what.c_str());
}

// The ack code of a reply (at `index` of a list, -1 the reply itself); -1 when it carries none.
int AckIn(const GemItem& reply, int index) {
    // An index of -1 reads the whole reply as the ack, as for S2F34 DRACK. An index of 0 reads the
    // first element, as for S1F14 L[COMMACK, L[...]] or S2F42 L[HCACK, ...]. A non-list reply or
    // an index out of range gives -1.
    const GemItem* it = &reply;
    if (index >= 0)
        it = IsList(reply) && int(reply.list.size()) > index ? &reply.list[std::size_t(index)] : nullptr;
    return it ? AckOf(*it) : -1;
}

// One acknowledged step: the transaction and the ack read from the reply; its line is shown by the
// receive thread right after the reply's own line (`more` adds lines of the reply). The ack code
// (refusals too), or a negative code with its line.
int AckStep(GemHost& h, int sf, const GemItem* body, const char* ack, int index, const std::string& what,
            const GemStop& stop, GemItem* replyOut = nullptr,
            const std::function<void(const GemItem&, std::vector<std::string>&)>& more = {}) {
    // The describe lambda copies sf, index, what and name. The receive thread runs it in
    // GemHostSecondary, so the reply's ack line is shown before this thread resumes and sends the
    // next primary.
    GemItem reply;
    const std::string name(ack);
    const int rc = GemHostTransact(&h, sf, body, reply, stop, [=](const GemItem& r) {
        std::vector<std::string> lines;
        const int code = AckIn(r, index);
        if (code < 0)
            lines.push_back(Fmt("GEM host: S%dF%d %s: the reply carries no %s", MssgSFStream(sf),
                                MssgSFFunction(sf) + 1, what.c_str(), name.c_str()));
        else
            lines.push_back(Step(sf + 1, name.c_str(), code, what));
        if (more) more(r, lines);
        return lines;
    });
    // Transport failures are logged here with a reason drawn from the code. Refusals are not
    // logged here: they reach the caller as codes of 0 or more.
    if (rc < 0) {
        const char* why = rc == E_TIMEDOUT  ? "no reply"
                          : rc == E_PROTO   ? "aborted (SxF0) or a reply of the wrong shape"
                          : rc == E_NETDOWN ? "the link went down"
                          : rc == E_INTR    ? "stopped"
                                            : "not sent";
        Say(h,
            Fmt("GEM host: S%dF%d %s: %s (%d)", MssgSFStream(sf), MssgSFFunction(sf), what.c_str(), why, rc));
        return rc;
    }
    const int code = AckIn(reply, index);
    // The reply arrived but carries no ack. Its line was already shown by the describe lambda, so
    // E_PROTO is returned without another line.
    if (code < 0) return E_PROTO;
    if (replyOut) *replyOut = std::move(reply);
    return code;
}

// Overload for a body given by reference. Callers that send no body (S1F15, S1F17) use the pointer
// form with nullptr.
int AckStep(GemHost& h, int sf, const GemItem& body, const char* ack, int index, const std::string& what,
            const GemStop& stop, GemItem* replyOut = nullptr,
            const std::function<void(const GemItem&, std::vector<std::string>&)>& more = {}) {
    return AckStep(h, sf, &body, ack, index, what, stop, replyOut, more);
}

// The id format comes from the model's idForm, so every DATAID sent uses the same format as the
// model's ids.
GemItem NextDataId(GemHost& h) {
    std::lock_guard<std::mutex> lk(h.mu);
    return GemInt(h.model.idForm, ++h.dataId);
}

// The steps run in this order: S1F13, S1F17, S2F33 delete, S2F33 define, S2F35 link, S2F37 enable,
// then one S5F3 per alarm. The first failure ends the setup: a negative transport code is returned
// unchanged, while a refusal is logged through refused and returned as the ack code.
int SetupSteps(GemHost& h, const GemStop& stop) {
    const GemModel& m = h.model;
    // Each step: its code, and whether the code lets the setup go on.
    auto refused = [&](int rc, std::string_view what) {
        Say(h, "GEM host: the setup stops at " + std::string(what));
        return rc;
    };
    int rc = GemHostEstablish(&h, stop);
    if (rc != ACK_OK) return rc < 0 ? rc : refused(rc, "S1F13");
    rc = GemHostOnline(&h, stop);
    if (rc != ACK_OK && rc != ONLACK_ALREADY) return rc < 0 ? rc : refused(rc, "S1F17");

    // An S2F33 with an empty report list deletes every report on the equipment. This makes sure
    // the definitions that follow are not refused as "RPTID already defined" (DRACK 3).
    rc = AckStep(h, SF(2, 33), GemList({NextDataId(h), GemList()}), "DRACK", -1, "delete every report", stop);
    if (rc != ACK_OK) return rc < 0 ? rc : refused(rc, "S2F33");
    if (!h.reports.empty()) {
        GemItem defs = GemList();
        std::vector<GemItem> ids;
        for (const GemReport& r : h.reports) {
            GemItem vids = GemList();
            // r.vars holds indices into m.vars. The equipment is sent the variables' ids in the
            // report's own order, and that order is the one ReportValues later relies on.
            for (int v : r.vars) vids.list.push_back(m.vars[std::size_t(v)].id);
            defs.list.push_back(GemList({r.id, std::move(vids)}));
            ids.push_back(r.id);
        }
        rc = AckStep(h, SF(2, 33), GemList({NextDataId(h), std::move(defs)}), "DRACK", -1,
                     "define reports " + Ids(ids), stop);
        if (rc != ACK_OK) return rc < 0 ? rc : refused(rc, "S2F33");
        // Each event with the reports that name it, in the order of the reports.
        GemItem links = GemList();
        std::vector<GemItem> ceids;
        for (std::size_t e = 0; e < m.events.size(); ++e) {
            GemItem rpts = GemList();
            for (const GemReport& r : h.reports)
                for (int x : r.events)
                    if (x == int(e)) rpts.list.push_back(r.id);
            // Events that no report names are left out of S2F35. If no event remains at all, S2F35
            // is not sent.
            if (rpts.list.empty()) continue;
            links.list.push_back(GemList({m.events[e].id, std::move(rpts)}));
            ceids.push_back(m.events[e].id);
        }
        if (!links.list.empty()) {
            rc = AckStep(h, SF(2, 35), GemList({NextDataId(h), std::move(links)}), "LRACK", -1,
                         "link events " + Ids(ceids), stop);
            if (rc != ACK_OK) return rc < 0 ? rc : refused(rc, "S2F35");
        }
    }
    // CEED is true, and every model event id is listed explicitly. When the model has no events,
    // S2F37 is skipped.
    if (!m.events.empty()) {
        GemItem ceids = GemList();
        std::vector<GemItem> ids;
        for (const GemEvent& e : m.events) {
            ceids.list.push_back(e.id);
            ids.push_back(e.id);
        }
        rc = AckStep(h, SF(2, 37), GemList({GemBool(true), std::move(ceids)}), "ERACK", -1,
                     "enable events " + Ids(ids), stop);
        if (rc != ACK_OK) return rc < 0 ? rc : refused(rc, "S2F37");
    }
    // Each alarm gets its own S5F3 with ALED 0x80. The first refusal stops the setup, so any later
    // alarms stay disabled.
    for (const GemAlarm& a : m.alarms) {
        rc = AckStep(h, SF(5, 3), GemList({GemBinary(ALED_ENABLE), a.id}), "ACKC5", -1,
                     "enable alarm " + GemItemText(a.id) + " " + a.name, stop);
        if (rc != ACK_OK) return rc < 0 ? rc : refused(rc, "S5F3");
    }
    return 0;
}

// Runs the setup of link generation gen and records its result.
int RunSetup(GemHost& h, std::uint64_t gen, const GemStop& stop) {
    {
        std::lock_guard<std::mutex> lk(h.mu);
        // setupGen is claimed before any message is sent. This makes SetupThread's predicate
        // false, so it cannot start a second setup for the same link-up.
        h.setupGen = gen;
        h.setupState = GEM_SETUP_RUNNING;
    }
    const int rc = SetupSteps(h, stop);
    std::lock_guard<std::mutex> lk(h.mu);
    // The result is recorded only if no later setup has claimed setupGen in the meantime;
    // otherwise this result is stale and is dropped. notify_all wakes GemHostWaitSetup either way.
    if (h.setupGen == gen) {
        h.setupState = rc == 0 ? GEM_SETUP_DONE : GEM_SETUP_FAILED;
        h.setupResult = rc;
    }
    h.wake.notify_all();
    if (rc == 0)
        Say(h, "GEM host: the equipment is set up (communicating, on-line, reports, events, alarms)");
    return rc;
}

// SetupThread is the setup thread's loop. It sleeps until a link-up that has no setup yet, or
// until halt. It runs the setup without holding mu so that replies and link events can get
// through.
void SetupThread(void* arg) {
    GemHost& h = *static_cast<GemHost*>(arg);
    std::unique_lock<std::mutex> lk(h.mu);
    for (;;) {
        // When the model has no hostSetup, GemHostLink sets setupGen equal to linkGen at link-up.
        // The predicate then stays false, and this thread never runs the setup.
        h.wake.wait(lk, [&] { return h.halted || (h.linkUp && h.setupGen != h.linkGen); });
        if (h.halted) return;
        const std::uint64_t gen = h.linkGen;
        lk.unlock();
        // A lost link ends this setup; the next link-up starts another.
        RunSetup(h, gen, [&h, gen] {
            std::lock_guard<std::mutex> l(h.mu);
            return h.linkGen != gen || !h.linkUp;
        });
        lk.lock();
    }
}

// Takes the values of one report: by the host's report of that id when it has as many variables as
// the report values, else by position.
void ReportValues(const GemModel& m, const std::vector<GemReport>& reports, const GemItem& rptid,
                  const GemItem& vals, GemHostEvent& out, std::string& shown) {
    // When several host reports share this RPTID and value count, the last one wins. For example,
    // host report 100 with vars [3, 5] and an incoming RPT 100 of two values names them after
    // m.vars[3] and m.vars[5]. Three values instead are shown by position only, such as "1, 2, 3".
    const GemReport* known = nullptr;
    for (const GemReport& r : reports)
        if (GemItemSameId(r.id, rptid) && r.vars.size() == vals.list.size()) known = &r;
    for (std::size_t i = 0; i < vals.list.size(); ++i) {
        GemHostValue v;
        v.text = GemItemText(vals.list[i]);
        if (known) {
            const GemVar& d = m.vars[std::size_t(known->vars[i])];
            v.name = d.name;
            v.vid = GemItemText(d.id);
        }
        if (!shown.empty()) shown += ", ";
        shown += v.name.empty() ? v.text : v.name + "=" + v.text;
        out.values.push_back(std::move(v));
    }
}

// The caller holds mu. When the queue is full, the oldest event not yet taken by a wait is
// dropped.
void Keep(GemHost& h, GemHostEvent ev) {
    ev.seq = ++h.seq;
    h.events.push_back(std::move(ev));
    if (h.events.size() > std::size_t(GEM_HOST_KEEP)) h.events.pop_front();
    h.wake.notify_all();
}

// The decode and Keep run under mu because both read or write shared state. The reply is ACKC6 0,
// while a body of the wrong shape gets S9F7 and is neither counted nor kept.
int S6F11(GemHost& h, const GemItem& in, std::vector<std::uint8_t>& reply) {
    GemHostEvent ev;
    std::string line;
    {
        std::lock_guard<std::mutex> lk(h.mu);
        if (!GemHostDecodeEvent(h.model, h.reports, in, ev)) return GEM_REPLY_S9F7;
        ++h.eventCount;
        line = ev.line;
        Keep(h, std::move(ev));
    }
    Say(h, line);
    return GemItemEncode(GemBinary(ACK_OK), reply);
}

// The body must be L[ALCD, ALID, ALTX] with an integer ALCD of 0..255 and a text ALTX, or S9F7 is
// sent. Bit 7 of ALCD decides set or cleared: 0x85 is SET and 0x05 is CLEARED.
int S5F1(GemHost& h, const GemItem& in, std::vector<std::uint8_t>& reply) {
    if (!IsList(in, 3)) return GEM_REPLY_S9F7;
    const int alcd = AckOf(in.list[0]);
    if (alcd < 0 || !in.list[2].IsText()) return GEM_REPLY_S9F7;
    GemHostAlarm a;
    a.alid = GemItemText(in.list[1]);
    a.alcd = alcd;
    a.set = (alcd & ALCD_SET) != 0;
    a.text = in.list[2].bytes;
    std::string line;
    {
        std::lock_guard<std::mutex> lk(h.mu);
        const int known = h.model.Alarm(in.list[1]);
        // An ALID the model does not know is still kept and counted, under the name "?". This lets
        // GemHostWaitAlarm match it by its id text.
        a.name = known >= 0 ? h.model.alarms[std::size_t(known)].name : "?";
        ++(a.set ? h.alarmSetCount : h.alarmClearCount);
        line = Fmt("ALARM %s %s %s (ALCD 0x%02x): %s", a.alid.c_str(), a.name.c_str(),
                   a.set ? "SET" : "CLEARED", alcd, a.text.c_str());
        a.seq = ++h.seq;
        h.alarms.push_back(std::move(a));
        if (h.alarms.size() > std::size_t(GEM_HOST_KEEP)) h.alarms.pop_front();
        h.wake.notify_all();
    }
    Say(h, line);
    return GemItemEncode(GemBinary(ACK_OK), reply);
}

// S10F1 L[TID, TEXT], S10F3 the same: the text shown, ACKC10 0.
int Terminal(GemHost& h, const GemItem& in, std::vector<std::uint8_t>& reply) {
    // Any non-list TID is accepted and shown as text; only the shape and a text TEXT are checked.
    // The reply is ACKC10 0.
    if (!IsList(in, 2) || !in.list[1].IsText()) return GEM_REPLY_S9F7;
    Say(h, "GEM terminal " + GemItemText(in.list[0]) + ": " + in.list[1].bytes);
    return GemItemEncode(GemBinary(ACK_OK), reply);
}

// Looks the variable up through VarNamed only. It returns the index and fills id, or returns -1
// and leaves id untouched.
int VarIndex(const GemModel& m, std::string_view var, GemItem& id) {
    const int v = m.VarNamed(var);
    if (v >= 0) {
        id = m.vars[std::size_t(v)].id;
        return v;
    }
    return -1;
}

}  // namespace

// Used by every ack log line, with unknown pairs reported rather than rejected. For example,
// ("HCACK", 9) gives "not defined by E5".
std::string GemAckName(std::string_view ack, int code) {
    for (const AckName& a : kAcks)
        if (ack == a.ack && code == a.code) return a.name;
    return "not defined by E5";
}

// The model's own reports are used when it defines any. Otherwise each event with dvs gets one
// report whose RPTID is the event's CEID and which is linked to that event only. For example,
// event 2 with id 300 and dvs [4, 7] gives RPT 300 [4, 7] linked to event 2.
std::vector<GemReport> GemHostReports(const GemModel& model) {
    if (!model.reports.empty()) return model.reports;
    std::vector<GemReport> out;
    for (std::size_t e = 0; e < model.events.size(); ++e) {
        const GemEvent& ev = model.events[e];
        if (ev.dvs.empty()) continue;
        GemReport r;
        r.id = ev.id;
        r.vars = ev.dvs;
        r.events = {int(e)};
        r.line = ev.line;
        out.push_back(std::move(r));
    }
    return out;
}

bool GemHostDecodeEvent(const GemModel& m, const std::vector<GemReport>& reports, const GemItem& in,
                        GemHostEvent& out) {
    // L[DATAID, CEID, L[L[RPTID, L[V...]]...]]
    if (!IsList(in, 3) || IsList(in.list[1]) || !IsList(in.list[2])) return false;
    for (const GemItem& r : in.list[2].list)
        if (!IsList(r, 2) || IsList(r.list[0]) || !IsList(r.list[1])) return false;
    out = GemHostEvent{};
    out.ceid = GemItemText(in.list[1]);
    const int e = m.Event(in.list[1]);
    out.name = e >= 0 ? m.events[std::size_t(e)].name : "";
    // The line comes out as, for example, "CE 300 Name: RPT 300 [A=1, B=2]". An unknown CEID shows
    // "?" and leaves out.name empty.
    out.line = "CE " + out.ceid + " " + (e >= 0 ? out.name : "?") + ":";
    if (in.list[2].list.empty()) out.line += " no reports";
    bool first = true;
    for (const GemItem& r : in.list[2].list) {
        std::string shown;
        ReportValues(m, reports, r.list[0], r.list[1], out, shown);
        out.line += std::string(first ? " " : "; ") + "RPT " + GemItemText(r.list[0]) + " [" + shown + "]";
        first = false;
    }
    return true;
}

// reports are derived before the thread starts, because SetupThread reads them without any lock.
// If the thread cannot start, the object is freed and null is returned.
GemHost* GemHostOpen(const GemModel& model, const GemHostIo& io) {
    auto* h = new GemHost();
    h->model = model;
    h->io = io;
    h->reports = GemHostReports(h->model);
    if (ThreadStart(h->setupThread, 0, SetupThread, h) != 0) {
        delete h;
        return nullptr;
    }
    return h;
}

// halted makes every WaitFor return E_BADF and makes SetupThread return. The join follows, so no
// setup step can outlive this call.
void GemHostHalt(GemHost* h) {
    if (!h) return;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        h->halted = true;
        h->wake.notify_all();
    }
    if (h->setupThread.running) ThreadWait(h->setupThread);
}

void GemHostClose(GemHost* h) {
    if (!h) return;
    GemHostHalt(h);
    delete h;
}

// Only S6F11, S5F1, S10F1, S10F3, S1F13 and S1F1 are answered here. Any other primary, or any
// primary after halt, is returned as GEM_REPLY_PASS for the definitions to answer. A body that
// cannot be decoded gets S9F7.
int GemHostAnswer(GemHost* h, int sf, const std::uint8_t* body, int len, std::vector<std::uint8_t>& reply) {
    reply.clear();
    if (!h) return GEM_REPLY_PASS;
    sf &= MSSG_SF_MASK;
    if (sf != SF(6, 11) && sf != SF(5, 1) && sf != SF(10, 1) && sf != SF(10, 3) && sf != SF(1, 13) &&
        sf != SF(1, 1))
        return GEM_REPLY_PASS;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        if (h->halted) return GEM_REPLY_PASS;
    }
    GemItem in;
    std::string why;
    bool empty = false;
    if (!GemItemDecode(body, len, in, why, &empty)) return GEM_REPLY_S9F7;
    if (sf == SF(6, 11)) return S6F11(*h, in, reply);
    if (sf == SF(5, 1)) return S5F1(*h, in, reply);
    if (sf == SF(10, 1) || sf == SF(10, 3)) return Terminal(*h, in, reply);
    // The host marks itself communicating as soon as it answers, before the equipment has seen the
    // S1F14.
    if (sf == SF(1, 13)) {
        // The equipment establishes communications: COMMACK 0, and a host sends no MDLN/SOFTREV.
        {
            std::lock_guard<std::mutex> lk(h->mu);
            h->communicating = true;
        }
        return GemItemEncode(GemList({GemBinary(ACK_OK), GemList()}), reply);
    }
    // S1F1: are you there; a host answers with an empty list.
    return GemItemEncode(GemList(), reply);
}

// Only the secondary of the pending transaction is taken, or an SxF0 in the same stream, which
// ends it with E_PROTO. Anything else, and anything arriving after the outcome is set, is ignored.
void GemHostSecondary(GemHost* h, int sf, const std::uint8_t* body, int len) {
    if (!h) return;
    sf &= MSSG_SF_MASK;
    GemDescribe describe;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        if (h->pendingSf == 0 || h->replyRc != 0) return;
        const bool abort = MssgSFFunction(sf) == 0 && MssgSFStream(sf) == MssgSFStream(h->pendingSf);
        if (sf != h->pendingSf && !abort) return;
        if (abort) {
            h->replyRc = E_PROTO;
            h->wake.notify_all();
            return;
        }
        describe = h->describe;
    }
    GemItem reply;
    std::string why;
    // Decoding, the describe lines and the flush all run without mu, but before replyRc is set.
    // That way the reply's lines reach the operator before the waiting thread sends its next
    // primary.
    const bool ok = GemItemDecode(body, len, reply, why);
    // The lines of the reply, shown before the waiting thread goes on (and sends the next primary).
    if (ok && describe)
        for (const std::string& line : describe(reply)) Say(*h, line);
    if (h->io.flush) h->io.flush(h->io.arg);
    std::lock_guard<std::mutex> lk(h->mu);
    // This re-check is needed because mu was released. Link down, a time-out, or GemHostTransact
    // giving up may have settled or cleared the transaction meanwhile, and a late reply must not
    // overwrite that outcome.
    if (h->pendingSf != sf || h->replyRc != 0) return;
    h->replyRc = ok ? 1 : E_PROTO;
    if (ok) h->reply = std::move(reply);
    h->wake.notify_all();
}

void GemHostLink(GemHost* h, int event, int sf) {
    if (!h) return;
    std::lock_guard<std::mutex> lk(h->mu);
    // On link-up the setup state is reset to IDLE. A GemHostWaitSetup from the previous link then
    // cannot see a DONE that no longer applies.
    if (event == GEM_LINK_UP) {
        h->linkUp = true;
        ++h->linkGen;
        if (!h->model.hostSetup) h->setupGen = h->linkGen;  // the setup waits for GEMSETUP
        h->setupState = GEM_SETUP_IDLE;
    } else if (event == GEM_LINK_DOWN) {
        h->linkUp = false;
        h->communicating = false;
        h->control = 0;
        // On link down the pending transaction fails with E_NETDOWN at once, instead of waiting
        // out GEM_HOST_REPLY_MS.
        if (h->pendingSf && h->replyRc == 0) h->replyRc = E_NETDOWN;
    } else if (event == GEM_LINK_TIMEOUT) {
        sf &= MSSG_SF_MASK;
        // sf is the primary that timed out, so it matches when sf + 1 equals the awaited
        // secondary. For example, a time-out of S2F41 ends a wait for S2F42.
        if (h->pendingSf && h->replyRc == 0 && sf + 1 == h->pendingSf) h->replyRc = E_TIMEDOUT;
    }
    h->wake.notify_all();
}

int GemHostTransact(GemHost* h, int sf, const GemItem* body, GemItem& reply, const GemStop& stop,
                    const GemDescribe& describe) {
    if (!h) return E_BADF;
    std::vector<std::uint8_t> bytes;
    // Encoding happens before any lock, so a body that cannot be encoded fails without touching
    // the transaction state. A null body is sent with length 0.
    const int n = body ? GemItemEncode(*body, bytes) : 0;
    if (n < 0) return n;
    std::lock_guard<std::mutex> tx(h->txMu);
    {
        std::lock_guard<std::mutex> lk(h->mu);
        if (h->halted) return E_BADF;
        if (!h->linkUp) return E_NETDOWN;
        // The pending state is set before sending, so even a reply that arrives at once is
        // matched.
        h->pendingSf = sf + 1;
        h->replyRc = 0;
        h->reply = GemItem{};
        h->describe = describe;
    }
    // Sending happens with mu released, because the receive thread needs mu to deliver the reply.
    // A missing send function counts as E_BADF.
    int rc = h->io.send ? h->io.send(h->io.arg, sf | MSSG_SF_WBIT, bytes.data(), n) : E_BADF;
    std::unique_lock<std::mutex> lk(h->mu);
    if (rc >= 0) {
        // A WaitFor result of 1 becomes 0, or replyRc when it is negative. A result of 0 becomes
        // E_TIMEDOUT. E_INTR and E_BADF pass through unchanged.
        rc = WaitFor(*h, lk, GEM_HOST_REPLY_MS, stop, [&] { return h->replyRc != 0; });
        if (rc == 1)
            rc = h->replyRc < 0 ? h->replyRc : 0;
        else if (rc == 0)
            rc = E_TIMEDOUT;
    }
    if (rc == 0) reply = std::move(h->reply);
    // Clearing the pending state under mu makes any reply arriving after this point be ignored by
    // GemHostSecondary.
    h->pendingSf = 0;
    h->reply = GemItem{};
    h->describe = nullptr;
    return rc;
}

// Runs the setup on the caller's thread for the current link generation. It does not check whether
// the link is up; if it is down, the first transaction fails with E_NETDOWN.
int GemHostSetup(GemHost* h, const GemStop& stop) {
    if (!h) return E_BADF;
    std::uint64_t gen;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        gen = h->linkGen;
    }
    return RunSetup(*h, gen, stop);
}

int GemHostWaitSetup(GemHost* h, int waitMs, const GemStop& stop) {
    if (!h) return E_BADF;
    std::unique_lock<std::mutex> lk(h->mu);
    if (!h->model.hostSetup) {
        // Without HOSTSTART=SETUP the caller runs it, once the link is up.
        const int up = WaitFor(*h, lk, waitMs, stop, [&] { return h->linkUp; });
        if (up <= 0) return up == 0 ? E_TIMEDOUT : up;
        lk.unlock();
        return GemHostSetup(h, stop);
    }
    // setupGen must equal linkGen, so only a result of the current link-up counts; an old DONE
    // cannot satisfy the wait. On success the setup's own result is returned, which can be a
    // refusal code.
    const int rc = WaitFor(*h, lk, waitMs, stop, [&] {
        return h->linkUp && h->setupGen == h->linkGen &&
               (h->setupState == GEM_SETUP_DONE || h->setupState == GEM_SETUP_FAILED);
    });
    if (rc <= 0) return rc == 0 ? E_TIMEDOUT : rc;
    return h->setupResult;
}

int GemHostSetupState(GemHost* h) {
    if (!h) return GEM_SETUP_IDLE;
    std::lock_guard<std::mutex> lk(h->mu);
    return h->setupState;
}

int GemHostEstablish(GemHost* h, const GemStop& stop) {
    if (!h) return E_BADF;
    // The COMMACK is read at index 0 of S1F14 L[COMMACK, L[MDLN, SOFTREV]]. Only COMMACK 0 marks
    // the host as communicating.
    const int rc = AckStep(*h, SF(1, 13), GemList(), "COMMACK", 0, "establish communications", stop);
    std::lock_guard<std::mutex> lk(h->mu);
    if (rc == ACK_OK) h->communicating = true;
    return rc;
}

int GemHostOnline(GemHost* h, const GemStop& stop) {
    if (!h) return E_BADF;
    // Both ONLACK 0 and 2 set the control state to the model's onlineControl, because the host
    // does not read the actual substate back from the equipment.
    const int rc = AckStep(*h, SF(1, 17), nullptr, "ONLACK", -1, "on-line", stop);
    std::lock_guard<std::mutex> lk(h->mu);
    if (rc == ACK_OK || rc == ONLACK_ALREADY) h->control = h->model.onlineControl;
    return rc;
}

int GemHostOffline(GemHost* h, const GemStop& stop) {
    if (!h) return E_BADF;
    const int rc = AckStep(*h, SF(1, 15), nullptr, "OFLACK", -1, "off-line", stop);
    std::lock_guard<std::mutex> lk(h->mu);
    if (rc == ACK_OK) h->control = GEM_CONTROL_HOSTOFFLINE;
    return rc;
}

// Name/value pairs beyond the shorter of the two lists are ignored. Each value takes the format of
// the same-named parameter of the model's command, matched case-insensitively, or ASCII otherwise.
// A value that cannot be converted returns E_INVAL before anything is sent.
int GemHostCommand(GemHost* h, std::string_view rcmd, const std::vector<std::string>& names,
                   const std::vector<std::string>& values, std::vector<std::string>* cpacks,
                   const GemStop& stop) {
    if (!h) return E_BADF;
    const int c = h->model.Command(rcmd);
    GemItem cps = GemList();
    std::string shown;
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        int form = MSSG_A;
        if (c >= 0)
            for (const GemParam& p : h->model.commands[std::size_t(c)].params)
                if (StrEqualNoCase(p.name, names[i])) form = p.form;
        GemItem v;
        std::string why;
        if (!GemItemFromText(form, values[i], v, why)) {
            Say(*h, "GEM host: parameter " + names[i] + " of " + std::string(rcmd) + ": " + why);
            return E_INVAL;
        }
        cps.list.push_back(GemList({GemText(names[i]), std::move(v)}));
        shown += " " + names[i] + "=" + values[i];
    }
    GemItem reply;
    // The HCACK is read at index 0 of L[HCACK, L[L[CPNAME, CPACK]...]]. The lambda adds one line
    // per CPACK to what the receive thread shows.
    const int hcack =
        AckStep(*h, SF(2, 41), GemList({GemText(rcmd), std::move(cps)}), "HCACK", 0,
                "remote command " + std::string(rcmd) + shown, stop, &reply,
                [](const GemItem& r, std::vector<std::string>& lines) {
                    if (!IsList(r, 2) || !IsList(r.list[1])) return;
                    for (const GemItem& cp : r.list[1].list) {
                        if (!IsList(cp, 2)) continue;
                        const int cpack = AckOf(cp.list[1]);
                        lines.push_back(Fmt("GEM host:   CPACK %s %d %s", GemItemText(cp.list[0]).c_str(),
                                            cpack, GemAckName("CPACK", cpack).c_str()));
                    }
                });
    if (hcack < 0) return hcack;
    // Each entry comes out as "NAME=code". Entries of the wrong shape are skipped, and a CPACK
    // that is not an integer appears as -1.
    if (cpacks && IsList(reply, 2) && IsList(reply.list[1]))
        for (const GemItem& cp : reply.list[1].list)
            if (IsList(cp, 2))
                cpacks->push_back(GemItemText(cp.list[0]) + "=" + std::to_string(AckOf(cp.list[1])));
    return hcack;
}

int GemHostRequest(GemHost* h, std::string_view var, std::string& text, const GemStop& stop) {
    if (!h) return E_BADF;
    GemItem id;
    const int v = VarIndex(h->model, var, id);
    if (v < 0) {
        Say(*h, "GEM host: the model has no variable or constant '" + std::string(var) + "'");
        return E_NOENT;
    }
    const GemVar& d = h->model.vars[std::size_t(v)];
    const bool ec = d.kind == GEM_EC;
    GemItem reply;
    // Equipment constants are read with S2F13 and other variables with S1F3. Both carry a list of
    // one id, and both replies are lists of one value.
    const int sf = ec ? SF(2, 13) : SF(1, 3);
    const GemItem ask = GemList({id});
    const std::string name = d.name;
    const int rc = GemHostTransact(h, sf, &ask, reply, stop, [name](const GemItem& r) {
        return std::vector<std::string>{"GEM host: " + name + " = " +
                                        (IsList(r, 1) ? GemItemText(r.list[0]) : std::string("?"))};
    });
    if (rc < 0) {
        Say(*h, Fmt("GEM host: S%dF%d %s: no value (%d)", MssgSFStream(sf), MssgSFFunction(sf),
                    d.name.c_str(), rc));
        return rc;
    }
    if (!IsList(reply, 1)) {
        Say(*h, Fmt("GEM host: S%dF%d %s: the reply is not a list of one value", MssgSFStream(sf),
                    MssgSFFunction(sf) + 1, d.name.c_str()));
        return E_PROTO;
    }
    const GemItem& value = reply.list[0];
    // A zero-length value that is neither text nor a list is how the equipment marks an unknown
    // id, so it maps to E_NOENT. An empty text still counts as a value.
    if (value.Count() == 0 && !value.IsText() && !value.IsList()) {
        Say(*h, "GEM host: " + d.name + " (" + GemItemText(d.id) + ") is unknown to the equipment");
        return E_NOENT;
    }
    text = GemItemText(value);
    return 0;
}

int GemHostSetConstants(GemHost* h, const std::vector<std::string>& names,
                        const std::vector<std::string>& values, const GemStop& stop) {
    if (!h) return E_BADF;
    GemItem list = GemList();
    std::string shown;
    // Every pair is checked before anything is sent, so one unknown name or bad value returns an
    // error and sends no S2F15 at all.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        GemItem id, v;
        const int x = VarIndex(h->model, names[i], id);
        if (x < 0 || h->model.vars[std::size_t(x)].kind != GEM_EC) {
            Say(*h, "GEM host: the model has no constant '" + names[i] + "'");
            return E_NOENT;
        }
        std::string why;
        if (!GemItemFromText(h->model.vars[std::size_t(x)].form, values[i], v, why)) {
            Say(*h, "GEM host: " + names[i] + " = " + values[i] + ": " + why);
            return E_INVAL;
        }
        list.list.push_back(GemList({id, std::move(v)}));
        shown += (shown.empty() ? "" : ", ") + h->model.vars[std::size_t(x)].name + "=" + values[i];
    }
    // The EAC is the whole S2F16 body, so it is read at index -1.
    return AckStep(*h, SF(2, 15), list, "EAC", -1, "set constants " + shown, stop);
}

int GemHostTerminal(GemHost* h, std::string_view text, const GemStop& stop) {
    if (!h) return E_BADF;
    // Sent as S10F3 with TID 0, and the ACKC10 is the whole reply.
    return AckStep(*h, SF(10, 3), GemList({GemBinary(0), GemText(text)}), "ACKC10", -1, "terminal text",
                   stop);
}

namespace {

// A name or text as the model file writes it: quoted when it holds blanks, quotes or comment marks.
std::string Field(const std::string& t) {
    // Text with blanks, tabs, quotes, '#' or "//" is wrapped in quotes, with any inner quotes
    // dropped so the result stays one field. For example, say "hi" becomes "say hi", and an empty
    // text becomes "".
    if (!t.empty() && t.find_first_of(" \t\"#") == std::string::npos && t.find("//") == std::string::npos)
        return t;
    std::string q;
    for (char c : t)
        if (c != '"') q += c;
    return "\"" + q + "\"";
}

// An id as the model file writes it: a number, or a quoted text.
std::string IdField(const GemItem& id) {
    // Text ids are always quoted, so they stay distinct from numeric ids when the model file is
    // read back.
    return id.IsText() ? "\"" + id.bytes + "\"" : GemItemText(id);
}

// A format name as the model file writes it (L/U4 for a list of U4).
std::string FormField(const GemItem& v) {
    // The first element's format names the list: a list of U4 gives "L/U4". An empty list, or a
    // list whose first element is a list, gives plain "L".
    if (v.IsList())
        return !v.list.empty() && !v.list[0].IsList() ? std::string("L/") + GemFormName(v.list[0].form) : "L";
    return GemFormName(v.form);
}

// A learnt name: the equipment's, else KIND<id>; made unique within its kind.
std::string LearntName(const GemItem& nameItem, const char* kind, const GemItem& id,
                       std::vector<std::string>& used) {
    // An empty name, or one already used case-insensitively within this call, is replaced by kind
    // plus the id text. For example, a second "Temp" with id 1001 becomes "SV1001".
    std::string n = nameItem.IsText() ? nameItem.bytes : "";
    bool taken = n.empty();
    for (const std::string& u : used) taken = taken || StrEqualNoCase(u, n);
    if (taken) n = std::string(kind) + GemItemText(id);
    used.push_back(n);
    return n;
}

}  // namespace

// The transactions run in this order: S1F1, S1F11 and S1F3, S1F21 and S1F3, S2F29, S1F23. counts
// are filled in the order SV, DV, EC, CE. Any failed transaction returns its code and leaves text
// untouched.
int GemHostLearn(GemHost* h, std::string& text, int counts[4], const GemStop& stop) {
    if (!h) return E_BADF;
    for (int i = 0; i < 4; ++i) counts[i] = 0;
    const GemItem all = GemList();
    GemItem r;
    std::string out = "# GEM model learnt from the equipment (S1F1, S1F11, S1F3, S1F21, S2F29, S1F23)\n";
    int rc = GemHostTransact(h, SF(1, 1), nullptr, r, stop);
    if (rc < 0) return rc;
    std::string model = "MODEL";
    if (IsList(r, 2) && r.list[0].IsText() && r.list[1].IsText())
        model += " MDLN=" + Field(r.list[0].bytes) + " SOFTREV=" + Field(r.list[1].bytes);
    bool idFormSet = false;
    std::string body;
    std::vector<std::string> used;
    std::vector<std::pair<GemItem, std::string>> names;  // every variable's id and name, for the events
    // IDFORMAT is taken from the first integer id seen, whether SV, DV, EC or CE, and written once
    // into the MODEL line.
    auto noteId = [&](const GemItem& id) {
        if (!idFormSet && id.IsInteger()) {
            model += std::string(" IDFORMAT=") + GemFormName(id.form);
            idFormSet = true;
        }
    };
    // Variables: <L <L3 ID NAME UNITS>>, their values (S1F3) for the formats.
    for (const int kind : {GEM_SV, GEM_DV}) {
        const int sf = kind == GEM_SV ? SF(1, 11) : SF(1, 21);
        if ((rc = GemHostTransact(h, sf, &all, r, stop)) < 0) return rc;
        if (!IsList(r)) return E_PROTO;
        GemItem ids = GemList();
        for (const GemItem& v : r.list)
            if (IsList(v, 3)) ids.list.push_back(v.list[0]);
        GemItem values;
        // An E_PROTO reply to S1F3 is tolerated: every value is then treated as unknown and falls
        // back to format A with a warning note.
        if ((rc = GemHostTransact(h, SF(1, 3), &ids, values, stop)) < 0 && rc != E_PROTO) return rc;
        body += kind == GEM_SV ? "\n# Status variables\n" : "\n# Data variables\n";
        // at advances only for well-shaped entries, so it stays aligned with the ids sent in S1F3,
        // where the same entries were skipped.
        std::size_t at = 0;
        for (const GemItem& v : r.list) {
            if (!IsList(v, 3)) continue;
            const GemItem* value =
                rc == 0 && IsList(values) && at < values.list.size() ? &values.list[at] : nullptr;
            ++at;
            noteId(v.list[0]);
            const std::string name = LearntName(v.list[1], kind == GEM_SV ? "SV" : "DV", v.list[0], used);
            names.emplace_back(v.list[0], name);
            const bool known = value && (value->Count() > 0 || value->IsText() || value->IsList());
            body += std::string(kind == GEM_SV ? "SV " : "DV ") + IdField(v.list[0]) + " " + Field(name) +
                    " " + (known ? FormField(*value) : "A");
            if (v.list[2].IsText() && !v.list[2].bytes.empty()) body += " unit=" + Field(v.list[2].bytes);
            if (!known) body += "  # format not shown by the equipment: check it";
            body += "\n";
            ++counts[kind == GEM_SV ? 0 : 1];
        }
    }
    // Constants: <L <L6 ECID ECNAME ECMIN ECMAX ECDEF UNITS>>.
    if ((rc = GemHostTransact(h, SF(2, 29), &all, r, stop)) < 0) return rc;
    body += "\n# Equipment constants\n";
    for (const GemItem& c : IsList(r) ? r.list : std::vector<GemItem>{}) {
        if (!IsList(c, 6)) continue;
        noteId(c.list[0]);
        const std::string name = LearntName(c.list[1], "EC", c.list[0], used);
        names.emplace_back(c.list[0], name);
        const GemItem& def = c.list[4];
        body += "EC " + IdField(c.list[0]) + " " + Field(name) + " " + FormField(def);
        // min and max are written only when both are numbers. The default is written only when it
        // is not zero-length.
        double mn = 0, mx = 0;
        if (c.list[2].Number(mn) && c.list[3].Number(mx))
            body += " min=" + GemItemText(c.list[2]) + " max=" + GemItemText(c.list[3]);
        if (def.Count() > 0) body += " default=" + Field(GemItemText(def));
        if (c.list[5].IsText() && !c.list[5].bytes.empty()) body += " unit=" + Field(c.list[5].bytes);
        body += "\n";
        ++counts[2];
    }
    // Events: <L <L2 CEID <L VID...>>>; the equipment gives no event names.
    if ((rc = GemHostTransact(h, SF(1, 23), &all, r, stop)) < 0) return rc;
    body += "\n# Collection events (the equipment gives no names: CE<id>)\n";
    for (const GemItem& e : IsList(r) ? r.list : std::vector<GemItem>{}) {
        if (!IsList(e, 2) || !IsList(e.list[1])) continue;
        noteId(e.list[0]);
        // S1F23 carries no names, so the empty item forces the fallback name, for example CE300.
        body += "CE " + IdField(e.list[0]) + " " + LearntName(GemItem{}, "CE", e.list[0], used);
        std::string dvs;
        for (const GemItem& vid : e.list[1].list) {
            std::string n = GemItemText(vid);
            // VIDs are named after the SVs, DVs and ECs learnt earlier, with the last match
            // winning. An unknown VID keeps its id text.
            for (const auto& [id, name] : names)
                if (GemItemSameId(id, vid)) n = name;
            dvs += (dvs.empty() ? "" : ",") + n;
        }
        if (!dvs.empty()) body += " dv=" + Field(dvs);
        body += "\n";
        ++counts[3];
    }
    text = out + model + "\n" + body;
    Say(*h, Fmt("GEM host: learnt %d SV, %d DV, %d EC, %d CE from the equipment", counts[0], counts[1],
                counts[2], counts[3]));
    return 0;
}

int GemHostWaitEvent(GemHost* h, std::string_view event, int waitMs, GemHostEvent& out, const GemStop& stop) {
    if (!h) return E_BADF;
    // By the model's name or id; an id the model does not know still matches by its text.
    std::string want(event);
    const int e = h->model.EventNamed(event);
    if (e >= 0) want = GemItemText(h->model.events[std::size_t(e)].id);
    std::unique_lock<std::mutex> lk(h->mu);
    std::size_t at = 0;
    // An empty want matches any event. The oldest match is taken and removed, and every other
    // event stays queued for later waits.
    const int rc = WaitFor(*h, lk, waitMs, stop, [&] {
        for (at = 0; at < h->events.size(); ++at)
            if (want.empty() || h->events[at].ceid == want) return true;
        return false;
    });
    // The result is the WaitFor code: 0 for a time-out, E_INTR when stopped, E_BADF when halted.
    // Only 1 fills out.
    if (rc != 1) return rc;
    out = std::move(h->events[at]);
    h->events.erase(h->events.begin() + std::ptrdiff_t(at));
    return 1;
}

int GemHostWaitAlarm(GemHost* h, std::string_view alarm, bool set, int waitMs, GemHostAlarm& out,
                     const GemStop& stop) {
    if (!h) return E_BADF;
    std::string want(alarm);
    const int a = h->model.AlarmNamed(alarm);
    if (a >= 0) want = GemItemText(h->model.alarms[std::size_t(a)].id);
    std::unique_lock<std::mutex> lk(h->mu);
    std::size_t at = 0;
    // A match must agree on both ALID and the set flag. For example, waiting for SET skips an
    // earlier CLEARED report of the same alarm.
    const int rc = WaitFor(*h, lk, waitMs, stop, [&] {
        for (at = 0; at < h->alarms.size(); ++at)
            if ((want.empty() || h->alarms[at].alid == want) && h->alarms[at].set == set) return true;
        return false;
    });
    if (rc != 1) return rc;
    out = std::move(h->alarms[at]);
    h->alarms.erase(h->alarms.begin() + std::ptrdiff_t(at));
    return 1;
}

std::vector<std::string> GemHostStateLines(GemHost* h) {
    std::vector<std::string> out;
    if (!h) return out;
    std::lock_guard<std::mutex> lk(h->mu);
    // The label is chosen by setupState used directly as an index into this table.
    static const char* const kSetup[] = {"not run", "running", "done", "failed"};
    out.push_back(Fmt("GEM host of %s: link %s, %s, control %s, setup %s", h->model.path.c_str(),
                      h->linkUp ? "up" : "down", h->communicating ? "COMMUNICATING" : "NOT COMMUNICATING",
                      h->control ? GemControlName(h->control) : "unknown", kSetup[h->setupState]));
    for (const GemReport& r : h->reports) {
        std::string vars, events;
        for (int v : r.vars) vars += (vars.empty() ? "" : ", ") + h->model.vars[std::size_t(v)].name;
        for (int e : r.events) events += (events.empty() ? "" : ", ") + h->model.events[std::size_t(e)].name;
        out.push_back("  RPT " + GemItemText(r.id) + " [" + vars + "] -> " +
                      (events.empty() ? "no events" : events));
    }
    // The second figure counts events still queued. Those no wait takes are dropped only when the
    // queue passes GEM_HOST_KEEP.
    out.push_back(Fmt("  events received %llu (%zu not taken by a wait), alarms set %llu, cleared %llu",
                      static_cast<unsigned long long>(h->eventCount), h->events.size(),
                      static_cast<unsigned long long>(h->alarmSetCount),
                      static_cast<unsigned long long>(h->alarmClearCount)));
    return out;
}

// The model copied in GemHostOpen. It stays valid until GemHostClose frees the host.
const GemModel& GemHostModel(const GemHost* h) {
    return h->model;
}
