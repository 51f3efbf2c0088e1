// ZQSAppSScr control flow: conditions, IF/ELSEIF/ELSE/ENDIF, WHILE/ENDWHILE/BREAK/CONTINUE, labels and
// GOTO, CALL/FUNC/RETURN, END and EXIT. There is no syntax tree: every statement moves the next-line
// position, and blocks are matched by scanning the stored lines forward.
//
// Stacks (in the scenario area, SIM_STACK entries each, with a depth): IF holds the branch-taken flag
// of each open block IF; WHILE the line number of each open WHILE; CALL the position after the CALL
// statement (the index of the next stored line, so that a CALL in a one-line IF or on a continued line
// returns after its whole logical line) and the FUNC line of each active function.
//
// Decisions where the language leaves a choice: a CALL beyond the nesting limit does not enter the
// function (the run goes on after the CALL, as for a missing function); ENDWHILE, BREAK and CONTINUE
// without an open WHILE do nothing; a depth corrected by a forward GOTO or a BREAK stays within 0 and
// SIM_STACK, and a WHILE entry that records no line sends ENDWHILE nowhere. No stack is read below
// depth 0 or written beyond its size.
//
// Threads: the engine's thread only. Errors: the texts below, shown whatever the verbose setting;
// a missing block end or label ends the program (SCR_END_ERROR).
#include <algorithm>
#include <cstdlib>

#include "ZQSAppSScrIn.h"
#include "ZQWString.h"

