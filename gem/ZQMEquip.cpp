// ZQMEquip: the GEM equipment runtime: state machines, message table, reports, events, alarms,
// remote commands and timers. See ZQMEquip.h for the rules and the threads.
#include "ZQMEquip.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>

#include "ZQSMssg.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWThread.h"
#include "ZQWTime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SF(int s, int f) {
    return MssgSF(s, f);
}

// ACK codes of the replies.
constexpr int COMMACK_OK = 0, COMMACK_DENIED = 1;
constexpr int ONLACK_OK = 0, ONLACK_REFUSED = 1, ONLACK_ALREADY = 2;
constexpr int OFLACK_OK = 0;
constexpr int EAC_OK = 0, EAC_UNKNOWN = 1, EAC_RANGE = 3;
constexpr int TIACK_OK = 0, TIACK_ERROR = 1;
constexpr int DRACK_OK = 0, DRACK_SPACE = 1, DRACK_FORMAT = 2, DRACK_DEFINED = 3, DRACK_NOVID = 4;
constexpr int LRACK_OK = 0, LRACK_FORMAT = 2, LRACK_LINKED = 3, LRACK_NOCEID = 4, LRACK_NORPTID = 5;
constexpr int ERACK_OK = 0, ERACK_NOCEID = 1;
constexpr int ACKC5_OK = 0, ACKC5_ERROR = 1;
constexpr int ACKC10_OK = 0;
constexpr int CPACK_NONAME = 1, CPACK_VALUE = 2, CPACK_FORMAT = 3;
constexpr int ALCD_SET = 0x80;   // ALCD bit 7: the alarm is set
constexpr int ALTX_MAX = 40;     // characters of an alarm text
constexpr int CLOCK_LONG = 16;   // YYYYMMDDhhmmsscc
constexpr int CLOCK_SHORT = 12;  // YYMMDDhhmmss
constexpr int kServingCheckMs = 200;
constexpr double kIntegerLimit = 9.2e18;  // a real at or beyond this converts to no 64-bit integer  // a
                                          // waiting remote command looks this often whether a program runs

struct Report {
    GemItem id;
    std::vector<int> vars;
};

struct Timer {
    Clock::time_point due;
    std::string function;
};

}  // namespace

struct GemEquip {
    GemModel model;
    GemEquipIo io;

    std::mutex mu;                      // everything below
    std::condition_variable clockWake;  // the clock thread: delay due, halt
    std::condition_variable workWake;   // the scenario: work queued, timer added
    std::condition_variable doneWake;   // the receive thread: a command's function finished
    bool halted = false;
    bool linkUp = false;
    int comm = GEM_COMM_WAITCRA;
    int control = GEM_CONTROL_HOSTOFFLINE;
    int onlineSub = GEM_CONTROL_REMOTE;
    Clock::time_point delayDue{};
    bool delayArmed = false;
    std::int64_t clockOffsetMs = 0;
    std::uint32_t dataId = 0;

    std::vector<GemItem> values;  // per variable
    std::vector<Report> reports;
    std::vector<std::vector<int>> links;  // per event: report indexes in link order
    std::vector<bool> eventOn;
    std::vector<bool> alarmOn, alarmSet;

    // Indexes of the variables and events the model keeps itself (-1 none).
    int svClock = -1, svControl = -1, svPrevious = -1, svAlarmsSet = -1, svAlarmsEnabled = -1,
        svEventsEnabled = -1, ecEstablish = -1;
    int ceEquipOffline = -1, ceHostOffline = -1, ceLocal = -1, ceRemote = -1;

    // Outbox and its sender.
    struct Out {
        int sfw;
        std::vector<std::uint8_t> body;
        std::string note;
    };
    std::deque<Out> outbox;
    int hold = 0;
    std::mutex sendMu;  // one sender at a time, in outbox order

    // Scenario work.
    std::deque<GemWork> work;
    std::vector<Timer> timers;
    bool working = false;
    bool workIsCommand = false;
    int workAck = 0;
    std::uint64_t workSeq = 0, doneSeq = 0, nextSeq = 0;

    ThreadHandle clockThread;
};

