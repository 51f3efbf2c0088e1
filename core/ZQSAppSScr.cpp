// ZQSAppSScr: the scenario engine's frame (see ZQSAppSScr.h). Loading a scenario file into the
// scenario area, the lexical rules (stored lines, logical lines, comments, tokens), the program
// table, ScrStart and ScrStep with the read-ahead and the step states, the console runner's entry
// points, the statement dispatcher, abort and reset, the engine's waits and its trace lines.
//
// Threads: the loader runs on the front-end thread that starts or reloads the simulation; everything
// that moves the read position runs on the engine's thread (ScrStart, ScrStep, ScrRunLine,
// ScrSkipToStatement, ScrExecText, ScrAbort). ScrRequestAbort and ScrSignalPause store into atomic
// words; ScrRequestAbort also wakes a waiting statement through the hand-over condition.
//
// Errors: ScrLoad returns -1 (no path), -2 (file), -12 (memory); ScrStart -1 (nothing loaded) or
// SCR_E_NOPROGRAM; statements report their failures as display lines.
//
// Validated input: the scenario file. Stored lines are cut at SCR_LINE_MAX bytes (the rest continues
// as the next stored line); at most SIM_SCRIPT_LINES lines and SIM_SCRIPT_TEXT bytes are kept, the
// rest of a file over a limit is dropped and said in a line (ScrLoadCutLine); a logical line holds at most
// SCR_LINE_MAX bytes; the file is read up to kReadLimit bytes. Every line index is checked against the line
// table before use.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "ZQSAppSScrIn.h"
#include "ZQWCode.h"
#include "ZQWString.h"

