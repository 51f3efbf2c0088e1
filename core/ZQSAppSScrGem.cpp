// ZQSAppSScr GEM statements: the scenario's hold on the simulation's GEM equipment model
// (ZQSAppSGem.cpp, gem/ZQMEquip.h).
//
//   GEMEVENT event              raise a collection event (name or id): S6F11 with its linked reports
//   GEMALARM SET|CLEAR alarm    set or clear an alarm: S5F1 when enabled, its set/clear event
//   GEMSET var value            set a status or data variable or a constant (number or text)
//   GEMGET $n|%n|&n var         read a variable or constant into a scenario variable
//   GEMCONTROL word             OFFLINE, ONLINE, LOCAL, REMOTE (control state), ENABLE, DISABLE
//                               (communication state)
//   GEMTEXT text                S10F1 terminal text to the host
//   GEMSERVE [$n]               serve the model: run the function of each remote command (its name in
//                               $n, default $90, its parameters in $n+1 ... in the model's order) and
//                               of each timer that falls due, until the program is stopped
//   GEMACK hcack                the HCACK of the remote command being served (default 0)
//   GEMAFTER ms function        run a function after ms milliseconds (GEMSERVE runs it)
//   GEMCANCEL function          cancel the timers of a function
//
// GEMSERVE runs a function as CALL does, with the return position on the GEMSERVE itself: when the
// function returns, GEMSERVE tells the model that the work is done (the receive thread then sends the
// S2F42 with the function's HCACK) and waits for the next work. Its wait is on the model's condition,
// in slices of INTER0 ms so that an abort or pause request is seen at once.
//
// Errors: a statement without a model, with an unknown name or a value that does not fit shows a
// trace line and sets !ER to 1 (0 after success); the run goes on.
#include "ZQMEquip.h"
#include "ZQSAppSScrIn.h"

namespace {

constexpr int kServeBase = 90;  // GEMSERVE's default first string variable

std::shared_ptr<GemEquip> Model(ZQSSSAcb& sa, const ScrStmt& st) {
    std::shared_ptr<GemEquip> g = SimGem();
    if (!g) {
        ScrTrace(true,
                 ScrLinePrefix(sa) + st.word + " .. no GEM model is loaded (GEMMODEL of the .ini section)");
        ScrSetError(sa, 1);
    }
    return g;
}

// The statement's result: !ER and, on failure, a trace line with the reason.
int Done(ZQSSSAcb& sa, const ScrStmt& st, int rc, const std::string& what) {
    if (rc >= 0) {
        ScrSetError(sa, 0);
        ScrTrace(false, ScrLinePrefix(sa) + StrCut(st.word + " " + what, 200));
        return 0;
    }
    ScrSetError(sa, 1);
    ScrTrace(true, ScrLinePrefix(sa) + StrCut(st.word + " " + what, 200) + SimFormat(" .. failed (%d)", rc));
    return 0;
}

// The fields after the first `skip` operands as one text, variables substituted.
std::string Rest(const std::vector<std::string>& f, std::size_t skip) {
    if (f.size() == skip + 1) return ScrStrValue(f[skip]);
    std::string s;
    for (std::size_t i = skip; i < f.size(); ++i) {
        if (i > skip) s += ' ';
        s += ScrSubstitute(f[i]);
    }
    return s;
}

}  // namespace

int ScrStmtGemEvent(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    const std::string name = ScrSubstitute(f[0]);
    return Done(sa, st, GemEquipRaise(g.get(), name), name);
}

int ScrStmtGemAlarm(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    const std::string how = ScrUpper(f[0]);
    if (f.size() < 2 || (how != "SET" && how != "CLEAR"))
        return Done(sa, st, E_INVAL, "needs SET or CLEAR and an alarm");
    const std::string name = ScrSubstitute(f[1]);
    return Done(sa, st, GemEquipAlarm(g.get(), name, how == "SET"), how + " " + name);
}

int ScrStmtGemSet(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    if (f.size() < 2) return Done(sa, st, E_INVAL, "needs a variable and a value");
    const std::string name = ScrSubstitute(f[0]);
    const std::string value = Rest(f, 1);
    std::string why;
    const int rc = GemEquipSet(g.get(), name, value, &why);
    return Done(sa, st, rc, name + " = " + value + (rc < 0 ? ": " + why : ""));
}