namespace {

// The fields of the operand text.
std::vector<std::string> Operands(const ScrStmt& st) {
    return ScrFields(st.operand);
}

bool IsWord(const std::string& field, const char* upper) {
    return ScrUpper(field) == upper;
}

// A block IF: IF cond THEN with THEN as its last field.
bool IsBlockIf(const ScrStmt& st) {
    if (st.kw != KW_IF) return false;
    const std::vector<std::string> f = Operands(st);
    return f.size() >= 2 && IsWord(f.back(), "THEN");
}

bool EndsUnit(int kw) {
    return kw == KW_END || kw == KW_PROG || kw == KW_PROGRAM || kw == KW_FUNC || kw == KW_FUNCTION;
}

std::string Prefix(int line) {
    return SimFormat("%4d: ", line);
}

int ClampDepth(int d) {
    return std::clamp(d, 0, SIM_STACK);
}

// The program ends for a missing block end or label.
int Terminated(ZQSSSAcb& sa, const std::string& text) {
    ScrTrace(true, text);
    return ScrEndProgram(sa, SCR_END_ERROR);
}

std::string Word(const ScrStmt& st) {
    return st.fields.empty() ? std::string() : StrCut(st.fields[0], 64);
}

enum SkipMode { kBranch, kToEnd, kExceeded };

// Skips forward over the IF block whose IF (or taken branch) ran last.
int SkipIf(ZQSSSAcb& sa, SkipMode mode) {
    int next = sa.nextLine.load(), nested = 0, start = 0, first = 0;
    for (ScrStmt st;;) {
        if (!ScrScan(sa, next, start, st, first))
            return Terminated(sa, "Not found 'ENDIF'. Terminated by 'EOF'");
        if (IsBlockIf(st)) {
            ++nested;
        } else if (st.kw == KW_ENDIF) {
            if (nested > 0) {
                --nested;
                continue;
            }
            ScrTrace(false, Prefix(first) + "endif");
            if (mode != kExceeded && sa.ifDepth > 0) --sa.ifDepth;
            sa.nextLine.store(next);
            return 0;
        } else if ((st.kw == KW_ELSEIF || st.kw == KW_ELSE) && nested == 0 && mode != kExceeded) {
            if (mode == kBranch) {
                sa.nextLine.store(start);  // the ELSEIF or ELSE runs next
                return 0;
            }
            ScrTrace(false,
                     Prefix(first) + (st.kw == KW_ELSE ? std::string("else") : "elseif " + st.operand));
        } else if (EndsUnit(st.kw)) {
            sa.nextLine.store(start);
            return Terminated(sa, "Not found 'ENDIF'. Terminated by '" + Word(st) + "'");
        }
    }
}

// Skips forward to the ENDWHILE that matches the loop and continues after it. For BREAK and CONTINUE
// the block IFs and ENDIFs passed correct the IF depth.
int SkipLoop(ZQSSSAcb& sa, bool correctIf) {
    int next = sa.nextLine.load(), nested = 0, ifBalance = 0, start = 0, first = 0;
    for (ScrStmt st;;) {
        if (!ScrScan(sa, next, start, st, first))
            return Terminated(sa, "Not found 'ENDWHILE'. Terminated by 'EOF'");
        if (st.kw == KW_WHILE) {
            ++nested;
        } else if (st.kw == KW_ENDWHILE) {
            if (nested > 0) {
                --nested;
                continue;
            }
            sa.nextLine.store(next);
            if (correctIf) sa.ifDepth = ClampDepth(sa.ifDepth + ifBalance);
            return 0;
        } else if (IsBlockIf(st)) {
            ++ifBalance;
        } else if (st.kw == KW_ENDIF) {
            --ifBalance;
        } else if (EndsUnit(st.kw)) {
            sa.nextLine.store(start);
            return Terminated(sa, "Not found 'ENDWHILE'. Terminated by '" + Word(st) + "'");
        }
    }
}

// Runs the rest of an IF line (fields from `from`) as one statement.
int RunTail(ZQSSSAcb& sa, const std::vector<std::string>& f, std::size_t from) {
    ScrStmt tail;
    ScrParseFields(f, from, true, tail);
    return ScrDispatch(sa, tail) < 0 ? -1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conditions
// ---------------------------------------------------------------------------------------------

bool ScrCondition(std::string_view cond) {
    const ZQSSSAcb& sa = SimSA();
    const std::string whole = ScrUpper(ScrSubstitute(cond));
    if (whole == "TRUE") return true;
    if (whole == "FALSE") return false;

    static const char* const kOps[] = {"==", "!=", "<=", "<", ">=", ">"};
    std::size_t at = std::string_view::npos;
    std::string_view op;
    bool quoted = false;
    for (std::size_t i = 0; i < cond.size() && at == std::string_view::npos; ++i) {
        const char c = cond[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted || i < 1 || i + 2 > cond.size()) continue;
        if (c == '%' && i == 1) continue;
        const char prev = cond[i - 1];
        if ((c == '+' || c == '-') && prev == 'e') continue;
        if (prev == 'E') continue;
        for (const char* o : kOps) {
            const std::string_view ov = o;
            if (cond.compare(i, ov.size(), ov) == 0) {
                at = i;
                op = ov;
                break;
            }
        }
    }
    if (at == std::string_view::npos) {
        const std::string t(cond);
        return std::strtoll(t.c_str(), nullptr, 10) != 0;
    }

    // The operands; a three-character numeric system variable becomes its decimal value, !CD and !MN
    // their text.
    enum Type { kNone, kString, kInteger, kReal };
    struct Side {
        std::string text;
        bool replaced = false;
        Type type = kNone;
    };
    auto side = [&](std::string_view raw) {
        Side s;
        std::string_view body = raw;
        int sign = 1;
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
            sign = body[0] == '-' ? -1 : 1;
            body.remove_prefix(1);
        }
        std::int64_t v = 0;
        const std::string name = ScrUpper(body);
        if (body.size() == 3 && ScrSystemNumber(sa, name, v)) {
            s.text =
                SimFormat("%lld", static_cast<long long>(sign < 0 ? std::int64_t(0 - std::uint64_t(v)) : v));
            s.replaced = true;
            s.type = kInteger;
        } else if (body.size() == 3 && (name == "!CD" || name == "!MN")) {
            ScrSystemText(sa, name, s.text);
            s.replaced = true;
            s.type = kString;
        } else {
            s.text = std::string(raw);
            const char c = body.empty() ? '\0' : body[0];
            s.type = c == '$' ? kString : c == '%' ? kInteger : c == '&' ? kReal : kNone;
        }
        return s;
    };
    const Side l = side(cond.substr(0, at));
    const Side r = side(cond.substr(at + op.size()));
    int cmp = 0;
    switch (l.type) {
        case kString: {
            const std::string a = l.replaced ? l.text : ScrStrValue(l.text);
            const std::string b = r.replaced ? r.text : ScrStrValue(r.text);
            cmp = a.compare(b);
            break;
        }
        case kInteger: {
            const std::int64_t a = ScrIntValue(l.text), b = ScrIntValue(r.text);
            cmp = a < b ? -1 : a > b ? 1 : 0;
            break;
        }
        case kReal: {
            const double a = ScrRealValue(l.text), b = ScrRealValue(r.text);
            if (!(a == a) || !(b == b)) return op == "!=";  // NaN: only "!=" holds
            cmp = a < b ? -1 : a > b ? 1 : 0;
            break;
        }
        default:
            return false;
    }
    if (op == "==") return cmp == 0;
    if (op == "!=") return cmp != 0;
    if (op == "<=") return cmp <= 0;
    if (op == "<") return cmp < 0;
    if (op == ">=") return cmp >= 0;
    return cmp > 0;
}

// ---------------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------------

int ScrStmtIf(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "if     " + st.operand);
    const std::vector<std::string> f = Operands(st);
    if (f.size() < 2) return 0;
    if (IsBlockIf(st)) {
        if (sa.ifDepth >= SIM_STACK) {
            ScrTrace(true, SimFormat("Exceed IF nesting level (%d).", SIM_STACK));
            ScrErrorPause(sa);
            return SkipIf(sa, kExceeded);
        }
        const bool truth = ScrCondition(f[0]);
        sa.ifStack[sa.ifDepth++] = truth ? 1 : 0;
        return truth ? 0 : SkipIf(sa, kBranch);
    }
    if (!ScrCondition(f[0])) return 0;
    if (IsWord(f[1], "THEN")) return f.size() > 2 ? RunTail(sa, f, 2) : 0;
    return RunTail(sa, f, 1);
}