namespace {

constexpr auto& Fmt = StrPrintf;

// ---- values -------------------------------------------------------------------------------------

int ClockLength(const GemEquip& g) {
    if (g.svClock >= 0 && g.model.vars[std::size_t(g.svClock)].maxLen == CLOCK_SHORT) return CLOCK_SHORT;
    return CLOCK_LONG;
}

std::string ClockText(const GemEquip& g) {
    const std::int64_t ms = TimeNowMs() + g.clockOffsetMs;
    const TimeParts t = TimeLocal(ms / 1000);
    const int cc = int((ms % 1000) / 10);
    if (ClockLength(g) == CLOCK_SHORT)
        return Fmt("%02d%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute, t.second);
    return Fmt("%04d%02d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second, cc);
}

// The value of variable v now.
GemItem ValueOf(const GemEquip& g, int v) {
    if (v == g.svClock) return GemText(ClockText(g));
    return g.values[std::size_t(v)];
}

// A number stored in variable v in its own format (the variables the model keeps).
void StoreNumber(GemEquip& g, int v, std::int64_t n) {
    if (v < 0) return;
    const GemVar& d = g.model.vars[std::size_t(v)];
    if (d.form == MSSG_F4 || d.form == MSSG_F8)
        g.values[std::size_t(v)] = GemReal(d.form, double(n));
    else if (d.form == MSSG_B)
        g.values[std::size_t(v)] = GemBinary(int(n));
    else if (d.form != MSSG_L && !MssgIsText(std::uint32_t(d.form)))
        g.values[std::size_t(v)] = GemInt(d.form, n);
    else
        g.values[std::size_t(v)] = GemText(std::to_string(n));
}

// Converts a value into the format of variable v: numbers into numbers (checked against the format's
// and the constant's range), texts into texts. 0, or E_INVAL (wrong kind) / E_2BIG (out of range).
int Coerce(const GemVar& d, const GemItem& in, GemItem& out, std::string* why) {
    auto fail = [&](int rc, const std::string& text) {
        if (why) *why = text;
        return rc;
    };
    if (d.form == MSSG_L) {
        if (!in.IsList()) return fail(E_INVAL, d.name + " takes a list");
        out = in;
        return 0;
    }
    if (MssgIsText(std::uint32_t(d.form))) {
        if (!in.IsText()) return fail(E_INVAL, d.name + " takes a text");
        if (d.maxLen > 0 && int(in.bytes.size()) > d.maxLen)
            return fail(E_2BIG, d.name + " takes at most " + std::to_string(d.maxLen) + " characters");
        out = in;
        out.form = d.form;
        return 0;
    }
    double x = 0;
    if (!in.Number(x)) return fail(E_INVAL, d.name + " takes one number");
    if (std::fabs(x) >= kIntegerLimit && d.form != MSSG_F4 && d.form != MSSG_F8)
        return fail(E_2BIG, GemItemText(in) + " is outside the range of " + GemFormName(d.form));
    if (d.ranged && (x < d.min || x > d.max))
        return fail(E_2BIG, GemItemText(in) + " is outside " + GemItemText(GemReal(MSSG_F8, d.min)) + ".." +
                                GemItemText(GemReal(MSSG_F8, d.max)) + " of " + d.name);
    std::string text = (d.form == MSSG_F4 || d.form == MSSG_F8)
                           ? GemItemText(GemReal(MSSG_F8, x))
                           : std::to_string(std::int64_t(std::llround(x)));
    if (d.form != MSSG_F4 && d.form != MSSG_F8 && x != std::floor(x))
        return fail(E_INVAL, d.name + " takes a whole number");
    std::string w;
    if (!GemItemFromText(d.form, text, out, w)) return fail(E_2BIG, w);
    return 0;
}

// ---- outbox -------------------------------------------------------------------------------------

void Queue(GemEquip& g, int sfw, const GemItem& body, std::string note) {
    if (g.halted) return;
    GemEquip::Out o{sfw, {}, std::move(note)};
    if (GemItemEncode(body, o.body) < 0) return;
    g.outbox.push_back(std::move(o));
}

// Sends what the outbox holds unless it is held. Called without g.mu.
void Flush(GemEquip& g) {
    std::lock_guard<std::mutex> sl(g.sendMu);
    for (;;) {
        GemEquip::Out o;
        {
            std::lock_guard<std::mutex> lk(g.mu);
            if (g.hold > 0 || g.outbox.empty() || g.halted) return;
            o = std::move(g.outbox.front());
            g.outbox.pop_front();
        }
        if (g.io.send) g.io.send(g.io.arg, o.sfw, o.body.data(), int(o.body.size()), o.note);
    }
}

void Say(GemEquip& g, const std::string& text) {
    if (g.io.line) g.io.line(g.io.arg, text);
}

bool Online(int control) {
    return control == GEM_CONTROL_LOCAL || control == GEM_CONTROL_REMOTE;
}

// ---- events and alarms --------------------------------------------------------------------------

std::string IdText(const GemItem& id) {
    return GemItemText(id);
}

// Builds and queues the S6F11 of event e when it may be sent. Under g.mu.
void RaiseLocked(GemEquip& g, int e) {
    if (e < 0 || e >= int(g.model.events.size())) return;
    if (!g.eventOn[std::size_t(e)] || g.comm != GEM_COMM_COMMUNICATING || !Online(g.control) || !g.linkUp)
        return;
    const GemEvent& ev = g.model.events[std::size_t(e)];
    GemItem reps = GemList();
    std::string note = "CE " + IdText(ev.id) + " " + ev.name + ":";
    if (g.links[std::size_t(e)].empty()) note += " no reports";
    bool firstReport = true;
    for (int r : g.links[std::size_t(e)]) {
        const Report& rep = g.reports[std::size_t(r)];
        GemItem vals = GemList();
        std::string shown;
        for (int v : rep.vars) {
            const GemItem value = ValueOf(g, v);
            if (!shown.empty()) shown += ", ";
            shown += g.model.vars[std::size_t(v)].name + "=" + GemItemText(value);
            vals.list.push_back(value);
        }
        note += std::string(firstReport ? " " : "; ") + "RPT " + IdText(rep.id) + " [" + shown + "]";
        firstReport = false;
        reps.list.push_back(GemList({rep.id, std::move(vals)}));
    }
    GemItem body = GemList({GemInt(g.model.idForm, ++g.dataId), ev.id, std::move(reps)});
    Queue(g, SF(6, 11) | MSSG_SF_WBIT, body, note);
}

int EventNamedLocked(const GemEquip& g, std::string_view name) {
    return g.model.EventNamed(name);
}

// The list variables the model keeps: AlarmsSet, AlarmsEnabled, EventsEnabled.
GemItem IdList(const GemEquip& g, int var, const std::vector<bool>& on, bool alarms) {
    GemItem l = GemList();
    for (std::size_t i = 0; i < on.size(); ++i) {
        if (!on[i]) continue;
        GemItem id = alarms ? g.model.alarms[i].id : g.model.events[i].id;
        const int ef = var >= 0 ? g.model.vars[std::size_t(var)].elemForm : 0;
        std::int64_t n;
        if (ef && id.Integer(n)) id = GemInt(ef, n);
        l.list.push_back(std::move(id));
    }
    return l;
}

void UpdateLists(GemEquip& g) {
    if (g.svAlarmsSet >= 0) g.values[std::size_t(g.svAlarmsSet)] = IdList(g, g.svAlarmsSet, g.alarmSet, true);
    if (g.svAlarmsEnabled >= 0)
        g.values[std::size_t(g.svAlarmsEnabled)] = IdList(g, g.svAlarmsEnabled, g.alarmOn, true);
    if (g.svEventsEnabled >= 0)
        g.values[std::size_t(g.svEventsEnabled)] = IdList(g, g.svEventsEnabled, g.eventOn, false);
}

void AlarmLocked(GemEquip& g, int a, bool set) {
    const GemAlarm& al = g.model.alarms[std::size_t(a)];
    if (g.alarmSet[std::size_t(a)] == set) return;  // no change: nothing to report
    g.alarmSet[std::size_t(a)] = set;
    UpdateLists(g);
    Say(g, Fmt("GEM alarm %s %s %s", IdText(al.id).c_str(), al.name.c_str(), set ? "set" : "cleared"));
    if (g.alarmOn[std::size_t(a)] && g.comm == GEM_COMM_COMMUNICATING && Online(g.control) && g.linkUp) {
        const int alcd = al.category | (set ? ALCD_SET : 0);
        GemItem body = GemList({GemBinary(alcd), al.id, GemText(al.text.substr(0, ALTX_MAX))});
        Queue(g, SF(5, 1) | MSSG_SF_WBIT, body,
              Fmt("ALARM %s %s %s (ALCD 0x%02x): %s", IdText(al.id).c_str(), al.name.c_str(),
                  set ? "SET" : "CLEARED", alcd, al.text.c_str()));
    }
    RaiseLocked(g, set ? al.setEvent : al.clearEvent);
}

// ---- state machines -----------------------------------------------------------------------------

void SetControl(GemEquip& g, int to) {
    const int from = g.control;
    if (from == to) return;
    // An event of a transition to off-line is raised while still on-line, so that the host learns it.
    if (to == GEM_CONTROL_EQUIPOFFLINE) RaiseLocked(g, g.ceEquipOffline);
    if (to == GEM_CONTROL_HOSTOFFLINE) RaiseLocked(g, g.ceHostOffline);
    g.control = to;
    StoreNumber(g, g.svPrevious, from);
    StoreNumber(g, g.svControl, to);
    if (Online(to)) g.onlineSub = to;
    Say(g, Fmt("GEM control state: %s -> %s", GemControlName(from), GemControlName(to)));
    if (to == GEM_CONTROL_LOCAL) RaiseLocked(g, g.ceLocal);
    if (to == GEM_CONTROL_REMOTE) RaiseLocked(g, g.ceRemote);
}

void SetComm(GemEquip& g, int to) {
    if (g.comm == to) return;
    Say(g, Fmt("GEM communication state: %s -> %s", GemCommName(g.comm), GemCommName(to)));
    g.comm = to;
    if (to != GEM_COMM_WAITDELAY) g.delayArmed = false;
}

// Sends S1F13 and waits for its reply (WAIT CRA). Under g.mu.
void Establish(GemEquip& g) {
    if (g.comm == GEM_COMM_DISABLED || !g.linkUp) return;
    SetComm(g, GEM_COMM_WAITCRA);
    // The equipment's S1F13 carries its MDLN and SOFTREV (the host's is an empty list).
    Queue(g, SF(1, 13) | MSSG_SF_WBIT, GemList({GemText(g.model.mdln), GemText(g.model.softrev)}), "");
}

void ArmDelay(GemEquip& g) {
    int seconds = 10;
    if (g.ecEstablish >= 0) {
        double d;
        if (g.values[std::size_t(g.ecEstablish)].Number(d) && d >= 1 && d <= 86400) seconds = int(d);
    }
    SetComm(g, GEM_COMM_WAITDELAY);
    g.delayDue = Clock::now() + std::chrono::seconds(seconds);
    g.delayArmed = true;
    g.clockWake.notify_all();
}

void ClockThread(void* arg) {
    GemEquip& g = *static_cast<GemEquip*>(arg);
    std::unique_lock<std::mutex> lk(g.mu);
    while (!g.halted) {
        if (g.delayArmed && Clock::now() >= g.delayDue) {
            g.delayArmed = false;
            if (g.comm == GEM_COMM_WAITDELAY) Establish(g);
            lk.unlock();
            Flush(g);
            lk.lock();
            continue;
        }
        if (g.delayArmed)
            g.clockWake.wait_until(lk, g.delayDue);
        else
            g.clockWake.wait(lk);
    }
}

// ---- message shapes -----------------------------------------------------------------------------

bool IsList(const GemItem& it, int n = -1) {
    return it.IsList() && (n < 0 || int(it.list.size()) == n);
}

bool IsId(const GemItem& it) {
    std::int64_t n;
    return it.IsText() || it.Integer(n);
}

// The ids of a request: a list of ids, or (S5F5, S6F15-like vectors) one vector item.
bool Ids(const GemItem& body, std::vector<GemItem>& out) {
    out.clear();
    if (body.IsList()) {
        for (const GemItem& it : body.list) {
            if (!IsId(it)) return false;
            out.push_back(it);
        }
        return true;
    }
    if (body.IsText()) {
        if (!body.bytes.empty()) out.push_back(body);
        return true;
    }
    if (body.IsInteger() && body.form != MSSG_B && body.form != MSSG_TF) {
        for (std::int64_t v : body.ints) out.push_back(GemInt(body.form, v));
        return true;
    }
    return false;
}

GemItem Ack(int code) {
    return GemBinary(code);
}

// ---- the message table --------------------------------------------------------------------------

struct Ctx {
    GemEquip& g;
    const GemItem& in;
    bool empty;  // the body was empty
    GemItem out;
    int decision = 0;  // 0: `out` is the reply; else a GEM_REPLY_* decision
    int Bad() {
        decision = GEM_REPLY_S9F7;
        return 0;
    }
};

std::vector<int> AllOfKind(const GemModel& m, int kind) {
    std::vector<int> v;
    for (std::size_t i = 0; i < m.vars.size(); ++i)
        if (m.vars[i].kind == kind) v.push_back(int(i));
    return v;
}

// Resolves the ids of a request for variables of `kind` (0 any): -1 for unknown ones. An empty request
// asks for every variable of the kind.
bool VarRequest(Ctx& c, int kind, std::vector<GemItem>& ids, std::vector<int>& idx) {
    if (!c.empty && (!IsList(c.in) || !Ids(c.in, ids))) return false;
    idx.clear();
    if (ids.empty()) {
        for (int v : AllOfKind(c.g.model, kind)) {
            ids.push_back(c.g.model.vars[std::size_t(v)].id);
            idx.push_back(v);
        }
        return true;
    }
    for (const GemItem& id : ids) {
        const int v = c.g.model.Var(id);
        idx.push_back(v >= 0 && (kind == 0 || c.g.model.vars[std::size_t(v)].kind == kind) ? v : -1);
    }
    return true;
}

int S1F1(Ctx& c) {
    c.out = GemList({GemText(c.g.model.mdln), GemText(c.g.model.softrev)});
    return 0;
}

int S1F3(Ctx& c) {
    std::vector<GemItem> ids;
    std::vector<int> idx;
    if (!VarRequest(c, GEM_SV, ids, idx)) return c.Bad();
    c.out = GemList();
    for (int v : idx) c.out.list.push_back(v >= 0 ? ValueOf(c.g, v) : GemList());
    return 0;
}

// S1F11 (SV), S1F21 (DV): <L n <L3 VID NAME UNITS>>.
int NameList(Ctx& c, int kind) {
    std::vector<GemItem> ids;
    std::vector<int> idx;
    if (!VarRequest(c, kind, ids, idx)) return c.Bad();
    c.out = GemList();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int v = idx[i];
        const GemVar* d = v >= 0 ? &c.g.model.vars[std::size_t(v)] : nullptr;
        c.out.list.push_back(GemList({ids[i], GemText(d ? d->name : ""), GemText(d ? d->unit : "")}));
    }
    return 0;
}

int S1F13(Ctx& c) {
    GemEquip& g = c.g;
    if (g.comm == GEM_COMM_DISABLED) {
        c.out = GemList({Ack(COMMACK_DENIED), GemList()});
        return 0;
    }
    c.out = GemList({Ack(COMMACK_OK), GemList({GemText(g.model.mdln), GemText(g.model.softrev)})});
    SetComm(g, GEM_COMM_COMMUNICATING);
    return 0;
}

int S1F15(Ctx& c) {
    c.out = Ack(OFLACK_OK);
    SetControl(c.g, GEM_CONTROL_HOSTOFFLINE);
    return 0;
}

int S1F17(Ctx& c) {
    GemEquip& g = c.g;
    if (Online(g.control)) {
        c.out = Ack(ONLACK_ALREADY);
    } else if (g.control == GEM_CONTROL_HOSTOFFLINE) {
        c.out = Ack(ONLACK_OK);
        SetControl(g, g.onlineSub);
    } else {
        c.out = Ack(ONLACK_REFUSED);
    }
    return 0;
}

int S1F23(Ctx& c) {
    std::vector<GemItem> ids;
    if (!c.empty && !Ids(c.in, ids)) return c.Bad();
    const GemModel& m = c.g.model;
    if (ids.empty())
        for (const GemEvent& e : m.events) ids.push_back(e.id);
    c.out = GemList();
    for (const GemItem& id : ids) {
        const int e = m.Event(id);
        GemItem vids = GemList();
        if (e >= 0)
            for (int v : m.events[std::size_t(e)].dvs) vids.list.push_back(m.vars[std::size_t(v)].id);
        c.out.list.push_back(GemList({id, std::move(vids)}));
    }
    return 0;
}

int S2F13(Ctx& c) {
    std::vector<GemItem> ids;
    std::vector<int> idx;
    if (!VarRequest(c, GEM_EC, ids, idx)) return c.Bad();
    c.out = GemList();
    for (int v : idx) c.out.list.push_back(v >= 0 ? ValueOf(c.g, v) : GemList());
    return 0;
}

int S2F15(Ctx& c) {
    GemEquip& g = c.g;
    if (!IsList(c.in)) return c.Bad();
    std::vector<std::pair<int, GemItem>> sets;
    int eac = EAC_OK;
    for (const GemItem& p : c.in.list) {
        if (!IsList(p, 2) || !IsId(p.list[0])) return c.Bad();
        const int v = g.model.Var(p.list[0]);
        if (v < 0 || g.model.vars[std::size_t(v)].kind != GEM_EC) {
            eac = EAC_UNKNOWN;
            break;
        }
        GemItem value;
        if (Coerce(g.model.vars[std::size_t(v)], p.list[1], value, nullptr) < 0) {
            eac = EAC_RANGE;
            break;
        }
        sets.emplace_back(v, std::move(value));
    }
    if (eac == EAC_OK)
        for (auto& [v, value] : sets) g.values[std::size_t(v)] = std::move(value);
    c.out = Ack(eac);
    return 0;
}

int S2F17(Ctx& c) {
    c.out = GemText(ClockText(c.g));
    return 0;
}

// "YYYYMMDDhhmmsscc" or "YYMMDDhhmmss" into milliseconds since 1970; false when it is no time.
bool ParseClock(const std::string& t, std::int64_t& ms) {
    if ((t.size() != std::size_t(CLOCK_LONG) && t.size() != std::size_t(CLOCK_SHORT) && t.size() != 14) ||
        !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    const bool shortForm = t.size() == std::size_t(CLOCK_SHORT);
    const int year = shortForm ? TimeYear(std::stoi(t.substr(0, 2))) : std::stoi(t.substr(0, 4));
    const std::size_t o = shortForm ? 2 : 4;
    const int mon = std::stoi(t.substr(o, 2)), day = std::stoi(t.substr(o + 2, 2));
    const int hh = std::stoi(t.substr(o + 4, 2)), mm = std::stoi(t.substr(o + 6, 2)),
              ss = std::stoi(t.substr(o + 8, 2));
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 59) return false;
    const std::int64_t s = TimeMake(year * 10000 + mon * 100 + day, hh * 10000 + mm * 100 + ss);
    if (s < 0) return false;
    const int cc = t.size() == std::size_t(CLOCK_LONG) ? std::stoi(t.substr(14, 2)) : 0;
    ms = s * 1000 + cc * 10;
    return true;
}

int S2F31(Ctx& c) {
    std::int64_t ms = 0;
    if (!c.in.IsText()) return c.Bad();
    if (!ParseClock(c.in.bytes, ms)) {
        c.out = Ack(TIACK_ERROR);
        return 0;
    }
    c.g.clockOffsetMs = ms - TimeNowMs();
    c.out = Ack(TIACK_OK);
    return 0;
}

int S2F29(Ctx& c) {
    std::vector<GemItem> ids;
    std::vector<int> idx;
    if (!VarRequest(c, GEM_EC, ids, idx)) return c.Bad();
    c.out = GemList();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int v = idx[i];
        if (v < 0) {
            c.out.list.push_back(
                GemList({ids[i], GemText(""), GemText(""), GemText(""), GemText(""), GemText("")}));
            continue;
        }
        const GemVar& d = c.g.model.vars[std::size_t(v)];
        GemItem mn = GemEmpty(d.form), mx = GemEmpty(d.form);
        std::string w;
        if (d.ranged) {
            GemItemFromText(d.form, GemItemText(GemReal(MSSG_F8, d.min)), mn, w);
            GemItemFromText(d.form, GemItemText(GemReal(MSSG_F8, d.max)), mx, w);
        }
        c.out.list.push_back(GemList({d.id, GemText(d.name), mn, mx, d.value, GemText(d.unit)}));
    }
    return 0;
}

int S2F33(Ctx& c) {
    GemEquip& g = c.g;
    if (!IsList(c.in, 2) || !IsList(c.in.list[1])) return c.Bad();
    const GemItem& defs = c.in.list[1];
    auto reply = [&](int code) {
        c.out = Ack(code);
        return 0;
    };
    if (defs.list.empty()) {
        g.reports.clear();
        for (auto& l : g.links) l.clear();
        return reply(DRACK_OK);
    }
    // Checked whole first: either every definition is taken or none.
    std::vector<Report> adds;
    std::vector<GemItem> deletes;
    for (const GemItem& d : defs.list) {
        if (!IsList(d, 2) || !IsId(d.list[0]) || !IsList(d.list[1])) return reply(DRACK_FORMAT);
        const GemItem& rptid = d.list[0];
        bool seen = false;
        for (const Report& r : adds) seen = seen || GemItemSameId(r.id, rptid);
        for (const GemItem& r : deletes) seen = seen || GemItemSameId(r, rptid);
        if (seen) return reply(DRACK_DEFINED);
        if (d.list[1].list.empty()) {
            deletes.push_back(rptid);
            continue;
        }
        for (const Report& r : g.reports)
            if (GemItemSameId(r.id, rptid)) return reply(DRACK_DEFINED);
        Report r{rptid, {}};
        for (const GemItem& vid : d.list[1].list) {
            if (!IsId(vid)) return reply(DRACK_FORMAT);
            const int v = g.model.Var(vid);
            if (v < 0) return reply(DRACK_NOVID);
            r.vars.push_back(v);
        }
        adds.push_back(std::move(r));
    }
    if (int(g.reports.size() + adds.size()) > GEM_REPORTS_MAX) return reply(DRACK_SPACE);
    for (const GemItem& id : deletes) {
        for (std::size_t r = 0; r < g.reports.size(); ++r) {
            if (!GemItemSameId(g.reports[r].id, id)) continue;
            g.reports.erase(g.reports.begin() + std::ptrdiff_t(r));
            for (auto& l : g.links) {
                l.erase(std::remove(l.begin(), l.end(), int(r)), l.end());
                for (int& x : l)
                    if (x > int(r)) --x;
            }
            break;
        }
    }
    for (Report& r : adds) g.reports.push_back(std::move(r));
    return reply(DRACK_OK);
}

int ReportIndex(const GemEquip& g, const GemItem& id) {
    for (std::size_t r = 0; r < g.reports.size(); ++r)
        if (GemItemSameId(g.reports[r].id, id)) return int(r);
    return -1;
}

int S2F35(Ctx& c) {
    GemEquip& g = c.g;
    if (!IsList(c.in, 2) || !IsList(c.in.list[1])) return c.Bad();
    auto reply = [&](int code) {
        c.out = Ack(code);
        return 0;
    };
    std::vector<std::pair<int, std::vector<int>>> links;
    for (const GemItem& l : c.in.list[1].list) {
        if (!IsList(l, 2) || !IsId(l.list[0]) || !IsList(l.list[1])) return reply(LRACK_FORMAT);
        const int e = g.model.Event(l.list[0]);
        if (e < 0) return reply(LRACK_NOCEID);
        std::vector<int> reps;
        for (const GemItem& id : l.list[1].list) {
            if (!IsId(id)) return reply(LRACK_FORMAT);
            const int r = ReportIndex(g, id);
            if (r < 0) return reply(LRACK_NORPTID);
            reps.push_back(r);
        }
        if (!reps.empty() && !g.links[std::size_t(e)].empty()) return reply(LRACK_LINKED);
        for (const auto& p : links)
            if (p.first == e) return reply(LRACK_LINKED);
        links.emplace_back(e, std::move(reps));
    }
    for (auto& [e, reps] : links) g.links[std::size_t(e)] = std::move(reps);
    return reply(LRACK_OK);
}

int S2F37(Ctx& c) {
    GemEquip& g = c.g;
    std::int64_t ceed = 0;
    if (!IsList(c.in, 2) || !c.in.list[0].Integer(ceed)) return c.Bad();
    std::vector<GemItem> ids;
    if (!Ids(c.in.list[1], ids)) return c.Bad();
    std::vector<int> idx;
    for (const GemItem& id : ids) {
        const int e = g.model.Event(id);
        if (e < 0) {
            c.out = Ack(ERACK_NOCEID);
            return 0;
        }
        idx.push_back(e);
    }
    if (ids.empty())
        for (std::size_t e = 0; e < g.eventOn.size(); ++e) idx.push_back(int(e));
    for (int e : idx) g.eventOn[std::size_t(e)] = ceed != 0;
    UpdateLists(g);
    c.out = Ack(ERACK_OK);
    return 0;
}

// Checks one command parameter against the model: CPACK, 0 when it fits; its value as text.
int CheckParam(const GemParam& p, const GemItem& v, std::string& text) {
    if (MssgIsText(std::uint32_t(p.form))) {
        if (!v.IsText()) return CPACK_FORMAT;
        text = v.bytes;
        return 0;
    }
    double x;
    if (!v.Number(x)) return CPACK_FORMAT;
    if (p.form != MSSG_F4 && p.form != MSSG_F8 && (v.IsReal() || x != std::floor(x))) return CPACK_FORMAT;
    if (std::fabs(x) >= kIntegerLimit) return CPACK_VALUE;  // beyond every integer format
    GemItem probe;
    std::string w;
    if (!GemItemFromText(p.form, v.IsReal() ? GemItemText(v) : std::to_string(std::int64_t(x)), probe, w))
        return CPACK_VALUE;
    text = GemItemText(probe);
    return 0;
}

int S2F41(Ctx& c, std::unique_lock<std::mutex>& lk) {
    GemEquip& g = c.g;
    if (!IsList(c.in, 2) || !IsList(c.in.list[1])) return c.Bad();
    const GemItem& rcmd = c.in.list[0];
    auto reply = [&](int hcack, GemItem cps) {
        c.out = GemList({Ack(hcack), std::move(cps)});
        return 0;
    };
    std::string name;
    std::int64_t n;
    if (rcmd.IsText())
        name = rcmd.bytes;
    else if (rcmd.Integer(n))
        name = std::to_string(n);
    else
        return c.Bad();
    for (const GemItem& cp : c.in.list[1].list)
        if (!IsList(cp, 2) || !cp.list[0].IsText()) return c.Bad();
    const int k = g.model.Command(name);
    if (k < 0) return reply(GEM_HCACK_NOCMD, GemList());
    if (g.control != GEM_CONTROL_REMOTE) return reply(GEM_HCACK_NOTNOW, GemList());
    const GemCommand& cmd = g.model.commands[std::size_t(k)];
    GemWork w;
    w.command = true;
    w.function = cmd.function;
    w.name = cmd.name;
    for (const GemParam& p : cmd.params) w.names.push_back(p.name);
    w.values.assign(cmd.params.size(), "");
    std::vector<bool> given(cmd.params.size(), false);
    GemItem cpacks = GemList();
    for (const GemItem& cp : c.in.list[1].list) {
        const std::string& cpname = cp.list[0].bytes;
        int at = -1;
        for (std::size_t i = 0; i < cmd.params.size(); ++i)
            if (StrEqualNoCase(cmd.params[i].name, cpname)) at = int(i);
        int cpack = CPACK_NONAME;
        if (at >= 0) {
            cpack = CheckParam(cmd.params[std::size_t(at)], cp.list[1], w.values[std::size_t(at)]);
            given[std::size_t(at)] = true;
        }
        if (cpack != 0) cpacks.list.push_back(GemList({GemText(cpname), Ack(cpack)}));
    }
    for (std::size_t i = 0; i < cmd.params.size(); ++i)
        if (!cmd.params[i].optional && !given[i])
            cpacks.list.push_back(GemList({GemText(cmd.params[i].name), Ack(CPACK_VALUE)}));
    if (!cpacks.list.empty()) return reply(GEM_HCACK_BADPARAM, std::move(cpacks));

    // The scenario function decides the HCACK.
    const bool serving = g.io.serving && g.io.serving(g.io.arg);
    if (!serving) {
        Say(g, "GEM remote command " + cmd.name + ": no scenario program runs to serve it (HCACK 2)");
        return reply(GEM_HCACK_NOTNOW, GemList());
    }
    const std::uint64_t seq = ++g.nextSeq;
    w.seq = seq;
    g.work.push_back(std::move(w));
    g.workWake.notify_all();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(GEM_COMMAND_WAIT_MS);
    // doneSeq reaches seq when the function of this command has returned. The wait also ends when
    // the program that would serve it ends.
    while (g.doneSeq < seq && !g.halted && Clock::now() < deadline && g.io.serving(g.io.arg))
        g.doneWake.wait_until(lk,
                              std::min(deadline, Clock::now() + std::chrono::milliseconds(kServingCheckMs)));
    if (g.doneSeq < seq) {
        // Not served in time: a command still queued is dropped, so that it never runs after its refusal.
        std::erase_if(g.work, [&](const GemWork& x) { return x.seq == seq; });
        Say(g, "GEM remote command " + cmd.name + ": its function " + cmd.function +
                   " did not finish in time (HCACK 2)");
        return reply(GEM_HCACK_NOTNOW, GemList());
    }
    return reply(g.workAck, GemList());
}

int S5F3(Ctx& c) {
    GemEquip& g = c.g;
    std::int64_t aled = 0;
    if (!IsList(c.in, 2) || !c.in.list[0].Integer(aled)) return c.Bad();
    std::vector<GemItem> ids;
    if (!Ids(c.in.list[1], ids)) return c.Bad();
    const bool on = (aled & ALCD_SET) != 0;
    if (ids.empty()) {
        std::fill(g.alarmOn.begin(), g.alarmOn.end(), on);
    } else {
        std::vector<int> idx;
        for (const GemItem& id : ids) {
            const int a = g.model.Alarm(id);
            if (a < 0) {
                c.out = Ack(ACKC5_ERROR);
                return 0;
            }
            idx.push_back(a);
        }
        for (int a : idx) g.alarmOn[std::size_t(a)] = on;
    }
    UpdateLists(g);
    c.out = Ack(ACKC5_OK);
    return 0;
}

GemItem AlarmEntry(const GemEquip& g, int a) {
    const GemAlarm& al = g.model.alarms[std::size_t(a)];
    return GemList({GemBinary(al.category | (g.alarmSet[std::size_t(a)] ? ALCD_SET : 0)), al.id,
                    GemText(al.text.substr(0, ALTX_MAX))});
}

int S5F5(Ctx& c) {
    std::vector<GemItem> ids;
    if (!c.empty && !Ids(c.in, ids)) return c.Bad();
    c.out = GemList();
    if (ids.empty()) {
        for (std::size_t a = 0; a < c.g.model.alarms.size(); ++a)
            c.out.list.push_back(AlarmEntry(c.g, int(a)));
        return 0;
    }
    for (const GemItem& id : ids) {
        const int a = c.g.model.Alarm(id);
        c.out.list.push_back(a >= 0 ? AlarmEntry(c.g, a) : GemList({GemEmpty(MSSG_B), id, GemText("")}));
    }
    return 0;
}

int S5F7(Ctx& c) {
    c.out = GemList();
    for (std::size_t a = 0; a < c.g.model.alarms.size(); ++a)
        if (c.g.alarmOn[a]) c.out.list.push_back(AlarmEntry(c.g, int(a)));
    return 0;
}

GemItem ReportValues(const GemEquip& g, int r) {
    GemItem vals = GemList();
    for (int v : g.reports[std::size_t(r)].vars) vals.list.push_back(ValueOf(g, v));
    return vals;
}

int S6F15(Ctx& c) {
    GemEquip& g = c.g;
    if (!IsId(c.in)) return c.Bad();
    const int e = g.model.Event(c.in);
    if (e < 0) {
        c.out = GemList();
        return 0;
    }
    GemItem reps = GemList();
    for (int r : g.links[std::size_t(e)])
        reps.list.push_back(GemList({g.reports[std::size_t(r)].id, ReportValues(g, r)}));
    c.out = GemList({GemInt(g.model.idForm, ++g.dataId), c.in, std::move(reps)});
    return 0;
}

int S6F19(Ctx& c) {
    if (!IsId(c.in)) return c.Bad();
    const int r = ReportIndex(c.g, c.in);
    c.out = r >= 0 ? ReportValues(c.g, r) : GemList();
    return 0;
}

int S10F3(Ctx& c) {
    std::int64_t tid = 0;
    if (!IsList(c.in, 2) || !c.in.list[0].Integer(tid) || !c.in.list[1].IsText()) return c.Bad();
    Say(c.g, Fmt("GEM terminal %d: %s", int(tid), c.in.list[1].bytes.c_str()));
    c.out = Ack(ACKC10_OK);
    return 0;
}

int S10F5(Ctx& c) {
    std::int64_t tid = 0;
    if (!IsList(c.in, 2) || !c.in.list[0].Integer(tid) || !IsList(c.in.list[1])) return c.Bad();
    for (const GemItem& t : c.in.list[1].list)
        if (!t.IsText()) return c.Bad();
    for (const GemItem& t : c.in.list[1].list)
        Say(c.g, Fmt("GEM terminal %d: %s", int(tid), t.bytes.c_str()));
    c.out = Ack(ACKC10_OK);
    return 0;
}

// The primaries the model answers, and whether they need an empty body.
struct Entry {
    int sf;
    int (*fn)(Ctx&);
    bool headerOnly;
};
int S1F11(Ctx& c) {
    return NameList(c, GEM_SV);
}
int S1F21(Ctx& c) {
    return NameList(c, GEM_DV);
}
const Entry kTable[] = {
    {SF(1, 1), S1F1, true},
    {SF(1, 3), S1F3, false},
    {SF(1, 11), S1F11, false},
    {SF(1, 13), S1F13, false},
    {SF(1, 15), S1F15, true},
    {SF(1, 17), S1F17, true},
    {SF(1, 21), S1F21, false},
    {SF(1, 23), S1F23, false},
    {SF(2, 13), S2F13, false},
    {SF(2, 15), S2F15, false},
    {SF(2, 17), S2F17, true},
    {SF(2, 29), S2F29, false},
    {SF(2, 31), S2F31, false},
    {SF(2, 33), S2F33, false},
    {SF(2, 35), S2F35, false},
    {SF(2, 37), S2F37, false},
    {SF(5, 3), S5F3, false},
    {SF(5, 5), S5F5, false},
    {SF(5, 7), S5F7, true},
    {SF(6, 15), S6F15, false},
    {SF(6, 19), S6F19, false},
    {SF(10, 3), S10F3, false},
    {SF(10, 5), S10F5, false},
    {SF(2, 41), nullptr, false},  // waits for the scenario: GemEquipAnswer calls it with its lock
};

}  // namespace

