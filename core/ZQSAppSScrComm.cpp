// ZQSAppSScr communication statements: SEND, RESV/RESERVE, CANCEL, WAIT, RECV/RECEIVE, RELS/RELEASE,
// SLEEP and EXEC.
//
// This build has SLEEP; the statements that talk to the peer and to the local system report that
// they are not available and do nothing.
//
// Threads: the engine's thread. SLEEP waits on the hand-over condition: an abort request ends it at
// once; a pause request is seen at least once a second.
#include "ZQSAppSScrIn.h"

namespace {

int NotAvailable(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(true, ScrLinePrefix(sa) +
                       SimFormat("Statement '%s' is not available in this build.", st.word.c_str()));
    return 0;
}

}  // namespace

int ScrStmtSend(ZQSSSAcb& sa, const ScrStmt& st) {
    return NotAvailable(sa, st);
}
int ScrStmtResv(ZQSSSAcb& sa, const ScrStmt& st) {
    return NotAvailable(sa, st);
}
int ScrStmtCancel(ZQSSSAcb& sa, const ScrStmt& st) {
    return NotAvailable(sa, st);
}
int ScrStmtWaitMsg(ZQSSSAcb& sa, const ScrStmt& st) {
    return NotAvailable(sa, st);
}
int ScrStmtRecv(ZQSSSAcb& sa, const ScrStmt& st) {
    return NotAvailable(sa, st);
}
int ScrStmtRels(ZQSSSAcb& sa, const ScrStmt& st) {
    return NotAvailable(sa, st);
}
int ScrStmtExec(ZQSSSAcb& sa, const ScrStmt& st) {
    return NotAvailable(sa, st);
}

// SLEEP ms: below a second one wait (only an abort ends it early); from a second on, an abort ends
// the program and a pause request ends the statement with the program paused.
int ScrStmtSleep(ZQSSSAcb& sa, const ScrStmt& st) {
    const std::vector<std::string> f = ScrFields(st.operand);
    const std::int64_t ms = f.empty() ? 0 : ScrIntValue(ScrSubstitute(f[0]));
    ScrTrace(false, ScrLinePrefix(sa) + SimFormat("sleep   [%lldms]", static_cast<long long>(ms)));
    if (ms <= 0) return 0;
    const int wait = int(std::min<std::int64_t>(ms, INT32_MAX));
    const bool long_ = ms >= 1000;
    const int r = ScrWait(sa, wait, long_, 1000);
    if (r == SCR_REQ_ABORT) return ScrEndProgram(sa, SCR_END_ABORT);
    if (r == SCR_REQ_PAUSE) sa.stepState.store(SCR_STATE_PAUSED);
    return 0;
}
