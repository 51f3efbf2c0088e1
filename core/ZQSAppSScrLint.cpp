// ZQSAppSScr offline check: what a run of a loaded scenario would trip over, found without running it.
//
//   - words that are no statement (the console's runner reports them, a one-line IF too), and block
//     statements as the tail of a one-line IF;
//   - block IFs and WHILEs that are not closed before the END, PROG or FUNC line (or the end of the
//     text) at which a skipped branch or loop would stop and end the program;
//   - GOTO to a label that the run's search (from the PROG or FUNC line of its unit up to the first
//     END, PROG or FUNC line) does not find; CALL of a function no FUNC line names;
//   - variable references with an index outside 0-99: in SET, conditions and RECV assignments any
//     digit run, elsewhere the bracket form (text substitution takes at most two digits);
//   - with definitions (ScrLintDefinitions): SEND names and item=value items, RECV codes and
//     var=item items, RESV/CANCEL/RELS codes that the definitions do not have.
//
// The check walks the loaded text with the engine's own lexical rules (ScrReadStmt), so
// it sees the lines exactly as a run does. Pure: it reads the area it is given and nothing else; the
// caller owns the area. Notes come in line order.
#include <algorithm>
#include <map>
#include <set>

#include "ZQSAppSScrIn.h"
#include "ZQSMDMssg.h"
#include "ZQWString.h"

namespace {

struct Line {
    int first = 0;  // line number
    ScrStmt st;
};

bool IsBlockIf(const ScrStmt& st) {
    if (st.kw != KW_IF) return false;
    const std::vector<std::string> f = ScrFields(st.operand);
    return f.size() >= 2 && ScrUpper(f.back()) == "THEN";
}

bool IsUnitStart(int kw) {
    return kw == KW_PROG || kw == KW_PROGRAM || kw == KW_FUNC || kw == KW_FUNCTION;
}

std::string Quoted(const std::string& w) {
    return "'" + StrCut(w, 64) + "'";
}

// References with an index outside 0-99 in one text.
void CheckRefs(const ZQSSSAcb& sa, const std::string& text, bool allDigits, int line,
               std::vector<ScrLintNote>& notes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '$' && c != '%' && c != '&') continue;
        if (i + 1 < text.size() && text[i + 1] == c) {  // a doubled prefix is literal text
            ++i;
            continue;
        }
        ScrRef ref;
        const std::size_t n = ScrParseRef(sa, text, i, !allDigits, ref);
        if (n == 0) continue;
        if (ref.index < 0)
            notes.push_back({line, "variable reference " + Quoted(text.substr(i, n)) + " is outside 0-99"});
        i += n - 1;
    }
}

// References of one statement: where the value rules read them (SET targets and numeric values,
// conditions, RECV targets) any digit run counts; in text that is substituted, the bracket form only.
void CheckStatementRefs(const ZQSSSAcb& sa, const ScrStmt& st, int line, std::vector<ScrLintNote>& notes) {
    const std::vector<std::string> f = ScrFields(st.operand);
    switch (st.kw) {
        case KW_SET:
            for (const std::string& field : f) {
                const std::size_t eq = field.find('=');
                if (eq == std::string::npos) continue;
                const std::string target = field.substr(0, eq);
                CheckRefs(sa, target, true, line, notes);
                CheckRefs(sa, field.substr(eq + 1), !target.empty() && target[0] != '$', line, notes);
            }
            return;
        case KW_IF:
        case KW_ELSEIF:
        case KW_WHILE:
            if (!f.empty()) CheckRefs(sa, f[0], true, line, notes);
            return;
        case KW_RECV:
        case KW_RECEIVE:
            for (std::size_t k = 1; k < f.size(); ++k) {
                const std::size_t eq = f[k].find('=');
                CheckRefs(sa, f[k].substr(0, eq), true, line, notes);
            }
            return;
        default:
            CheckRefs(sa, st.operand, false, line, notes);
            return;
    }
}

// The statement a one-line IF runs, when there is one.
bool IfTail(const ScrStmt& st, ScrStmt& tail) {
    if (st.kw != KW_IF || IsBlockIf(st)) return false;
    const std::vector<std::string> f = ScrFields(st.operand);
    if (f.size() < 2) return false;
    std::size_t from = 1;
    if (ScrUpper(f[1]) == "THEN") {
        if (f.size() < 3) return false;
        from = 2;
    }
    ScrParseFields(f, from, true, tail);
    return true;
}

// A field that holds a variable: its value is known only when the program runs.
bool Variable(const std::string& field) {
    return field.find_first_of("$%&!") != std::string::npos;
}