const char* GemCommName(int state) {
    switch (state) {
        case GEM_COMM_DISABLED:
            return "DISABLED";
        case GEM_COMM_WAITCRA:
            return "WAIT CRA";
        case GEM_COMM_WAITDELAY:
            return "WAIT DELAY";
        case GEM_COMM_COMMUNICATING:
            return "COMMUNICATING";
        default:
            return "?";
    }
}

GemEquip* GemEquipOpen(const GemModel& model, const GemEquipIo& io) {
    auto* g = new GemEquip();
    g->model = model;
    g->io = io;
    const GemModel& m = g->model;
    for (const GemVar& v : m.vars) g->values.push_back(v.value);
    g->links.assign(m.events.size(), {});
    g->eventOn.assign(m.events.size(), false);
    g->alarmOn.assign(m.alarms.size(), false);
    g->alarmSet.assign(m.alarms.size(), false);
    auto var = [&](const char* name, int kind) {
        for (std::size_t i = 0; i < m.vars.size(); ++i)
            if (m.vars[i].kind == kind && StrEqualNoCase(m.vars[i].name, name)) return int(i);
        return -1;
    };
    auto event = [&](const char* name) {
        for (std::size_t i = 0; i < m.events.size(); ++i)
            if (StrEqualNoCase(m.events[i].name, name)) return int(i);
        return -1;
    };
    g->svClock = var("Clock", GEM_SV);
    g->svControl = var("ControlState", GEM_SV);
    g->svPrevious = var("PreviousControlState", GEM_SV);
    g->svAlarmsSet = var("AlarmsSet", GEM_SV);
    g->svAlarmsEnabled = var("AlarmsEnabled", GEM_SV);
    g->svEventsEnabled = var("EventsEnabled", GEM_SV);
    g->ecEstablish = var("EstablishCommunicationsTimeout", GEM_EC);
    g->ceEquipOffline = event("EquipmentOffLine");
    g->ceHostOffline = event("HostOffLine");
    g->ceLocal = event("ControlStateLocal");
    g->ceRemote = event("ControlStateRemote");
    g->control = m.initialControl;
    g->onlineSub = m.onlineControl;
    g->comm = m.commEnabled ? GEM_COMM_WAITCRA : GEM_COMM_DISABLED;
    StoreNumber(*g, g->svControl, g->control);
    StoreNumber(*g, g->svPrevious, 0);
    UpdateLists(*g);
    if (ThreadStart(g->clockThread, 0, ClockThread, g) != 0) {
        delete g;
        return nullptr;
    }
    return g;
}

