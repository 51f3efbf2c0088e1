// ZQSAppSScr GEM host statements: a scenario drives the simulation's GEM host (ZQSAppSGemHost.cpp,
// gem/ZQMHost.h) against its equipment. Names and ids are the model's (a name or an id).
//
//   GEMSETUP [ref] [ms]               wait for the setup of the link (S1F13 ... S5F3; with HOSTSTART=NONE
//                                     run it): ref = 0, or the code of the refused step
//   GEMCOMM [ref]                     S1F13: ref = COMMACK
//   GEMONLINE [ref]                   S1F17: ref = ONLACK
//   GEMOFFLINE [ref]                  S1F15: ref = OFLACK
//   GEMCMD ref [$n] RCMD [NAME=value ...]   S2F41: ref = HCACK, $n = the refused parameters "NAME=CPACK ..."
//   GEMREQ ref=var ...                S1F3 (SV, DV) or S2F13 (EC): each value into its reference
//   GEMECSET ref EC=value ...         S2F15: ref = EAC
//   GEMWAIT event ms [ref=var ...]    take the next report of the event (name or id, * any) received
//                                     and not yet taken, waiting up to ms; its values by variable name
//   GEMWAIT ALARM alarm SET|CLEAR ms  the same for an alarm report (S5F1)
//
// !ER is 0 when the equipment answered (whatever its code: the program checks the code in its
// reference) or the report came, 1 otherwise (no host model, an unknown name, a value that does not
// fit, no reply, the time-out of GEMWAIT); a failure shows a trace line. A reference that receives
// a code is set to -1 when no reply came.
//
// Threads: the scenario thread; the transactions wait on the host's condition and see an abort of the
// run at once.
#include "ZQMHost.h"
#include "ZQSAppSScrIn.h"

namespace {

std::shared_ptr<GemHost> Host(ZQSSSAcb& sa, const ScrStmt& st) {
    std::shared_ptr<GemHost> h = SimGemHost();
    if (!h) {
        ScrTrace(true, ScrLinePrefix(sa) + st.word +
                           " .. no GEM host model is loaded (GEMMODEL of a host section)");
        ScrSetError(sa, 1);
    }
    return h;
}

GemStop Stop(ZQSSSAcb& sa) {
    return [&sa] { return sa.runRequest.load() == SCR_REQ_ABORT || SimCA().state.load() != SIM_RUNNING; };
}

// The statement's result: !ER 0 and a verbose trace line, or !ER 1 and a line with the reason.
int Done(ZQSSSAcb& sa, const ScrStmt& st, bool ok, const std::string& what) {
    ScrSetError(sa, ok ? 0 : 1);
    ScrTrace(!ok, ScrLinePrefix(sa) + StrCut(st.word + " " + what, 200) + (ok ? "" : " .. failed"));
    return 0;
}

void Store(ZQSSSAcb& sa, const ScrRef& ref, const std::string& text) {
    if (ref.index < 0) return;
    ScrVarGuard guard(sa);
    ScrStoreText(sa, ref, text);
}

// A code into its reference: -1 when the transaction got no reply.
void StoreCode(ZQSSSAcb& sa, const ScrRef& ref, int rc) {
    Store(sa, ref, std::to_string(rc < 0 ? -1 : rc));
}

// A time-out operand in milliseconds, within what a wait takes.
int Millis(const std::string& field) {
    return int(std::clamp<std::int64_t>(ScrIntValue(field), 0, INT32_MAX));
}

// "ref=name" split into its reference and the name (variables substituted). False when it is not one.
bool RefPair(ZQSSSAcb& sa, const std::string& field, ScrRef& ref, std::string& name) {
    const std::size_t eq = field.find('=');
    if (eq == std::string::npos || !ScrIsOneRef(sa, ScrUpper(field.substr(0, eq)), ref) || ref.index < 0)
        return false;
    name = ScrSubstitute(field.substr(eq + 1));
    return !name.empty();
}

// "NAME=value" fields from `first` on, variables substituted in the values.
bool NameValues(const std::vector<std::string>& f, std::size_t first, std::vector<std::string>& names,
                std::vector<std::string>& values) {
    for (std::size_t i = first; i < f.size(); ++i) {
        const std::size_t eq = f[i].find('=');
        if (eq == std::string::npos || eq == 0) return false;
        names.push_back(ScrSubstitute(f[i].substr(0, eq)));
        values.push_back(ScrStrValue(f[i].substr(eq + 1)));
    }
    return true;
}

// The optional reference of a code as the first operand.
ScrRef CodeRef(ZQSSSAcb& sa, const std::vector<std::string>& f, std::size_t& next) {
    ScrRef ref;
    if (next < f.size() && ScrIsOneRef(sa, f[next], ref) && ref.index >= 0)
        ++next;
    else
        ref = ScrRef{};
    return ref;
}

// A transaction that gives one code: the code into the reference (-1 without a reply).
int CodeStatement(ZQSSSAcb& sa, const ScrStmt& st, int (*fn)(GemHost*, const GemStop&)) {
    const auto f = ScrFields(st.operand);
    auto h = Host(sa, st);
    if (!h) return 0;
    std::size_t next = 0;
    const ScrRef ref = CodeRef(sa, f, next);
    const int rc = fn(h.get(), Stop(sa));
    StoreCode(sa, ref, rc);
    return Done(sa, st, rc >= 0, rc >= 0 ? SimFormat("code %d", rc) : SimFormat("(%d)", rc));
}

}  // namespace