// "S<stream>F<function>" at the start of a name (S2F41, S2F42:REJECT, S1F1_X): the code, or -1.
int CodeOf(const std::string& name) {
    std::size_t i = 1;
    long s = 0, f = 0;
    if (name.size() < 4 || (name[0] != 'S' && name[0] != 's')) return -1;
    const std::size_t s0 = i;
    while (i < name.size() && i - s0 < 4 && name[i] >= '0' && name[i] <= '9') s = s * 10 + (name[i++] - '0');
    if (i == s0 || i >= name.size() || (name[i] != 'F' && name[i] != 'f')) return -1;
    const std::size_t f0 = ++i;
    while (i < name.size() && i - f0 < 4 && name[i] >= '0' && name[i] <= '9') f = f * 10 + (name[i++] - '0');
    if (i == f0 || s > 127 || f > 255) return -1;
    return int(s << 8 | f);
}

// The messages of the definitions with code `sf` (or, when `name` is given, with that name).
std::vector<int> Messages(const MDTable& md, int sf, const std::string& name) {
    std::vector<int> out;
    for (int m = 0; m < md.nmssg && std::size_t(m) < md.mssgs.size(); ++m) {
        const MDMssgDef& d = md.mssgs[std::size_t(m)];
        if (!name.empty() ? name == d.name : (d.sf & MSSG_SF_MASK) == sf) out.push_back(m);
    }
    return out;
}

// True when one of the messages has an item named `item` (upper case; an element number ":n" of a
// list of variable length is no part of the name).
bool HasItem(const MDTable& md, const std::vector<int>& msgs, std::string item) {
    if (const std::size_t colon = item.find(':'); colon != std::string::npos) item.resize(colon);
    for (int m : msgs) {
        const MDMssgDef& d = md.mssgs[std::size_t(m)];
        for (int i = d.first; i < d.first + d.nitem; ++i) {
            if (i < 0 || std::size_t(i) >= md.mitems.size()) break;
            const int def = md.mitems[std::size_t(i)].def;
            if (def >= 0 && std::size_t(def) < md.items.size() && item == md.items[std::size_t(def)].name)
                return true;
        }
    }
    return false;
}

// One communication statement against the definitions.
void CheckAgainst(const MDTable& md, const ScrStmt& st, int line, std::vector<ScrLintNote>& notes) {
    const std::vector<std::string> f = ScrFields(st.operand);
    if (f.empty() || Variable(f[0])) return;
    const std::string word = ScrUpper(StrCut(st.word, 16));
    switch (st.kw) {
        case KW_SEND: {
            const std::string name = ScrUpper(StrCut(f[0], SIM_NAMESZ - 1));
            const int code = CodeOf(name);
            if (code >= 0 && (MssgSFStream(code) == 9 || MssgSFFunction(code) == 0)) return;  // S9Fx, SxF0
            const std::vector<int> msgs = Messages(md, 0, name);
            if (msgs.empty()) {
                notes.push_back(
                    {line, "SEND " + Quoted(name) + ": the definitions have no message of this name"});
                return;
            }
            for (std::size_t k = 1; k < f.size(); ++k) {
                const std::size_t eq = f[k].find('=');
                if (eq == std::string::npos || f[k][0] == '@' || f[k][0] == '"') continue;
                std::string item = ScrUpper(f[k].substr(0, std::min(eq, f[k].find(';'))));
                if (item.empty() || Variable(item)) continue;
                if (!HasItem(md, msgs, item))
                    notes.push_back(
                        {line, "SEND " + Quoted(name) + ": the message has no item " + Quoted(item)});
            }
            return;
        }
        case KW_RECV:
        case KW_RECEIVE: {
            const int code = CodeOf(f[0]);
            if (code < 0 || MssgSFStream(code) == 0 || MssgSFFunction(code) == 0) return;
            const std::vector<int> msgs = Messages(md, code, "");
            if (msgs.empty()) {
                notes.push_back({line, word + " " + Quoted(ScrUpper(f[0])) +
                                           ": the definitions have no message of this code"});
                return;
            }
            for (std::size_t k = 1; k < f.size(); ++k) {
                const std::size_t eq = f[k].find('=');
                if (eq == std::string::npos) continue;
                std::string item = ScrUpper(f[k].substr(eq + 1));
                item = item.substr(0, item.find(';'));
                if (item.empty() || Variable(item)) continue;
                if (!HasItem(md, msgs, item))
                    notes.push_back({line, word + " " + Quoted(ScrUpper(f[0])) +
                                               ": no message of this code has an item " + Quoted(item)});
            }
            return;
        }
        case KW_RESV:
        case KW_RESERVE:
        case KW_CANCEL:
        case KW_RELS:
        case KW_RELEASE:
            for (const std::string& field : f) {
                const int code = CodeOf(field);
                if (code < 0 || Variable(field) || MssgSFStream(code) == 0 || MssgSFFunction(code) == 0)
                    continue;
                if (Messages(md, code, "").empty())
                    notes.push_back({line, word + " " + Quoted(ScrUpper(field)) +
                                               ": the definitions have no message of this code"});
            }
            return;
        default:
            return;
    }
}

}  // namespace