void GemEquipHalt(GemEquip* g) {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        g->halted = true;
        g->outbox.clear();
        g->clockWake.notify_all();
        g->workWake.notify_all();
        g->doneWake.notify_all();
    }
    if (g->clockThread.running) ThreadWait(g->clockThread);
}

void GemEquipClose(GemEquip* g) {
    if (!g) return;
    GemEquipHalt(g);
    delete g;
}

int GemEquipAnswer(GemEquip* g, int sf, const std::uint8_t* body, int len, std::vector<std::uint8_t>& reply) {
    reply.clear();
    if (!g) return GEM_REPLY_PASS;
    sf &= MSSG_SF_MASK;
    const Entry* entry = nullptr;
    for (const Entry& e : kTable)
        if (e.sf == sf) entry = &e;
    std::unique_lock<std::mutex> lk(g->mu);
    if (g->halted) return GEM_REPLY_PASS;
    // The state machines decide first: a primary the state does not allow is aborted, whether the
    // model or the definitions know it.
    int decision = 0;
    if (sf != SF(1, 13) && g->comm != GEM_COMM_COMMUNICATING)
        decision = GEM_REPLY_ABORT;
    else if (sf != SF(1, 13) && sf != SF(1, 17) && !Online(g->control))
        decision = GEM_REPLY_ABORT;
    else if (!entry)
        return GEM_REPLY_PASS;
    ++g->hold;
    if (decision != 0) return decision;
    GemItem in;
    std::string why;
    bool empty = false;
    if (!GemItemDecode(body, len, in, why, &empty) || (entry->headerOnly && !empty)) return GEM_REPLY_S9F7;
    Ctx c{*g, in, empty, GemItem{}, 0};
    if (sf == SF(2, 41))
        S2F41(c, lk);
    else
        entry->fn(c);
    if (c.decision != 0) return c.decision;
    if (GemItemEncode(c.out, reply) < 0) return GEM_REPLY_S9F7;
    return int(reply.size());
}