int ScrStmtGemSetup(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto h = Host(sa, st);
    if (!h) return 0;
    std::size_t next = 0;
    const ScrRef ref = CodeRef(sa, f, next);
    const int ms = next < f.size() ? Millis(f[next]) : GEM_HOST_SETUP_WAIT_MS;
    const int rc = GemHostWaitSetup(h.get(), ms, Stop(sa));
    StoreCode(sa, ref, rc);
    return Done(sa, st, rc == 0,
                rc == 0 ? "the equipment is set up" : SimFormat("the setup ended with %d", rc));
}

int ScrStmtGemComm(ZQSSSAcb& sa, const ScrStmt& st) {
    return CodeStatement(sa, st, GemHostEstablish);
}

int ScrStmtGemOnline(ZQSSSAcb& sa, const ScrStmt& st) {
    return CodeStatement(sa, st, GemHostOnline);
}

int ScrStmtGemOffline(ZQSSSAcb& sa, const ScrStmt& st) {
    return CodeStatement(sa, st, GemHostOffline);
}

int ScrStmtGemCmd(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto h = Host(sa, st);
    if (!h) return 0;
    std::size_t next = 0;
    const ScrRef ref = CodeRef(sa, f, next);
    const ScrRef cpRef = CodeRef(sa, f, next);
    if (next >= f.size()) return Done(sa, st, false, "needs a remote command");
    const std::string rcmd = ScrSubstitute(f[next]);
    std::vector<std::string> names, values, cpacks;
    if (!NameValues(f, next + 1, names, values))
        return Done(sa, st, false, rcmd + ": parameters are written NAME=value");
    const int rc = GemHostCommand(h.get(), rcmd, names, values, &cpacks, Stop(sa));
    StoreCode(sa, ref, rc);
    std::string cp;
    for (const std::string& c : cpacks) cp += (cp.empty() ? "" : " ") + c;
    if (cpRef.family == '$') Store(sa, cpRef, cp);
    return Done(sa, st, rc >= 0, rcmd + (rc >= 0 ? SimFormat(": HCACK %d", rc) : SimFormat(" (%d)", rc)));
}

int ScrStmtGemReq(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto h = Host(sa, st);
    if (!h) return 0;
    std::string shown;
    for (const std::string& field : f) {
        ScrRef ref;
        std::string name, text;
        if (!RefPair(sa, field, ref, name)) return Done(sa, st, false, field + ": write ref=variable");
        const int rc = GemHostRequest(h.get(), name, text, Stop(sa));
        if (rc < 0) return Done(sa, st, false, name + SimFormat(" (%d)", rc));
        Store(sa, ref, text);
        shown += (shown.empty() ? "" : ", ") + name + "=" + text;
    }
    return Done(sa, st, true, shown);
}

int ScrStmtGemEcSet(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto h = Host(sa, st);
    if (!h) return 0;
    std::size_t next = 0;
    const ScrRef ref = CodeRef(sa, f, next);
    std::vector<std::string> names, values;
    if (next >= f.size() || !NameValues(f, next, names, values))
        return Done(sa, st, false, "needs constants written NAME=value");
    const int rc = GemHostSetConstants(h.get(), names, values, Stop(sa));
    StoreCode(sa, ref, rc);
    return Done(sa, st, rc >= 0, rc >= 0 ? SimFormat("EAC %d", rc) : SimFormat("(%d)", rc));
}

int ScrStmtGemWait(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto h = Host(sa, st);
    if (!h) return 0;
    if (f.size() >= 4 && ScrUpper(f[0]) == "ALARM") {
        const std::string alarm = ScrSubstitute(f[1]);
        const std::string how = ScrUpper(ScrSubstitute(f[2]));
        if (how != "SET" && how != "CLEAR") return Done(sa, st, false, "ALARM needs SET or CLEAR");
        const std::int64_t ms = ScrIntValue(f[3]);
        GemHostAlarm a;
        const int rc = GemHostWaitAlarm(h.get(), alarm, how == "SET",
                                        int(std::clamp<std::int64_t>(ms, 0, INT32_MAX)), a, Stop(sa));
        return Done(sa, st, rc == 1,
                    "ALARM " + alarm + " " + how +
                        (rc == 1 ? SimFormat(" (ALCD 0x%02x)", a.alcd) : ": not received"));
    }
    if (f.size() < 2) return Done(sa, st, false, "needs an event and milliseconds");
    std::string event = ScrSubstitute(f[0]);
    if (event == "*") event.clear();
    const std::int64_t ms = ScrIntValue(f[1]);
    GemHostEvent ev;
    const int rc =
        GemHostWaitEvent(h.get(), event, int(std::clamp<std::int64_t>(ms, 0, INT32_MAX)), ev, Stop(sa));
    if (rc != 1) return Done(sa, st, false, (event.empty() ? "*" : event) + ": not received");
    bool ok = true;
    std::string missing;
    for (std::size_t i = 2; i < f.size(); ++i) {
        ScrRef ref;
        std::string name;
        if (!RefPair(sa, f[i], ref, name)) {
            ok = false;
            missing += " " + f[i] + " (write ref=variable)";
            continue;
        }
        const GemHostValue* found = nullptr;
        for (const GemHostValue& v : ev.values)
            if (StrEqualNoCase(v.name, name) || v.vid == name) found = &v;
        if (!found) {
            ok = false;
            missing += " " + name;
            continue;
        }
        Store(sa, ref, found->text);
    }
    return Done(sa, st, ok, ev.line + (missing.empty() ? "" : "; not in the report:" + missing));
}