int ScrStmtElseIf(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "elseif " + st.operand);
    if (sa.ifDepth <= 0) return 0;
    int& top = sa.ifStack[sa.ifDepth - 1];
    if (top == 1) return SkipIf(sa, kToEnd);
    const std::vector<std::string> f = Operands(st);
    if (f.size() < 2 || !IsWord(f[1], "THEN")) return 0;
    if (ScrCondition(f[0])) {
        top = 1;
        return 0;
    }
    return SkipIf(sa, kBranch);
}

int ScrStmtElse(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "else");
    if (sa.ifDepth <= 0) return 0;
    int& top = sa.ifStack[sa.ifDepth - 1];
    if (top == 1) return SkipIf(sa, kToEnd);
    top = 1;
    return 0;
}

int ScrStmtEndIf(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "endif");
    if (sa.ifDepth > 0) --sa.ifDepth;
    return 0;
}

int ScrStmtWhile(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "while  " + st.operand);
    const std::vector<std::string> f = Operands(st);
    const bool truth = f.size() >= 2 && IsWord(f[1], "DO") && ScrCondition(f[0]);
    if (!truth) return SkipLoop(sa, false);
    if (sa.whileDepth >= SIM_STACK) {
        ScrTrace(true, SimFormat("Exceed WHILE nesting level (%d).", SIM_STACK));
        ScrErrorPause(sa);
        return SkipLoop(sa, false);
    }
    sa.whileStack[sa.whileDepth++] = sa.curLine.load();
    return 0;
}

int ScrStmtEndWhile(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "endwhile");
    if (sa.whileDepth <= 0) return 0;
    const int line = sa.whileStack[--sa.whileDepth];
    if (line > 0) sa.nextLine.store(line - 1);
    return 0;
}

int ScrStmtBreak(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "break");
    if (sa.whileDepth <= 0) return 0;
    if (SkipLoop(sa, true) < 0) return -1;
    --sa.whileDepth;
    return 0;
}

int ScrStmtContinue(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "continue");
    if (sa.whileDepth <= 0) return 0;
    if (SkipLoop(sa, true) < 0) return -1;
    const int line = sa.whileStack[--sa.whileDepth];
    if (line > 0) sa.nextLine.store(line - 1);
    return 0;
}