void GemEquipReplied(GemEquip* g) {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        if (g->hold > 0) --g->hold;
    }
    Flush(*g);
}

void GemEquipSecondary(GemEquip* g, int sf, const std::uint8_t* body, int len) {
    if (!g) return;
    sf &= MSSG_SF_MASK;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        GemItem in;
        std::string why;
        const bool ok = GemItemDecode(body, len, in, why);
        if (sf == SF(1, 14) && g->comm == GEM_COMM_WAITCRA) {
            std::int64_t commack = -1;
            if (ok && IsList(in, 2) && in.list[0].Integer(commack) && commack == COMMACK_OK)
                SetComm(*g, GEM_COMM_COMMUNICATING);
            else
                ArmDelay(*g);
        } else if (sf == SF(1, 0) && g->comm == GEM_COMM_WAITCRA) {
            ArmDelay(*g);
        } else if (g->control == GEM_CONTROL_ATTEMPTONLINE && (sf == SF(1, 2) || sf == SF(1, 0))) {
            SetControl(*g, sf == SF(1, 2) ? g->onlineSub : GEM_CONTROL_HOSTOFFLINE);
        }
    }
    Flush(*g);
}

void GemEquipLink(GemEquip* g, int event, int sf) {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        if (event == GEM_LINK_UP) {
            g->linkUp = true;
            Establish(*g);
        } else if (event == GEM_LINK_DOWN) {
            g->linkUp = false;
            if (g->comm != GEM_COMM_DISABLED) SetComm(*g, GEM_COMM_WAITCRA);
            if (g->control == GEM_CONTROL_ATTEMPTONLINE) SetControl(*g, GEM_CONTROL_HOSTOFFLINE);
        } else if (event == GEM_LINK_TIMEOUT) {
            sf &= MSSG_SF_MASK;
            if (sf == SF(1, 13) && g->comm == GEM_COMM_WAITCRA) ArmDelay(*g);
            if (sf == SF(1, 1) && g->control == GEM_CONTROL_ATTEMPTONLINE)
                SetControl(*g, GEM_CONTROL_HOSTOFFLINE);
        }
    }
    Flush(*g);
}