namespace {

constexpr std::size_t kReadLimit = 16u << 20;  // a scenario file is read up to 16 MB

// Engine settings that are no part of the scenario area.
std::atomic<ScrInputFn> gInput{nullptr};
std::atomic<int> gWaitLimit{-1};
std::atomic<bool> gExec{true};
std::atomic<int> gEndReason{SCR_END_NONE};
std::atomic<int> gExitValue{0};
std::atomic<int> gCutLine{0};  // ScrLoadCutLine

struct KeywordInfo {
    const char* name;
    ScrHandler handler;
    bool block;    // not recognised as the tail of a one-line IF
    bool comm;     // communication class: the statement pause !TS follows it
    bool operand;  // does nothing with an empty operand
};

int StmtProg(ZQSSSAcb& sa, const ScrStmt& st);

// The keywords, in the order of ScrKeyword.
const KeywordInfo kKeywords[KW_COUNT] = {
    {"PROG", StmtProg, true, false, false},
    {"PROGRAM", StmtProg, true, false, false},
    {"FUNC", ScrStmtFunc, true, false, false},
    {"FUNCTION", ScrStmtFunc, true, false, false},
    {"END", ScrStmtEnd, true, false, false},
    {"EXIT", ScrStmtExit, false, false, false},
    {"SET", ScrStmtSet, false, true, true},
    {"IF", ScrStmtIf, true, true, true},
    {"ELSEIF", ScrStmtElseIf, true, true, true},
    {"ELSE", ScrStmtElse, true, true, false},
    {"ENDIF", ScrStmtEndIf, true, true, false},
    {"WHILE", ScrStmtWhile, true, true, true},
    {"ENDWHILE", ScrStmtEndWhile, true, true, false},
    {"BREAK", ScrStmtBreak, false, true, false},
    {"CONTINUE", ScrStmtContinue, false, true, false},
    {"GOTO", ScrStmtGoto, false, true, true},
    {"CALL", ScrStmtCall, false, true, true},
    {"RETURN", ScrStmtReturn, false, true, false},
    {"EXEC", ScrStmtExec, false, true, true},
    {"RESV", ScrStmtResv, false, true, true},
    {"RESERVE", ScrStmtResv, false, true, true},
    {"CANCEL", ScrStmtCancel, false, true, true},
    {"WAIT", ScrStmtWaitMsg, false, true, false},
    {"RECV", ScrStmtRecv, false, true, true},
    {"RECEIVE", ScrStmtRecv, false, true, true},
    {"RELS", ScrStmtRels, false, true, false},
    {"RELEASE", ScrStmtRels, false, true, false},
    {"SEND", ScrStmtSend, false, true, true},
    {"SLEEP", ScrStmtSleep, false, false, true},
    {"DISP", ScrStmtDisp, false, false, false},
    {"DISPLAY", ScrStmtDisp, false, false, false},
    {"PRINT", ScrStmtPrint, false, false, true},
    {"PAUSE", ScrStmtPause, false, false, false},
    {"TRACE", ScrStmtTrace, false, false, true},
    {"GEMEVENT", ScrStmtGemEvent, false, true, true},
    {"GEMALARM", ScrStmtGemAlarm, false, true, true},
    {"GEMSET", ScrStmtGemSet, false, false, true},
    {"GEMGET", ScrStmtGemGet, false, false, true},
    {"GEMCONTROL", ScrStmtGemControl, false, true, true},
    {"GEMTEXT", ScrStmtGemText, false, true, true},
    {"GEMSERVE", ScrStmtGemServe, false, false, false},
    {"GEMACK", ScrStmtGemAck, false, false, true},
    {"GEMAFTER", ScrStmtGemAfter, false, false, true},
    {"GEMCANCEL", ScrStmtGemCancel, false, false, true},
    {"GEMSETUP", ScrStmtGemSetup, false, true, false},
    {"GEMCOMM", ScrStmtGemComm, false, true, false},
    {"GEMONLINE", ScrStmtGemOnline, false, true, false},
    {"GEMOFFLINE", ScrStmtGemOffline, false, true, false},
    {"GEMCMD", ScrStmtGemCmd, false, true, true},
    {"GEMREQ", ScrStmtGemReq, false, true, true},
    {"GEMECSET", ScrStmtGemEcSet, false, true, true},
    {"GEMWAIT", ScrStmtGemWait, false, false, true},
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Stored physical line i (0-based) without its LF.
std::string_view Physical(const ZQSSSAcb& sa, int i) {
    const int n = std::min<int>(sa.lineCount.load(), int(sa.lineTable.size()));
    if (i < 0 || i >= n) return {};
    const std::size_t off = std::size_t(sa.lineTable[std::size_t(i)]);
    if (off >= sa.text.size()) return {};
    const char* p = sa.text.data() + off;
    std::string_view s(p, strnlen(p, sa.text.size() - off));
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// True when the text ends in a backslash that is a character of its own (not the second byte of a
// double-byte character).
bool EndsInBackslash(std::string_view s) {
    if (s.empty() || s.back() != '\\') return false;
    const TextCode code = CodeResolve(TextCode::Auto, s);
    std::size_t i = 0, last = 0;
    while (i < s.size()) {
        last = i;
        i += CodeCharLen(s, i, code);
    }
    return last == s.size() - 1;
}

// Cuts everything from "//" outside double quotes (a backslash takes the next character literally).
void CutComment(std::string& s) {
    const TextCode code = CodeResolve(TextCode::Auto, s);
    bool quoted = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = CodeCharLen(s, i, code);
        if (n == 1) {
            const char c = s[i];
            if (c == '\\') {
                i += 1 + (i + 1 < s.size() ? CodeCharLen(s, i + 1, code) : 0);
                continue;
            }
            if (c == '"') quoted = !quoted;
            if (!quoted && c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
                s.resize(i);
                return;
            }
        }
        i += n;
    }
}

void TrimEnd(std::string& s) {
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

// An operator character at line[i] for the tokenizer (glues to both neighbours).
bool IsOperatorAt(std::string_view line, std::size_t i) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    switch (c) {
        case '=':
        case '<':
        case '>':
        case '+':
        case '-':
        case '*':
        case '/':
        case '^':
        case '|':
            return true;
        case '%':
        case '&':
            return !((next >= '0' && next <= '9') || next == '[');
        case '!':
            return next == '=';
        default:
            return false;
    }
}

void ClearArea(ZQSSSAcb& sa) {
    sa.pauseMs.store(0);
    if (sa.atFile) {
        std::fclose(sa.atFile);
        sa.atFile = nullptr;
    }
    sa.running.store(0);
    sa.runRequest.store(SCR_REQ_NONE);
    sa.stepState.store(SCR_STATE_RUN);
    sa.traceOn.store(1);
    sa.displayOn.store(1);
    std::memset(sa.progName, 0, sizeof sa.progName);
    sa.lineCount.store(0);
    sa.progLine.store(0);
    sa.curLine.store(0);
    sa.nextLine.store(0);
    ScrClearVariables(sa);
    std::memset(sa.sop, 0, sizeof sa.sop);
    sa.iop[0] = sa.iop[1] = 0;
    sa.rop[0] = sa.rop[1] = 0;
    sa.ifDepth = sa.whileDepth = sa.callDepth = 0;
    std::memset(sa.ifStack, 0, sizeof sa.ifStack);
    std::memset(sa.whileStack, 0, sizeof sa.whileStack);
    std::memset(sa.callReturn, 0, sizeof sa.callReturn);
    std::memset(sa.callFunc, 0, sizeof sa.callFunc);
    sa.er.store(0);
    sa.erCopy.store(0);
    sa.errorLines.store(0);
    sa.errorsFail.store(1);
    sa.reserveCount.store(0);
    for (auto& e : sa.reserve) {
        e[0].store(0);
        e[1].store(0);
    }
    sa.dx.store(-1);
    sa.held.store(0);
    sa.taken.store(0);
    sa.current = SimMessageRef{};
}

// Splits the file's bytes into stored lines.
// The lines of `data` into the text area and line table. A file over a limit is stored up to it; the
// physical line of the file where it stopped goes to *cutLine (0: stored whole), the limit to *cutBytes
// (true: the text area, false: the line table).
int StoreLines(ZQSSSAcb& sa, std::string_view data, int* cutLine, bool* cutBytes) {
    std::vector<char> text;
    std::vector<std::int32_t> table;
    *cutLine = 0;
    int physical = 0;
    try {
        text.reserve(std::min<std::size_t>(data.size() + 2 * 1024, std::size_t(SIM_SCRIPT_TEXT)));
        std::size_t pos = 0;
        bool full = false;
        while (!full && pos < data.size()) {
            std::size_t nl = data.find('\n', pos);
            const bool last = nl == std::string_view::npos;
            std::string_view seg = data.substr(pos, last ? std::string_view::npos : nl - pos);
            pos = last ? data.size() : nl + 1;
            ++physical;
            while (!seg.empty() && seg.back() == '\r') seg.remove_suffix(1);
            // A line longer than SCR_LINE_MAX continues as the next stored line; an empty line is one.
            do {
                std::size_t take = seg.size();
                if (take > std::size_t(SCR_LINE_MAX)) {
                    take = StrCut(seg, std::size_t(SCR_LINE_MAX)).size();
                    if (take == 0) take = std::size_t(SCR_LINE_MAX);
                }
                if (int(table.size()) >= SIM_SCRIPT_LINES ||
                    text.size() + take + 2 > std::size_t(SIM_SCRIPT_TEXT)) {
                    full = true;
                    *cutLine = physical;
                    *cutBytes = int(table.size()) < SIM_SCRIPT_LINES;
                    break;
                }
                table.push_back(std::int32_t(text.size()));
                text.insert(text.end(), seg.data(), seg.data() + take);
                text.push_back('\n');
                text.push_back('\0');
                seg.remove_prefix(take);
            } while (!seg.empty());
        }
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    sa.text.swap(text);
    sa.lineTable.swap(table);
    sa.lineCount.store(int(sa.lineTable.size()));
    return 0;
}

// Field splitting of ScrStart and the program table: the keyword (upper case) and the first operand
// as written, 31 characters each.
void KeywordAndName(std::string line, std::string& keyword, std::string& written) {
    StrSplitFields(line, SCR_SEP);
    std::string field;
    keyword.clear();
    written.clear();
    if (StrNextField(SCR_SEP, line, field) < 0) return;
    keyword = ScrUpper(StrCut(field, SIM_NAMESZ - 1));
    if (StrNextField(SCR_SEP, line, field) < 0) return;
    written = StrCut(field, SIM_NAMESZ - 1);
}

bool IsProg(const std::string& kw) {
    return kw == "PROG" || kw == "PROGRAM";
}
bool IsFunc(const std::string& kw) {
    return kw == "FUNC" || kw == "FUNCTION";
}

int StmtProg(ZQSSSAcb& sa, const ScrStmt& st) {
    const int req = sa.runRequest.load();
    if (sa.running.load() || req == SCR_REQ_ABORT || sa.stepState.load() == SCR_STATE_ONE)
        return ScrEndProgram(sa, req == SCR_REQ_ABORT ? SCR_END_ABORT : SCR_END_NORMAL);
    if (sa.stepState.load() == SCR_STATE_PAUSED) return 0;
    const std::vector<std::string> f = ScrFields(st.operand);
    const std::string name = f.empty() ? std::string() : ScrUpper(StrCut(f[0], SIM_NAMESZ - 1));
    if (name == sa.progName) {
        sa.running.store(1);
        ScrTrace(true, ScrLinePrefix(sa) + SimFormat("start program [%s]", sa.progName));
    }
    return 0;
}

// Reads the logical line at the next-line position and moves the position past it. The line number,
// or -1 at the end of the text.
int NextStatement(ZQSSSAcb& sa, ScrStmt& st) {
    int next = sa.nextLine.load(), first = 0;
    const bool got = ScrReadStmt(sa, next, st, first);
    sa.nextLine.store(next);
    return got ? first : -1;
}

// Reads ahead from the next-line position over lines without a statement; leaves the position at the
// first line with one. False at the end of the text.
bool ReadAhead(ZQSSSAcb& sa, std::vector<int>* skipped) {
    int next = sa.nextLine.load(), start = 0, first = 0;
    for (ScrStmt st;;) {
        if (!ScrScan(sa, next, start, st, first)) return false;
        if (ScrHasKeyword(st)) {
            sa.nextLine.store(start);
            return true;
        }
        if (skipped)
            for (int i = start; i < next; ++i) skipped->push_back(i + 1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lexical rules
// ---------------------------------------------------------------------------------------------

std::string ScrUpper(std::string_view text) {
    std::string u(text);
    StrUpper(u);
    return u;
}

std::string ScrTokenize(std::string_view line) {
    std::size_t lead = 0;
    while (lead < line.size() && IsBlank(line[lead])) ++lead;
    if (line.size() - lead >= 4 && ScrUpper(line.substr(lead, 4)) == "EXEC") {
        // A command line keeps its operators: fields as the ini layer splits them.
        std::string s(line);
        StrSplitFields(s, SCR_SEP);
        return s;
    }
    const TextCode code = CodeResolve(TextCode::Auto, line);
    enum { kNone, kBlank, kComma } pending = kNone;
    bool quoted = false, afterOp = false;
    std::string out;
    out.reserve(line.size());
    auto flush = [&] {
        if (pending != kNone && !out.empty()) out.push_back(SCR_SEP);
        pending = kNone;
    };
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t n = CodeCharLen(line, i, code);
        if (n > 1) {
            flush();
            out.append(line.substr(i, n));
            afterOp = false;
            i += n;
            continue;
        }
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        if (c == '\\') {
            ++i;
            if (i < line.size()) {
                const std::size_t m = CodeCharLen(line, i, code);
                flush();
                out.append(line.substr(i, m));
                afterOp = false;
                i += m;
            }
            continue;
        }
        if (quoted) {
            flush();
            out.push_back(c);
            afterOp = false;
            ++i;
            continue;
        }
        if (IsBlank(c)) {
            if (!afterOp && pending == kNone) pending = kBlank;
            ++i;
            continue;
        }
        if (c == ',') {
            pending = kComma;
            afterOp = false;
            ++i;
            continue;
        }
        if (IsOperatorAt(line, i)) {
            if (pending == kBlank) pending = kNone;  // the operator glues to its left neighbour
            flush();
            out.push_back(c);
            afterOp = true;
            ++i;
            continue;
        }
        flush();
        out.push_back(c);
        afterOp = false;
        ++i;
    }
    return out;
}

std::vector<std::string> ScrFields(std::string_view tokens) {
    std::vector<std::string> f;
    if (tokens.empty()) return f;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sep = tokens.find(SCR_SEP, pos);
        f.emplace_back(
            tokens.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
        if (sep == std::string_view::npos) break;
        pos = sep + 1;
    }
    return f;
}

int ScrKeywordOf(std::string_view upperWord) {
    for (int k = 0; k < KW_COUNT; ++k)
        if (upperWord == kKeywords[k].name) return k;
    return KW_NONE;
}

bool ScrIsBlock(int kw) {
    return kw >= 0 && kw < KW_COUNT && kKeywords[kw].block;
}

void ScrParseFields(const std::vector<std::string>& fields, std::size_t first, bool tail, ScrStmt& st) {
    st = ScrStmt{};
    st.tail = tail;
    if (first >= fields.size()) return;
    st.fields.assign(fields.begin() + std::ptrdiff_t(first), fields.end());
    const std::string& f0 = st.fields[0];
    std::size_t from = 1;
    if (!f0.empty() && (f0[0] == '$' || f0[0] == '%' || f0[0] == '&' || f0[0] == '!')) {
        st.word = "SET";
        st.kw = KW_SET;
        from = 0;
    } else {
        st.word = ScrUpper(f0);
        while (!st.word.empty() && st.word.back() == ';') st.word.pop_back();
        st.kw = ScrKeywordOf(st.word);
    }
    std::string op;
    for (std::size_t i = from; i < st.fields.size(); ++i) {
        if (i > from) op.push_back(SCR_SEP);
        op += st.fields[i];
    }
    const std::size_t cut = op.find("//");
    if (cut != std::string::npos) op.resize(cut);
    while (!op.empty() && (IsBlank(op.back()) || op.back() == ';' || op.back() == SCR_SEP)) op.pop_back();
    st.operand = std::move(op);
}

void ScrParse(std::string_view line, ScrStmt& st) {
    std::size_t lead = 0;
    while (lead < line.size() && IsBlank(line[lead])) ++lead;
    ScrParseFields(ScrFields(ScrTokenize(line.substr(lead))), 0, false, st);
}

bool ScrReadStmt(const ZQSSSAcb& sa, int& next, ScrStmt& st, int& first) {
    std::string line;
    if (!ScrReadLogical(sa, next, line, first)) return false;
    ScrParse(line, st);
    return true;
}

bool ScrScan(ZQSSSAcb& sa, int& next, int& start, ScrStmt& st, int& first) {
    start = next;
    st = ScrStmt{};
    if (ScrReadStmt(sa, next, st, first)) return true;
    sa.nextLine.store(next);
    return false;
}

bool ScrReadLogical(const ZQSSSAcb& sa, int& next, std::string& line, int& first) {
    const int count = std::min<int>(sa.lineCount.load(), int(sa.lineTable.size()));
    if (next < 0 || next >= count) return false;
    first = next + 1;
    line.clear();
    for (;;) {
        std::string s(Physical(sa, next++));
        TrimEnd(s);
        const bool cont = EndsInBackslash(s);
        if (cont) s.pop_back();
        if (line.size() < std::size_t(SCR_LINE_MAX)) line += s;
        if (!cont || next >= count) break;
    }
    if (line.size() > std::size_t(SCR_LINE_MAX)) line = StrCut(line, std::size_t(SCR_LINE_MAX));
    CutComment(line);
    TrimEnd(line);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Trace lines and waits
// ---------------------------------------------------------------------------------------------

namespace {
// Field separators become blanks before a line is shown (0xFF is never part of a UTF-8 or Shift-JIS
// character, so every such byte is a separator).
std::string Shown(const std::string& text) {
    std::string s = text;
    for (char& c : s)
        if (c == SCR_SEP) c = ' ';
    return s;
}
}  // namespace

void ScrTrace(bool always, const std::string& text) {
    SimScriptLine((always ? 0x80 : 0) | 1, Shown(text).c_str());
}

void ScrOutput(const std::string& text) {
    SimScriptLine(0x80 | 3, Shown(text).c_str());
}

std::string ScrLinePrefix(const ZQSSSAcb& sa) {
    return SimFormat("%4d: ", sa.curLine.load());
}

int ScrWaitBound(int ms) {
    const int limit = gWaitLimit.load();
    if (limit >= 0 && (ms < 0 || ms > limit)) return limit;
    return ms;
}

bool ScrExecAllowed() {
    return gExec.load();
}

int ScrWait(ZQSSSAcb& sa, int ms, bool pause, int slice) {
    using Clock = std::chrono::steady_clock;
    ms = ScrWaitBound(ms);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    std::unique_lock<std::mutex> lk(sa.handMutex);
    for (;;) {
        const int r = sa.runRequest.load();
        if (r == SCR_REQ_ABORT || (pause && r == SCR_REQ_PAUSE)) return r;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return 0;
        sa.handWake.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(std::max(slice, 1))));
    }
}

void ScrErrorPause(ZQSSSAcb& sa) {
    ScrCountError(sa);
    ScrWait(sa, 1000, false, 1000);
}

void ScrCountError(ZQSSSAcb& sa) {
    sa.errorLines.fetch_add(1);
}

int ScrErrorLines(bool* failRun) {
    ZQSSSAcb& sa = SimSA();
    if (failRun) *failRun = sa.errorsFail.load() != 0;
    return sa.errorLines.load();
}

int ScrEndProgram(ZQSSSAcb& sa, int reason, int exitValue) {
    sa.running.store(0);
    int none = SCR_END_NONE;
    if (gEndReason.compare_exchange_strong(none, reason)) gExitValue.store(exitValue);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------------------------

int ScrDispatch(ZQSSSAcb& sa, const ScrStmt& st) {
    if (st.fields.empty()) return 1;
    int kw = st.kw;
    if (st.tail && ScrIsBlock(kw)) kw = KW_NONE;
    if (kw == KW_NONE) {
        if (!st.word.empty() && st.word.back() == ':') return 1;  // a label
        ScrTrace(true, SimFormat("Unrecognized statement '%s'.", StrCut(st.fields[0], 256).c_str()));
        ScrErrorPause(sa);
        return 1;
    }
    if (sa.runRequest.load() == SCR_REQ_ABORT) return ScrEndProgram(sa, SCR_END_ABORT);
    const KeywordInfo& k = kKeywords[kw];
    if (!sa.running.load()) {
        switch (kw) {
            case KW_PROG:
            case KW_PROGRAM:
            case KW_PAUSE:
                return k.handler(sa, st);
            case KW_FUNC:
            case KW_FUNCTION:
                return -1;
            case KW_END:
                return sa.callDepth > 0 ? 0 : -1;
            default:
                return 0;
        }
    }
    if (k.operand && st.operand.empty()) return 0;
    const int rc = k.handler(sa, st);
    if (rc >= 0) {
        int one = SCR_STATE_ONE;
        sa.stepState.compare_exchange_strong(one, SCR_STATE_PAUSED);
        const int pauseMs = sa.pauseMs.load();
        if (k.comm && !st.tail && pauseMs > 0) ScrWait(sa, pauseMs, false, 1000);
    }
    if (sa.runRequest.load() == SCR_REQ_ABORT) return ScrEndProgram(sa, SCR_END_ABORT);
    return rc < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Loading and the program table
// ---------------------------------------------------------------------------------------------

int ScrLoadText(ZQSSSAcb& sa, std::string_view data) {
    ClearArea(sa);
    sa.text.clear();
    sa.lineTable.clear();
    int cutLine = 0;
    bool cutBytes = false;
    int rc = StoreLines(sa, data, &cutLine, &cutBytes);
    if (rc < 0) return rc;
    gCutLine.store(cutLine);
    if (cutLine > 0) {
        const long lines = long(std::count(data.begin(), data.end(), '\n')) + (data.back() != '\n' ? 1 : 0);
        SimOutput(0,
                  "Scenario [%s] is over the limit of %d %s: it is cut at line %d of its %ld lines (%zu "
                  "bytes); that line and the rest are not loaded",
                  sa.path, cutBytes ? SIM_SCRIPT_TEXT : SIM_SCRIPT_LINES, cutBytes ? "bytes" : "lines",
                  cutLine, lines, data.size());
    }
    LockInit(sa.scriptLock);
    try {
        std::lock_guard<std::mutex> lk(sa.slotMutex);
        sa.rbody.assign(std::size_t(SimBufferSize()), 0);
        sa.rlen = 0;
        sa.rsf = 0;
        sa.rdevid = 0;
        sa.rsysbytes = 0;
        sa.rheader = MessageHeader{};
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    return 0;
}

int ScrLoadCutLine() {
    return gCutLine.load();
}

int ScrLoad() {
    ZQSSSAcb& sa = SimSA();
    if (!sa.path[0]) return -1;
    std::FILE* f = std::fopen(sa.path, "rb");
    if (!f) return E_NOENT;
    std::string data;
    try {
        char buf[65536];
        while (data.size() < kReadLimit) {
            const std::size_t got = std::fread(buf, 1, std::min(sizeof buf, kReadLimit - data.size()), f);
            if (got == 0) break;
            data.append(buf, got);
        }
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return E_NOMEM;
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return E_NOENT;
    return ScrLoadText(sa, data);
}

int ScrReset() {
    ZQSSSAcb& sa = SimSA();
    sa.stepState.store(SCR_STATE_RUN);
    sa.running.store(0);
    sa.runRequest.store(SCR_REQ_ABORT);
    if (sa.atFile) {
        std::fclose(sa.atFile);
        sa.atFile = nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(sa.slotMutex);
        std::vector<std::uint8_t>().swap(sa.rbody);
        sa.rlen = 0;
    }
    LockDelete(sa.scriptLock);
    SimHandOverWake(sa);
    return 0;
}

int ScrUnits(const ZQSSSAcb& sa, std::vector<ScrUnit>& out) {
    out.clear();
    int next = 0, first = 0;
    std::string line, kw, written;
    while (ScrReadLogical(sa, next, line, first)) {
        KeywordAndName(line, kw, written);
        if (IsProg(kw) || IsFunc(kw)) out.push_back(ScrUnit{IsFunc(kw), written, first});
    }
    return int(out.size());
}

int ScrPrograms(int capacity, SimName* names) {
    std::vector<ScrUnit> units;
    ScrUnits(SimSA(), units);
    int n = 0;
    for (const ScrUnit& u : units) {
        if (u.function) continue;
        if (names && n < capacity) {
            names[n] = SimName{};
            StrCopyField(names[n].data(), names[n].size(), u.name);
        }
        ++n;
    }
    return n;
}

void ScrInstall() {
    SimScenarioHooks h;
    h.load = ScrLoad;
    h.reset = ScrReset;
    h.programs = ScrPrograms;
    h.requestAbort = ScrRequestAbort;
    SimSetScenarioHooks(h);
}

void ScrSetInput(ScrInputFn fn) {
    gInput.store(fn);
}

ScrInputFn ScrInput() {
    return gInput.load();
}

void ScrSetLimits(const ScrLimits& limits) {
    gWaitLimit.store(limits.waitMs);
    gExec.store(limits.exec);
}

// ---------------------------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------------------------

int ScrStart(int flags, ZQSSInfo* info, const char* name) {
    ZQSSSAcb& sa = SimSA();
    if (sa.lineCount.load() <= 0) return -1;
    const std::string want = ScrUpper(StrCut(name ? name : "", SIM_NAMESZ - 1));
    int at = 0;
    std::vector<ScrUnit> units;
    ScrUnits(sa, units);
    for (const ScrUnit& u : units) {
        if (!u.function && ScrUpper(u.name) == want) {
            at = u.line;
            break;
        }
    }
    if (at == 0) return SCR_E_NOPROGRAM;

    if (info) sa.info = info;
    StrCopyField(sa.progName, want);
    sa.dx.store(-1);
    sa.running.store(0);
    sa.runRequest.store(SCR_REQ_NONE);
    sa.stepState.store(SCR_STATE_RUN);
    sa.progLine.store(at);
    sa.curLine.store(at);
    sa.nextLine.store(at - 1);
    sa.er.store(0);
    sa.erCopy.store(0);
    sa.errorLines.store(0);
    sa.errorsFail.store(1);
    sa.reserveCount.store(0);
    for (auto& e : sa.reserve) e[0].store(0);
    sa.ifDepth = sa.whileDepth = sa.callDepth = 0;
    if (sa.atFile) {
        std::fclose(sa.atFile);
        sa.atFile = nullptr;
    }
    // A message still held from an earlier run is let go.
    sa.taken.store(0);
    sa.held.store(0, std::memory_order_release);
    SimHandOverWake(sa);
    gEndReason.store(SCR_END_NONE);
    gExitValue.store(0);
    return (flags & SCR_START_STEP) ? 1 : 0;
}

int ScrStep(int flags, ZQSSInfo* info) {
    ZQSSSAcb& sa = SimSA();
    const bool single = (flags & SCR_STEP_SINGLE) != 0;
    sa.stepState.store(single ? SCR_STATE_ONE : SCR_STATE_RUN);
    if (sa.nextLine.load() == sa.progLine.load() - 1) sa.stepState.store(SCR_STATE_RUN);
    for (;;) {
        ScrStmt st;
        const int first = NextStatement(sa, st);
        if (first < 0) return ScrEndProgram(sa, SCR_END_NORMAL);
        if (!ScrHasKeyword(st)) continue;
        sa.curLine.store(first);
        const int rc = ScrDispatch(sa, st);
        if (rc < 0) return SCR_STEP_ENDED;
        if (rc == 0) break;
    }
    const int ran = sa.curLine.load();
    const bool more = ReadAhead(sa, nullptr);
    sa.curLine.store(ran);
    if (!more) return ScrEndProgram(sa, SCR_END_NORMAL);
    const int req = sa.runRequest.load();
    if (!single && (sa.stepState.load() != SCR_STATE_RUN || req == SCR_REQ_PAUSE)) {
        sa.stepState.store(SCR_STATE_ONE);
        int pause = SCR_REQ_PAUSE;
        sa.runRequest.compare_exchange_strong(pause, SCR_REQ_NONE);  // an abort request stays
    }
    if (sa.stepState.load() != SCR_STATE_RUN) return SCR_STEP_PAUSED;
    return sa.traceOn.load() ? SCR_STEP_GO : SCR_STEP_QUIET;
}

int ScrAbort() {
    ZQSSSAcb& sa = SimSA();
    if (sa.running.load()) ScrTrace(true, ScrLinePrefix(sa) + SimFormat("abort program [%s]", sa.progName));
    ScrEndProgram(sa, SCR_END_ABORT);
    return ScrRequestAbort();
}

int ScrRequestAbort() {
    ZQSSSAcb& sa = SimSA();
    sa.runRequest.store(SCR_REQ_ABORT);
    SimHandOverWake(sa);
    return 0;
}

void ScrSignalPause() {
    int none = SCR_REQ_NONE;
    SimSA().runRequest.compare_exchange_strong(none, SCR_REQ_PAUSE);
}

int ScrEndReason(int* exitValue) {
    if (exitValue) *exitValue = gExitValue.load();
    return gEndReason.load();
}

int ScrRunLine() {
    ZQSSSAcb& sa = SimSA();
    ScrStmt st;
    const int first = NextStatement(sa, st);
    if (first < 0) {
        // The end of the text ends the program normally; it still counts as running, so that the
        // runner shows that it stopped it.
        int none = SCR_END_NONE;
        if (gEndReason.compare_exchange_strong(none, SCR_END_NORMAL)) gExitValue.store(0);
        return -1;
    }
    sa.curLine.store(first);
    return ScrDispatch(sa, st);
}

int ScrSkipToStatement(std::vector<int>* skipped) {
    ZQSSSAcb& sa = SimSA();
    if (!ReadAhead(sa, skipped)) return -1;
    return sa.nextLine.load() + 1;
}

std::string ScrLineText(int line) {
    return std::string(Physical(SimSA(), line - 1));
}

int ScrExecText(std::string_view text) {
    ZQSSSAcb& sa = SimSA();
    std::string line(StrCut(text, std::size_t(SCR_LINE_MAX)));
    CutComment(line);
    TrimEnd(line);
    ScrStmt st;
    ScrParse(line, st);
    return ScrDispatch(sa, st);
}