int ScrStmtGemGet(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    ScrRef ref;
    if (f.size() < 2 || !ScrIsOneRef(sa, f[0], ref) || ref.index < 0)
        return Done(sa, st, E_INVAL, "needs a variable ($n, %n, &n) and a name");
    const std::string name = ScrSubstitute(f[1]);
    std::string text;
    const int rc = GemEquipGet(g.get(), name, text);
    if (rc >= 0) {
        ScrVarGuard guard(sa);
        ScrStoreText(sa, ref, text);
    }
    return Done(sa, st, rc, f[0] + " = " + name + (rc >= 0 ? " (" + text + ")" : ""));
}

int ScrStmtGemControl(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    const std::string word = ScrSubstitute(f[0]);
    return Done(sa, st, GemEquipControl(g.get(), word), word);
}

int ScrStmtGemText(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    const std::string text = Rest(f, 0);
    return Done(sa, st, GemEquipTerminal(g.get(), text), text);
}

int ScrStmtGemAck(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    const std::int64_t hcack = ScrIntValue(f[0]);
    if (hcack < 0 || hcack > 255) return Done(sa, st, E_INVAL, f[0] + ": HCACK is 0-255");
    GemEquipAck(g.get(), int(hcack));
    return Done(sa, st, 0, std::to_string(hcack));
}

int ScrStmtGemAfter(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    if (f.size() < 2) return Done(sa, st, E_INVAL, "needs milliseconds and a function");
    const std::int64_t ms = ScrIntValue(f[0]);
    const std::string fn = ScrSubstitute(f[1]);
    return Done(sa, st, GemEquipAfter(g.get(), int(std::clamp<std::int64_t>(ms, 0, INT32_MAX)), fn),
                std::to_string(ms) + " " + fn);
}

int ScrStmtGemCancel(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    const std::string fn = ScrSubstitute(f[0]);
    return Done(sa, st, GemEquipCancel(g.get(), fn), fn);
}

int ScrStmtGemServe(ZQSSSAcb& sa, const ScrStmt& st) {
    const auto f = ScrFields(st.operand);
    auto g = Model(sa, st);
    if (!g) return 0;
    ScrRef base{'$', kServeBase};
    if (!f.empty() && (!ScrIsOneRef(sa, f[0], base) || base.family != '$' || base.index < 0))
        return Done(sa, st, E_INVAL, f[0] + ": the first variable is a string variable $n");
    // Coming back from a served function: its work is done (a command's S2F42 goes out now).
    GemEquipWorkDone(g.get());
    const int here = sa.curLine.load() - 1;  // where the function returns to: this statement
    GemWork w;
    for (;;) {
        const int req = sa.runRequest.load();
        if (req == SCR_REQ_ABORT || SimCA().state.load() != SIM_RUNNING) return 0;
        if (req == SCR_REQ_PAUSE) {
            sa.nextLine.store(here);  // serve again after the pause
            return 0;
        }
        if (GemEquipTakeWork(g.get(), w, SimInter0()) > 0) break;
    }
    {
        ScrVarGuard guard(sa);
        ScrStoreText(sa, base, w.name);
        for (std::size_t i = 0; i < w.values.size() && base.index + 1 + int(i) < SIM_VARS; ++i)
            ScrStoreText(sa, ScrRef{'$', base.index + 1 + int(i)}, w.values[i]);
    }
    ScrTrace(true, ScrLinePrefix(sa) + SimFormat("GEMSERVE %s %s -> %s", w.command ? "command" : "timer",
                                                 w.name.c_str(), w.function.c_str()));
    ScrStmt call;
    ScrParse("CALL " + w.function, call);
    const int depth = sa.callDepth;
    ScrStmtCall(sa, call);
    if (sa.callDepth == depth) {
        // No such function: the command cannot be performed; serve on.
        GemEquipAck(g.get(), GEM_HCACK_NOTNOW);
        GemEquipWorkDone(g.get());
        sa.nextLine.store(here);
        return 0;
    }
    sa.callReturn[sa.callDepth - 1] = here;
    return 0;
}