int GemEquipRaise(GemEquip* g, std::string_view event) {
    if (!g) return E_BADF;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        const int e = EventNamedLocked(*g, event);
        if (e < 0) return E_NOENT;
        RaiseLocked(*g, e);
    }
    Flush(*g);
    return 0;
}

int GemEquipAlarm(GemEquip* g, std::string_view alarm, bool set) {
    if (!g) return E_BADF;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        const int a = g->model.AlarmNamed(alarm);
        if (a < 0) return E_NOENT;
        AlarmLocked(*g, a, set);
    }
    Flush(*g);
    return 0;
}

int GemEquipSet(GemEquip* g, std::string_view var, std::string_view text, std::string* why) {
    if (!g) return E_BADF;
    std::lock_guard<std::mutex> lk(g->mu);
    const int v = g->model.VarNamed(var);
    if (v < 0) {
        if (why) *why = "no variable or constant '" + std::string(var) + "' in the model";
        return E_NOENT;
    }
    const GemVar& d = g->model.vars[std::size_t(v)];
    GemItem parsed;
    std::string w;
    if (!GemItemFromText(d.form, text, parsed, w)) {
        if (why) *why = d.name + ": " + w;
        return E_INVAL;
    }
    GemItem value;
    if (d.form == MSSG_L || MssgIsText(std::uint32_t(d.form)) || parsed.Count() != 1) {
        if (d.maxLen > 0 && int(parsed.bytes.size()) > d.maxLen) {
            if (why) *why = d.name + " takes at most " + std::to_string(d.maxLen) + " characters";
            return E_2BIG;
        }
        value = parsed;
    } else {
        const int rc = Coerce(d, parsed, value, why);
        if (rc < 0) return rc;
    }
    g->values[std::size_t(v)] = std::move(value);
    return 0;
}