int ScrStmtGoto(ZQSSSAcb& sa, const ScrStmt& st) {
    const std::vector<std::string> f = Operands(st);
    std::string label = ScrUpper(f.empty() ? std::string() : StrCut(f[0], 256));
    if (label.empty() || label.back() != ':') label.push_back(':');
    const int at = sa.curLine.load();
    const int from = sa.callDepth > 0 ? sa.callFunc[sa.callDepth - 1] : sa.progLine.load();
    int next = std::max(from, 0), ifBalance = 0, whileBalance = 0;
    for (;;) {
        ScrStmt s;
        int first = 0;
        if (!ScrReadStmt(sa, next, s, first)) {
            ScrTrace(true, "Not found label '" + label + "'. Terminated by 'EOF'");
            ScrErrorPause(sa);
            return ScrEndProgram(sa, SCR_END_ERROR);
        }
        if (!s.word.empty() && s.word == label) {
            ScrTrace(false, ScrLinePrefix(sa) + "goto   " + label);
            sa.nextLine.store(next);  // the rest of the label line is not executed
            if (first > at) {
                sa.ifDepth = ClampDepth(sa.ifDepth + ifBalance);
                sa.whileDepth = ClampDepth(sa.whileDepth + whileBalance);
            }
            return 0;
        }
        if (s.kw == KW_END) {
            ScrTrace(true, ScrLinePrefix(sa) + "goto   " + label + " .. not found");
            ScrErrorPause(sa);
            return 0;
        }
        if (EndsUnit(s.kw)) {
            ScrTrace(true, "Not found label '" + label + "'. Terminated by '" + Word(s) + "'");
            ScrErrorPause(sa);
            return ScrEndProgram(sa, SCR_END_ERROR);
        }
        if (first > at) {
            if (IsBlockIf(s)) ++ifBalance;
            if (s.kw == KW_ENDIF) --ifBalance;
            if (s.kw == KW_WHILE) ++whileBalance;
            if (s.kw == KW_ENDWHILE) --whileBalance;
        }
    }
}

int ScrStmtCall(ZQSSSAcb& sa, const ScrStmt& st) {
    const std::vector<std::string> f = Operands(st);
    const std::string name = ScrUpper(f.empty() ? std::string() : StrCut(f[0], SIM_NAMESZ - 1));
    int next = 0, funcLine = 0, first = 0;
    for (ScrStmt s; ScrReadStmt(sa, next, s, first);) {
        if (s.kw != KW_FUNC && s.kw != KW_FUNCTION) continue;
        const std::vector<std::string> g = Operands(s);
        if (!g.empty() && ScrUpper(StrCut(g[0], SIM_NAMESZ - 1)) == name) {
            funcLine = first;
            break;
        }
    }
    if (funcLine == 0) {
        ScrTrace(true, ScrLinePrefix(sa) + "call   " + name + " .. not found");
        ScrErrorPause(sa);
        return 0;
    }
    ScrTrace(false, ScrLinePrefix(sa) + "call  " + name);
    if (sa.callDepth >= SIM_STACK) {
        ScrTrace(true, SimFormat("Exceed CALL nesting level (%d).", SIM_STACK));
        ScrErrorPause(sa);
        return 0;
    }
    sa.callReturn[sa.callDepth] = sa.nextLine.load();
    sa.callFunc[sa.callDepth] = funcLine;
    ++sa.callDepth;
    sa.nextLine.store(funcLine - 1);
    return 0;
}

int ScrStmtFunc(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "function  " + st.operand);
    return 0;
}

int ScrStmtReturn(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "return");
    if (sa.callDepth <= 0) return 0;
    sa.nextLine.store(sa.callReturn[--sa.callDepth]);
    return 0;
}

int ScrStmtEnd(ZQSSSAcb& sa, const ScrStmt& st) {
    if (sa.callDepth > 0) {
        ScrTrace(false, ScrLinePrefix(sa) + "end   function");
        sa.nextLine.store(sa.callReturn[--sa.callDepth]);
        return 0;
    }
    ScrTrace(true, ScrLinePrefix(sa) + SimFormat("end   program [%s]", sa.progName));
    return ScrEndProgram(sa, SCR_END_NORMAL);
}

int ScrStmtExit(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(true, ScrLinePrefix(sa) + SimFormat("exit  program [%s]", sa.progName));
    const std::vector<std::string> f = Operands(st);
    const std::int64_t value = f.empty() ? 0 : ScrIntValue(ScrSubstitute(f[0]));
    return ScrEndProgram(sa, value != 0 ? SCR_END_FAIL : SCR_END_NORMAL,
                         int(std::clamp<std::int64_t>(value, -255, 255)));
}
