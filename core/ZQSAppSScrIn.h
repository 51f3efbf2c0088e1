// ZQSAppSScr internals shared by the engine's source files: the parsed statement, the keyword table,
// the dispatcher's interface to the statement handlers, the script lock guard, the engine's waits and
// the trace line helpers.
//
// Source files: ZQSAppSScr.cpp (loading, lexical rules, program table, start, step, dispatcher),
// ZQSAppSScrVar.cpp (values, variables, SET and the output statements), ZQSAppSScrFlow.cpp
// (conditions and control flow), ZQSAppSScrComm.cpp (communication statements), ZQSAppSScrLint.cpp
// (the offline check).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ZQSAppSIn.h"
#include "ZQSAppSScr.h"

// Keywords, in the order of the keyword table.
enum ScrKeyword {
    KW_NONE = -1,
    KW_PROG,
    KW_PROGRAM,
    KW_FUNC,
    KW_FUNCTION,
    KW_END,
    KW_EXIT,
    KW_SET,
    KW_IF,
    KW_ELSEIF,
    KW_ELSE,
    KW_ENDIF,
    KW_WHILE,
    KW_ENDWHILE,
    KW_BREAK,
    KW_CONTINUE,
    KW_GOTO,
    KW_CALL,
    KW_RETURN,
    KW_EXEC,
    KW_RESV,
    KW_RESERVE,
    KW_CANCEL,
    KW_WAIT,
    KW_RECV,
    KW_RECEIVE,
    KW_RELS,
    KW_RELEASE,
    KW_SEND,
    KW_SLEEP,
    KW_DISP,
    KW_DISPLAY,
    KW_PRINT,
    KW_PAUSE,
    KW_TRACE,
    KW_GEMEVENT,
    KW_GEMALARM,
    KW_GEMSET,
    KW_GEMGET,
    KW_GEMCONTROL,
    KW_GEMTEXT,
    KW_GEMSERVE,
    KW_GEMACK,
    KW_GEMAFTER,
    KW_GEMCANCEL,
    KW_GEMSETUP,
    KW_GEMCOMM,
    KW_GEMONLINE,
    KW_GEMOFFLINE,
    KW_GEMCMD,
    KW_GEMREQ,
    KW_GEMECSET,
    KW_GEMWAIT,
    KW_COUNT
};

// One statement: a logical line tokenized and split.
struct ScrStmt {
    std::vector<std::string> fields;  // fields as written (the first one is the keyword's)
    std::string word;                 // first field in upper case, trailing ';' removed
    int kw = KW_NONE;
    std::string operand;  // operand text: fields after the keyword joined by SCR_SEP, comment cut
    bool tail = false;    // the statement of a one-line IF
};

// Parses a logical line (or an IF tail's fields) into a statement.
void ScrParse(std::string_view line, ScrStmt& st);
void ScrParseFields(const std::vector<std::string>& fields, std::size_t first, bool tail, ScrStmt& st);
// Keyword of a word in upper case (KW_NONE when it is none of them).
int ScrKeywordOf(std::string_view upperWord);
// Block statements (not recognised as the tail of a one-line IF).
bool ScrIsBlock(int kw);
// True when the statement names one of the keywords (a SET line included).
inline bool ScrHasKeyword(const ScrStmt& st) {
    return st.kw != KW_NONE;
}

// Reads the logical line at the next-line position of `sa`: its text (comment cut), the number of
// its first physical line, and the position advanced. False at the end of the text.
bool ScrReadLogical(const ZQSSSAcb& sa, int& next, std::string& line, int& first);
// ScrReadLogical and ScrParse in one.
bool ScrReadStmt(const ZQSSSAcb& sa, int& next, ScrStmt& st, int& first);
// One step of a forward scan: the statement at `next` (where it starts in `start`). At the end of the
// text the next-line position moves there and the result is false.
bool ScrScan(ZQSSSAcb& sa, int& next, int& start, ScrStmt& st, int& first);

// Statement handlers: 0 ran, -1 the program ended.
using ScrHandler = int (*)(ZQSSSAcb& sa, const ScrStmt& st);
int ScrDispatch(ZQSSSAcb& sa, const ScrStmt& st);

// Ends the program (running flag cleared) and records why, unless an earlier reason is recorded.
int ScrEndProgram(ZQSSSAcb& sa, int reason, int exitValue = 0);