int GemEquipGet(GemEquip* g, std::string_view var, std::string& text) {
    if (!g) return E_BADF;
    std::lock_guard<std::mutex> lk(g->mu);
    const int v = g->model.VarNamed(var);
    if (v < 0) return E_NOENT;
    text = GemItemText(ValueOf(*g, v));
    return 0;
}

int GemEquipControl(GemEquip* g, std::string_view what) {
    if (!g) return E_BADF;
    std::string w(what);
    StrUpper(w);
    {
        std::lock_guard<std::mutex> lk(g->mu);
        if (w == "OFFLINE") {
            SetControl(*g, GEM_CONTROL_EQUIPOFFLINE);
        } else if (w == "ONLINE") {
            if (g->control == GEM_CONTROL_EQUIPOFFLINE) {
                SetControl(*g, GEM_CONTROL_ATTEMPTONLINE);
                if (g->comm == GEM_COMM_COMMUNICATING && g->linkUp)
                    Queue(*g, SF(1, 1) | MSSG_SF_WBIT, GemList(), "");
                else
                    SetControl(*g, GEM_CONTROL_HOSTOFFLINE);
            }
        } else if (w == "LOCAL" || w == "REMOTE") {
            const int to = w == "LOCAL" ? GEM_CONTROL_LOCAL : GEM_CONTROL_REMOTE;
            if (Online(g->control))
                SetControl(*g, to);
            else
                g->onlineSub = to;
        } else if (w == "ENABLE") {
            if (g->comm == GEM_COMM_DISABLED) {
                g->comm = GEM_COMM_WAITCRA;
                Say(*g, "GEM communication state: DISABLED -> WAIT CRA");
                Establish(*g);
            }
        } else if (w == "DISABLE") {
            SetComm(*g, GEM_COMM_DISABLED);
        } else {
            return E_INVAL;
        }
    }
    Flush(*g);
    return 0;
}