int ScrLintDefinitions(const ZQSSSAcb& sa, const MDTable& md, std::vector<ScrLintNote>& notes) {
    const std::size_t before = notes.size();
    int next = 0, first = 0;
    for (ScrStmt st; ScrReadStmt(sa, next, st, first);) {
        if (st.fields.empty()) continue;
        ScrStmt tail;
        CheckAgainst(md, IfTail(st, tail) ? tail : st, first, notes);
    }
    return int(notes.size() - before);
}

int ScrLint(const ZQSSSAcb& sa, std::vector<ScrLintNote>& notes) {
    notes.clear();
    std::vector<Line> lines;
    {
        int next = 0;
        for (Line l; ScrReadStmt(sa, next, l.st, l.first);) lines.push_back(std::move(l));
    }
    std::set<std::string> functions;
    for (const Line& l : lines) {
        if (l.st.kw != KW_FUNC && l.st.kw != KW_FUNCTION) continue;
        const std::vector<std::string> f = ScrFields(l.st.operand);
        if (!f.empty()) functions.insert(ScrUpper(StrCut(f[0], SIM_NAMESZ - 1)));
    }

    // Open blocks of the unit being read: keyword and line.
    std::vector<std::pair<int, int>> open;
    auto closeUnit = [&](const std::string& by, int line) {
        for (const auto& [kw, at] : open)
            notes.push_back({at, std::string(kw == KW_IF ? "IF" : "WHILE") + " block is not closed before " +
                                     by + (line > 0 ? " at line " + std::to_string(line) : std::string())});
        open.clear();
    };

    int unitStart = -1;  // index into lines of the unit's PROG or FUNC line
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        const ScrStmt& st = l.st;
        if (st.fields.empty()) continue;

        // Words that are no statement.
        if (st.kw == KW_NONE) {
            if (st.word.empty() || st.word.back() != ':')
                notes.push_back({l.first, "unknown statement " + Quoted(st.fields[0])});
            continue;
        }
        ScrStmt tail;
        if (IfTail(st, tail)) {
            if (tail.kw == KW_NONE && (tail.word.empty() || tail.word.back() != ':'))
                notes.push_back({l.first, "unknown statement " + Quoted(tail.fields[0]) + " after IF"});
            else if (ScrIsBlock(tail.kw))
                notes.push_back(
                    {l.first, "block statement " + Quoted(tail.word) + " cannot follow a one-line IF"});
        }
        const ScrStmt& run = tail.fields.empty() ? st : tail;

        // References.
        CheckStatementRefs(sa, st, l.first, notes);
        if (&run != &st && run.kw != KW_NONE) CheckStatementRefs(sa, run, l.first, notes);

        // Blocks.
        if (IsUnitStart(st.kw) || st.kw == KW_END) {
            if (!open.empty()) closeUnit(st.word, l.first);
            if (IsUnitStart(st.kw)) unitStart = int(i);
        } else if (IsBlockIf(st) || st.kw == KW_WHILE) {
            open.emplace_back(st.kw, l.first);
        } else if (st.kw == KW_ENDIF || st.kw == KW_ENDWHILE) {
            const int want = st.kw == KW_ENDIF ? KW_IF : KW_WHILE;
            for (auto it = open.rbegin(); it != open.rend(); ++it) {
                if (it->first == want) {
                    open.erase(std::next(it).base(), open.end());
                    break;
                }
            }
        }

        // GOTO: the run's search from the unit's start.
        if (run.kw == KW_GOTO) {
            const std::vector<std::string> f = ScrFields(run.operand);
            std::string label = ScrUpper(f.empty() ? std::string() : StrCut(f[0], 256));
            if (label.empty() || label.back() != ':') label.push_back(':');
            bool found = false;
            for (std::size_t k = unitStart < 0 ? 0 : std::size_t(unitStart) + 1; k < lines.size(); ++k) {
                const ScrStmt& s = lines[k].st;
                if (!s.word.empty() && s.word == label) {
                    found = true;
                    break;
                }
                if (s.kw == KW_END || IsUnitStart(s.kw)) break;
            }
            if (!found && !f.empty()) notes.push_back({l.first, "GOTO to a missing label " + Quoted(label)});
        }
        if (run.kw == KW_CALL) {
            const std::vector<std::string> f = ScrFields(run.operand);
            const std::string name = ScrUpper(f.empty() ? std::string() : StrCut(f[0], SIM_NAMESZ - 1));
            if (!name.empty() && !functions.count(name))
                notes.push_back({l.first, "CALL of a missing function " + Quoted(name)});
        }
    }
    if (!open.empty()) closeUnit("the end of the file", 0);
    std::stable_sort(notes.begin(), notes.end(),
                     [](const ScrLintNote& a, const ScrLintNote& b) { return a.line < b.line; });
    return int(notes.size());
}