// The statement's trace line: verbose only unless `always`; '!' as its line char.
void ScrTrace(bool always, const std::string& text);
// A line of script output (always shown, blank line char).
void ScrOutput(const std::string& text);
// "%4d: " with the current line number.
std::string ScrLinePrefix(const ZQSSSAcb& sa);

// Waits up to ms (bounded by ScrSetLimits) on the hand-over condition. Returns early, with the run
// request, when an abort (or, with `pause`, a pause) is requested; 0 when the time passed. `slice`
// bounds one wait, so that a pause stored from a signal handler is seen.
int ScrWait(ZQSSSAcb& sa, int ms, bool pause, int slice);
// The error pause of a statement: 1000 ms, cut short by an abort request. It counts the error text
// shown before it (ScrCountError).
void ScrErrorPause(ZQSSSAcb& sa);
// Counts an error text of the running program (an unknown statement, a missing label or function, a
// message or item the definitions do not have, a build failure): a headless run ends with exit 5.
void ScrCountError(ZQSSSAcb& sa);
// The bound of waits for tests (ScrSetLimits): ms itself or less.
int ScrWaitBound(int ms);
bool ScrExecAllowed();
// The operator input hook (null: none).
ScrInputFn ScrInput();

// The script lock guard (variables, !CD, !MN). It takes the lock's mutex itself, so that a reset
// that marks the lock deleted never leaves it held.
class ScrVarGuard {
  public:
    explicit ScrVarGuard(const ZQSSSAcb& sa) : m_(const_cast<ZQSSSAcb&>(sa).scriptLock.mutex) { m_.lock(); }
    ~ScrVarGuard() { m_.unlock(); }
    ScrVarGuard(const ScrVarGuard&) = delete;
    ScrVarGuard& operator=(const ScrVarGuard&) = delete;

  private:
    std::recursive_mutex& m_;
};

// Handlers of the statement families.
int ScrStmtSet(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtDisp(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtPrint(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtPause(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtTrace(ZQSSSAcb& sa, const ScrStmt& st);

int ScrStmtIf(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtElseIf(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtElse(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtEndIf(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtWhile(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtEndWhile(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtBreak(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtContinue(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGoto(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtCall(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtFunc(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtReturn(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtEnd(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtExit(ZQSSSAcb& sa, const ScrStmt& st);

int ScrStmtSend(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtResv(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtCancel(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtWaitMsg(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtRecv(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtRels(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtSleep(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtExec(ZQSSSAcb& sa, const ScrStmt& st);

// GEM statements (ZQSAppSScrGem.cpp).
int ScrStmtGemEvent(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemAlarm(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemSet(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemGet(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemControl(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemText(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemServe(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemAck(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemAfter(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemCancel(ZQSSSAcb& sa, const ScrStmt& st);

// GEM host statements (ZQSAppSScrGemHost.cpp).
int ScrStmtGemSetup(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemComm(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemOnline(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemOffline(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemCmd(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemReq(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemEcSet(ZQSSSAcb& sa, const ScrStmt& st);
int ScrStmtGemWait(ZQSSSAcb& sa, const ScrStmt& st);

// Variables (ZQSAppSScrVar.cpp).
// A variable reference: family '$', '%' or '&' and index 0-99.
struct ScrRef {
    char family = 0;
    int index = -1;
};
// Parses a reference at text[pos]: the reference (index -1 when it names none in 0-99) and the
// bytes it takes (0 when the text holds no reference there). `substitution`: at most two digits.
std::size_t ScrParseRef(const ZQSSSAcb& sa, std::string_view text, std::size_t pos, bool substitution,
                        ScrRef& ref);
// True when text is exactly one reference.
bool ScrIsOneRef(const ZQSSSAcb& sa, std::string_view text, ScrRef& ref);
// Resets every variable to unset.
void ScrClearVariables(ZQSSSAcb& sa);
// Stores text into a variable by its kind (string: as given; integer and real: the value rules).
void ScrStoreText(ZQSSSAcb& sa, const ScrRef& ref, std::string_view text);
// Text of a system variable by its three-character upper-case name; false when it is none.
bool ScrSystemText(const ZQSSSAcb& sa, std::string_view name, std::string& text);
// Numeric value of a numeric system variable; false when the name is none or not numeric.
bool ScrSystemNumber(const ZQSSSAcb& sa, std::string_view name, std::int64_t& value);
// Upper-case copy (ASCII letters only).
std::string ScrUpper(std::string_view text);
// The error word: !ER and the second error word.
void ScrSetError(ZQSSSAcb& sa, int er);