int GemEquipTerminal(GemEquip* g, std::string_view text) {
    if (!g) return E_BADF;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        if (g->comm != GEM_COMM_COMMUNICATING || !g->linkUp) return E_NOEXEC;
        Queue(*g, SF(10, 1) | MSSG_SF_WBIT, GemList({GemBinary(0), GemText(text)}), "");
    }
    Flush(*g);
    return 0;
}

int GemEquipTakeWork(GemEquip* g, GemWork& work, int waitMs) {
    if (!g) return 0;
    std::unique_lock<std::mutex> lk(g->mu);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    for (;;) {
        if (g->halted) return 0;
        const Clock::time_point now = Clock::now();
        if (!g->work.empty()) {
            work = std::move(g->work.front());
            g->work.pop_front();
            g->working = true;
            g->workIsCommand = true;
            g->workAck = GEM_HCACK_OK;
            g->workSeq = work.seq;
            return 1;
        }
        auto due = std::min_element(g->timers.begin(), g->timers.end(),
                                    [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (due != g->timers.end() && due->due <= now) {
            work = GemWork{};
            work.function = due->function;
            work.name = due->function;
            g->timers.erase(due);
            g->working = true;
            g->workIsCommand = false;
            return 1;
        }
        if (now >= deadline) return 0;
        Clock::time_point until = deadline;
        if (due != g->timers.end()) until = std::min(until, due->due);
        g->workWake.wait_until(lk, until);
    }
}

void GemEquipAck(GemEquip* g, int hcack) {
    if (!g) return;
    std::lock_guard<std::mutex> lk(g->mu);
    if (g->working && g->workIsCommand) g->workAck = hcack;
}

void GemEquipWorkDone(GemEquip* g) {
    if (!g) return;
    std::lock_guard<std::mutex> lk(g->mu);
    if (!g->working) return;
    g->working = false;
    if (g->workIsCommand) {
        g->doneSeq = g->workSeq;
        g->doneWake.notify_all();
    }
}

bool GemEquipWorking(GemEquip* g) {
    if (!g) return false;
    std::lock_guard<std::mutex> lk(g->mu);
    return g->working;
}

int GemEquipAfter(GemEquip* g, int ms, std::string_view function) {
    if (!g) return E_BADF;
    if (function.empty()) return E_INVAL;
    std::lock_guard<std::mutex> lk(g->mu);
    if (int(g->timers.size()) >= GEM_TIMERS_MAX) return E_NOSPC;
    g->timers.push_back({Clock::now() + std::chrono::milliseconds(std::max(ms, 0)), std::string(function)});
    g->workWake.notify_all();
    return 0;
}

int GemEquipCancel(GemEquip* g, std::string_view function) {
    if (!g) return E_BADF;
    std::lock_guard<std::mutex> lk(g->mu);
    const std::size_t before = g->timers.size();
    std::erase_if(g->timers, [&](const Timer& t) { return StrEqualNoCase(t.function, function); });
    return int(before - g->timers.size());
}

int GemEquipControlState(GemEquip* g) {
    if (!g) return 0;
    std::lock_guard<std::mutex> lk(g->mu);
    return g->control;
}

int GemEquipCommState(GemEquip* g) {
    if (!g) return 0;
    std::lock_guard<std::mutex> lk(g->mu);
    return g->comm;
}

std::vector<std::string> GemEquipStateLines(GemEquip* g) {
    std::vector<std::string> out;
    if (!g) return out;
    std::lock_guard<std::mutex> lk(g->mu);
    const GemModel& m = g->model;
    out.push_back(
        Fmt("GEM model %s (MDLN %s, SOFTREV %s)", m.path.c_str(), m.mdln.c_str(), m.softrev.c_str()));
    out.push_back(Fmt("  communication %s, control %s, link %s", GemCommName(g->comm),
                      GemControlName(g->control), g->linkUp ? "up" : "down"));
    std::string on;
    for (std::size_t e = 0; e < m.events.size(); ++e)
        if (g->eventOn[e]) on += (on.empty() ? "" : ", ") + IdText(m.events[e].id) + " " + m.events[e].name;
    out.push_back("  enabled events: " + (on.empty() ? std::string("none") : on));
    if (g->reports.empty()) out.push_back("  reports: none");
    for (const Report& r : g->reports) {
        std::string vars;
        for (int v : r.vars) vars += (vars.empty() ? "" : ", ") + m.vars[std::size_t(v)].name;
        std::string linked;
        for (std::size_t e = 0; e < m.events.size(); ++e)
            for (int x : g->links[e])
                if (&g->reports[std::size_t(x)] == &r)
                    linked += (linked.empty() ? "" : ", ") + IdText(m.events[e].id);
        out.push_back("  RPT " + IdText(r.id) + " [" + vars + "] linked to CE " +
                      (linked.empty() ? "none" : linked));
    }
    std::string set, enabled;
    for (std::size_t a = 0; a < m.alarms.size(); ++a) {
        const std::string name = IdText(m.alarms[a].id) + " " + m.alarms[a].name;
        if (g->alarmSet[a]) set += (set.empty() ? "" : ", ") + name;
        if (g->alarmOn[a]) enabled += (enabled.empty() ? "" : ", ") + name;
    }
    out.push_back("  alarms set: " + (set.empty() ? std::string("none") : set));
    out.push_back("  alarms enabled: " + (enabled.empty() ? std::string("none") : enabled));
    return out;
}

std::vector<std::string> GemEquipVarLines(GemEquip* g) {
    std::vector<std::string> out;
    if (!g) return out;
    std::lock_guard<std::mutex> lk(g->mu);
    for (std::size_t v = 0; v < g->model.vars.size(); ++v) {
        const GemVar& d = g->model.vars[v];
        const char* kind = d.kind == GEM_SV ? "SV" : d.kind == GEM_DV ? "DV" : "EC";
        std::string line =
            Fmt("  %s %-6s %-32s %-3s = ", kind, IdText(d.id).c_str(), d.name.c_str(), GemFormName(d.form));
        line += GemItemText(ValueOf(*g, int(v)), true);
        if (!d.unit.empty()) line += " " + d.unit;
        if (d.ranged)
            line += " (" + GemItemText(GemReal(MSSG_F8, d.min)) + ".." +
                    GemItemText(GemReal(MSSG_F8, d.max)) + ")";
        out.push_back(line);
    }
    return out;
}

const GemModel& GemEquipModel(const GemEquip* g) {
    return g->model;
}
