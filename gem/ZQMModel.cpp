// ZQMModel: the GEM model file loader. See ZQMModel.h for the format.
#include "ZQMModel.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "ZQSMssg.h"
#include "ZQWIni.h"
#include "ZQWResult.h"
#include "ZQWString.h"

namespace {

// One field of a line: its text (quotes dropped) and whether any part was quoted.
struct Field {
    // Unquoted field text as written; quoted parts have their quotes removed and their blanks
    // kept.
    std::string text;
    // Set when any part of the field was quoted; Id uses it to keep a quoted "12" as a text id.
    bool quoted = false;
};

// Splits a line into blank-separated fields; double quotes group blanks, `#` and `//` outside
// quotes start a comment. False when a quote is left open.
bool SplitLine(std::string_view line, std::vector<Field>& out) {
    // Quotes may join part of a word, so a"b c"d gives one field "ab cd"; "" gives an empty quoted
    // field. # and // inside quotes are kept as text.
    out.clear();
    bool inQuote = false, have = false;
    Field cur;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inQuote) {
            if (c == '"')
                inQuote = false;
            else
                cur.text.push_back(c);
            continue;
        }
        if (c == '"') {
            inQuote = true;
            cur.quoted = have = true;
            continue;
        }
        if (c == '#' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/')) break;
        // A carriage return counts as a blank, so lines ending in CRLF split the same way as LF
        // lines.
        if (c == ' ' || c == '\t' || c == '\r') {
            if (have) out.push_back(std::move(cur));
            cur = Field{};
            have = false;
            continue;
        }
        cur.text.push_back(c);
        have = true;
    }
    if (have) out.push_back(std::move(cur));
    return !inQuote;
}

std::string Upper(std::string_view s) {
    std::string u(s);
    StrUpper(u);
    return u;
}

// Accepts only whole integers: an optional sign, then decimal digits or 0x followed by hex digits.
// "-", "0x" and "1.5" are not numbers.
bool IsNumber(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        if (i >= s.size()) return false;
        return std::all_of(s.begin() + std::ptrdiff_t(i), s.end(),
                           [](char c) { return std::isxdigit(std::uint8_t(c)); });
    }
    if (i >= s.size()) return false;
    return std::all_of(s.begin() + std::ptrdiff_t(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key=value options after the positional fields.
struct Options {
    std::vector<std::pair<std::string, std::string>> kv;  // key upper-cased
    // Returns the first option with this key; a key given twice is therefore seen only in its
    // first value by Get, while Model's loop over kv lets the last one win.
    const std::string* Get(std::string_view key) const {
        for (const auto& p : kv)
            if (p.first == key) return &p.second;
        return nullptr;
    }
};

// Reads a model file one line at a time into m, adding a note for each problem instead of
// stopping. References by name are collected during reading and bound in Resolve, so a declaration
// may name things declared later in the file.
struct Loader {
    GemModel& m;
    std::vector<GemNote>& notes;
    // 1-based number of the line being read, advanced by GemModelLoadText before each Line call.
    int line = 0;
    // References resolved after the whole file is read.
    struct EventRefs {
        int event;
        int line;
        std::vector<std::string> dvs;
    };
    struct AlarmRefs {
        int alarm;
        int line;
        std::string set, clear;
    };
    struct ReportRefs {
        int report;
        int line;
        std::vector<std::string> vars, events;
    };
    std::vector<EventRefs> eventRefs;
    std::vector<AlarmRefs> alarmRefs;
    std::vector<ReportRefs> reportRefs;

    // Without an explicit line the note takes the current line; Resolve passes each declaration's
    // own line, since by then line is the last line of the file.
    void Note(const std::string& reason, int at = -1) {
        notes.push_back({m.path, at < 0 ? line : at, reason});
    }

    bool Id(const Field& f, GemItem& out, const char* what) {
        if (f.text.empty()) {
            Note(std::string("empty ") + what + " id");
            return false;
        }
        // Only an unquoted numeric field is read in the model's id format; any other field becomes
        // a text id. A number outside idForm's range is refused, for example 300 with U1.
        if (!f.quoted && IsNumber(f.text)) {
            std::string why;
            if (!GemItemFromText(m.idForm, f.text, out, why)) {
                Note(std::string(what) + " id " + f.text + ": " + why);
                return false;
            }
            return true;
        }
        out = GemText(f.text);
        return true;
    }

    // Positional fields (count `pos`), then key=value options from `keys`.
    bool Split(const std::vector<Field>& f, std::size_t pos, std::initializer_list<const char*> keys,
               Options& o, const char* kind) {
        // f[0] is the keyword, so pos positional fields need pos+1 fields; kWhat describes what is
        // missing, capped at three positionals.
        if (f.size() < pos + 1) {
            static const char* const kWhat[] = {"", "an id", "an id and a name",
                                                "an id, a name and a format"};
            Note(std::string(kind) + " needs " + kWhat[std::min<std::size_t>(pos, 3)]);
            return false;
        }
        for (std::size_t i = pos + 1; i < f.size(); ++i) {
            const std::size_t eq = f[i].text.find('=');
            // Bad or unknown options are noted and skipped, and Split still succeeds; only missing
            // positionals fail the declaration. Keys are upper-cased, values keep their case, and
            // "unit=" gives an empty value.
            if (eq == std::string::npos || eq == 0) {
                Note("'" + f[i].text + "' is no key=value option of " + kind);
                continue;
            }
            const std::string key = Upper(f[i].text.substr(0, eq));
            if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) ==
                keys.end()) {
                Note("unknown key '" + key + "' for " + kind);
                continue;
            }
            o.kv.emplace_back(key, f[i].text.substr(eq + 1));
        }
        return true;
    }

    // The caller works out taken. The Named lookups also match ids written as text, so callers
    // pass false for a numeric-looking name, whose match could be an id rather than a name.
    bool UniqueName(const std::string& name, bool taken, const char* kind) {
        if (name.empty()) {
            Note(std::string(kind) + " without a name");
            return false;
        }
        if (taken) {
            Note(std::string("duplicate ") + kind + " name '" + name + "'");
            return false;
        }
        return true;
    }

    void Model(const std::vector<Field>& f) {
        Options o;
        // MODEL has no positional fields; the result of Split is not needed because every option
        // it keeps is handled below.
        Split(f, 0, {"MDLN", "SOFTREV", "CONTROL", "ONLINE", "COMMUNICATION", "IDFORMAT", "HOSTSTART"}, o,
              "MODEL");
        for (const auto& [key, value] : o.kv) {
            const std::string v = Upper(value);
            if (key == "MDLN") {
                // MDLN and SOFTREV keep their case and are cut to 20 characters, with a note when
                // longer.
                m.mdln = value.substr(0, 20);
                if (value.size() > 20) Note("MDLN is longer than 20 characters");
            } else if (key == "SOFTREV") {
                m.softrev = value.substr(0, 20);
                if (value.size() > 20) Note("SOFTREV is longer than 20 characters");
            } else if (key == "CONTROL") {
                if (v == "EQUIPOFFLINE" || v == "EQUIPMENTOFFLINE")
                    m.initialControl = GEM_CONTROL_EQUIPOFFLINE;
                else if (v == "HOSTOFFLINE")
                    m.initialControl = GEM_CONTROL_HOSTOFFLINE;
                else if (v == "LOCAL")
                    m.initialControl = GEM_CONTROL_LOCAL;
                else if (v == "REMOTE")
                    m.initialControl = GEM_CONTROL_REMOTE;
                else
                    Note("CONTROL must be EQUIPOFFLINE, HOSTOFFLINE, LOCAL or REMOTE, not '" + value + "'");
            } else if (key == "ONLINE") {
                if (v == "LOCAL")
                    m.onlineControl = GEM_CONTROL_LOCAL;
                else if (v == "REMOTE")
                    m.onlineControl = GEM_CONTROL_REMOTE;
                else
                    Note("ONLINE must be LOCAL or REMOTE, not '" + value + "'");
            } else if (key == "COMMUNICATION") {
                if (v == "ENABLED")
                    m.commEnabled = true;
                else if (v == "DISABLED")
                    m.commEnabled = false;
                else
                    Note("COMMUNICATION must be ENABLED or DISABLED, not '" + value + "'");
            } else if (key == "HOSTSTART") {
                if (v == "SETUP")
                    m.hostSetup = true;
                else if (v == "NONE")
                    m.hostSetup = false;
                else
                    Note("HOSTSTART must be SETUP or NONE, not '" + value + "'");
            } else if (key == "IDFORMAT") {
                const int form = GemFormOf(value);
                // Only integer formats can be ids; List, Binary, Boolean, real and text formats
                // are refused.
                if (form < 0 || form == MSSG_L || form == MSSG_B || form == MSSG_TF || form == MSSG_F4 ||
                    form == MSSG_F8 || MssgIsText(std::uint32_t(form)))
                    Note("IDFORMAT must be an integer format (U1-U8, I1-I8), not '" + value + "'");
                else if (!m.vars.empty() || !m.events.empty() || !m.alarms.empty())
                    Note("IDFORMAT must come before the first id");
                else
                    m.idForm = form;
            }
        }
    }

    // SV, DV and EC lines need an id, a name and a format. The checks run in order: id, duplicate
    // id, name, format, initial value, and for an EC its range. Any failure notes and drops the
    // whole declaration.
    void Var(const std::vector<Field>& f, int kind) {
        const char* kname = kind == GEM_SV ? "SV" : kind == GEM_DV ? "DV" : "EC";
        Options o;
        if (kind == GEM_EC) {
            if (!Split(f, 3, {"MIN", "MAX", "DEFAULT", "UNIT"}, o, kname)) return;
        } else if (!Split(f, 3, {"VALUE", "UNIT"}, o, kname)) {
            return;
        }
        GemVar v;
        v.kind = kind;
        v.line = line;
        if (!Id(f[1], v.id, kname)) return;
        v.name = f[2].text;
        if (m.Var(v.id) >= 0) {
            Note(std::string("duplicate variable id ") + GemItemText(v.id) + " (line " +
                 std::to_string(m.vars[std::size_t(m.Var(v.id))].line) + ")");
            return;
        }
        if (!UniqueName(v.name, m.VarNamed(v.name) >= 0 && !IsNumber(v.name), "variable")) return;
        // Format, with L/elem for a list of one element format.
        std::string fs = f[3].text;
        // "L/U4" declares a list whose elements are U4: the part after the slash becomes elemForm,
        // and the rest is parsed as the format.
        const std::size_t slash = fs.find('/');
        if (slash != std::string::npos) {
            v.elemForm = GemFormOf(fs.substr(slash + 1));
            fs.resize(slash);
            if (v.elemForm < 0 || v.elemForm == MSSG_L) {
                Note("unknown format '" + f[3].text + "' (a list is L or L/format)");
                return;
            }
        }
        // A text format with a length, such as "A16", sets maxLen; elemForm may only come with L.
        v.form = GemFormOf(fs, &v.maxLen);
        if (v.form < 0 || (v.elemForm && v.form != MSSG_L)) {
            Note("unknown format '" + f[3].text + "' (L, B, BOOLEAN, A, J, I1-I8, U1-U8, F4, F8)");
            return;
        }
        std::string why;
        if (const std::string* u = o.Get("UNIT")) v.unit = *u;
        const std::string* initial = o.Get(kind == GEM_EC ? "DEFAULT" : "VALUE");
        if (!GemItemFromText(v.form, initial ? *initial : "", v.value, why)) {
            Note(std::string(kind == GEM_EC ? "default" : "value") + " of " + v.name + ": " + why);
            return;
        }
        // A numeric variable given no value starts at 0, so "SV 10 Temp F4" holds one element 0.0;
        // lists and text stay empty.
        if (v.value.Count() == 0 && !v.value.IsList() && !v.value.IsText()) {
            // A numeric variable without a value starts at 0.
            GemItemFromText(v.form, "0", v.value, why);
        }
        // An over-long text value is only noted, not refused.
        if (v.maxLen > 0 && int(v.value.bytes.size()) > v.maxLen)
            Note("value of " + v.name + " is longer than " + std::to_string(v.maxLen) + " characters");
        if (kind == GEM_EC) {
            const std::string* mn = o.Get("MIN");
            const std::string* mx = o.Get("MAX");
            if (mn || mx) {
                GemItem a, b;
                double lo = 0, hi = 0, d = 0;
                if (!mn || !mx) {
                    Note("EC " + v.name + " needs both min= and max=");
                    return;
                }
                // why is still empty here, because every earlier failure returned. An empty why
                // therefore means the text parsed but was not a single number, for example "1 2".
                if (!GemItemFromText(v.form, *mn, a, why) || !a.Number(lo)) {
                    Note("min of " + v.name + ": " + (why.empty() ? "not one number" : why));
                    return;
                }
                if (!GemItemFromText(v.form, *mx, b, why) || !b.Number(hi)) {
                    Note("max of " + v.name + ": " + (why.empty() ? "not one number" : why));
                    return;
                }
                if (lo > hi) {
                    Note("min of " + v.name + " is larger than its max");
                    return;
                }
                v.ranged = true;
                v.min = lo;
                v.max = hi;
                // The default is checked too, including the 0 set above: "EC 5 Speed U2 min=1
                // max=100" without default= is dropped because 0 lies outside 1..100.
                if (v.value.Number(d) && (d < lo || d > hi)) {
                    Note("default " + GemItemText(v.value) + " of " + v.name + " is outside " + *mn + ".." +
                         *mx);
                    return;
                }
            }
        }
        m.vars.push_back(std::move(v));
    }

    void Event(const std::vector<Field>& f) {
        Options o;
        if (!Split(f, 2, {"DV"}, o, "CE")) return;
        GemEvent e;
        e.line = line;
        if (!Id(f[1], e.id, "CE")) return;
        e.name = f[2].text;
        if (m.Event(e.id) >= 0) {
            Note("duplicate CE id " + GemItemText(e.id) + " (line " +
                 std::to_string(m.events[std::size_t(m.Event(e.id))].line) + ")");
            return;
        }
        if (!UniqueName(e.name, m.EventNamed(e.name) >= 0 && !IsNumber(e.name), "event")) return;
        // The event's index is its position before the push below, and that index is how Resolve
        // finds it again.
        EventRefs r{int(m.events.size()), line, {}};
        if (const std::string* dv = o.Get("DV")) {
            std::string list = *dv, one;
            // dv= is a comma list of variable names or ids; empty entries as in "a,,b" are
            // skipped.
            while (StrNextField(',', list, one) >= 0)
                if (!one.empty()) r.dvs.push_back(one);
        }
        eventRefs.push_back(std::move(r));
        m.events.push_back(std::move(e));
    }

    void Alarm(const std::vector<Field>& f) {
        Options o;
        if (!Split(f, 2, {"CATEGORY", "SET", "CLEAR", "TEXT"}, o, "ALARM")) return;
        GemAlarm a;
        a.line = line;
        if (!Id(f[1], a.id, "ALARM")) return;
        a.name = f[2].text;
        if (m.Alarm(a.id) >= 0) {
            Note("duplicate alarm id " + GemItemText(a.id));
            return;
        }
        if (!UniqueName(a.name, m.AlarmNamed(a.name) >= 0 && !IsNumber(a.name), "alarm")) return;
        const std::string* cat = o.Get("CATEGORY");
        GemItem c;
        std::string why;
        std::int64_t n = 0;
        // Category is read as U1 and must be 1..127; it is required, so an alarm without category=
        // is dropped.
        if (!cat || !GemItemFromText(MSSG_U1, *cat, c, why) || !c.Integer(n) || n < 1 || n > 127) {
            Note("ALARM " + a.name + " needs category=1..127 (the ALCD category bits)");
            return;
        }
        a.category = int(n);
        a.text = o.Get("TEXT") ? *o.Get("TEXT") : a.name;
        if (a.text.size() > 40) Note("alarm text of " + a.name + " is longer than 40 characters (ALTX)");
        // Set and clear event names are kept as text and bound in Resolve; an empty name means
        // none was given.
        alarmRefs.push_back({int(m.alarms.size()), line, o.Get("SET") ? *o.Get("SET") : "",
                             o.Get("CLEAR") ? *o.Get("CLEAR") : ""});
        m.alarms.push_back(std::move(a));
    }

    // RCMD has only a name as positional field and its own option parsing: keys FUNCTION and
    // PARAM, case-insensitive, with PARAM allowed more than once.
    void Command(const std::vector<Field>& f) {
        Options o;
        if (f.size() < 2) {
            Note("RCMD needs a name");
            return;
        }
        for (std::size_t i = 2; i < f.size(); ++i) {
            const std::size_t eq = f[i].text.find('=');
            const std::string key = Upper(f[i].text.substr(0, eq == std::string::npos ? 0 : eq));
            if (eq == std::string::npos || (key != "FUNCTION" && key != "PARAM")) {
                Note("'" + f[i].text + "' is no function= or param= option of RCMD");
                continue;
            }
            o.kv.emplace_back(key, f[i].text.substr(eq + 1));
        }
        GemCommand c;
        c.line = line;
        c.name = f[1].text;
        // The name must be 1 to 80 characters; the duplicate check below ignores case.
        if (c.name.empty() || c.name.size() > 80) {
            Note("RCMD name must be 1 to 80 characters");
            return;
        }
        if (m.Command(c.name) >= 0) {
            Note("duplicate RCMD '" + c.name + "'");
            return;
        }
        // Without function= the command's function is its own name.
        c.function = o.Get("FUNCTION") ? *o.Get("FUNCTION") : c.name;
        for (const auto& [key, value] : o.kv) {
            if (key != "PARAM") continue;
            std::string rest = value, part;
            GemParam p;
            // A param splits on colons, for example "LOT:A:optional" gives name LOT, form A and
            // optional. A length such as A16 is accepted but not stored.
            StrNextField(':', rest, p.name);
            std::string form;
            StrNextField(':', rest, form);
            p.form = GemFormOf(form);
            if (p.name.empty() || p.form < 0 || p.form == MSSG_L) {
                Note("param '" + value + "' of RCMD " + c.name + " must be NAME:FORMAT[:optional]");
                continue;
            }
            // Any third part marks the parameter optional; a word other than "optional" only adds
            // a note.
            if (StrNextField(':', rest, part) >= 0) {
                if (Upper(part) != "OPTIONAL")
                    Note("param '" + value + "': only 'optional' may follow the format");
                p.optional = true;
            }
            c.params.push_back(std::move(p));
        }
        m.commands.push_back(std::move(c));
    }

    void Report(const std::vector<Field>& f) {
        Options o;
        // REPORT takes only an id positional; vars= is required and events= optional.
        if (!Split(f, 1, {"VARS", "EVENTS"}, o, "REPORT")) return;
        GemReport r;
        r.line = line;
        if (!Id(f[1], r.id, "REPORT")) return;
        for (const GemReport& other : m.reports)
            if (GemItemSameId(other.id, r.id)) {
                Note("duplicate report id " + GemItemText(r.id) + " (line " + std::to_string(other.line) + ")");
                return;
            }
        ReportRefs refs{int(m.reports.size()), line, {}, {}};
        // Reads a comma list option into names, skipping empty entries; an absent option gives no
        // names.
        auto names = [&](const char* key, std::vector<std::string>& out) {
            std::string list = o.Get(key) ? *o.Get(key) : "", one;
            while (StrNextField(',', list, one) >= 0)
                if (!one.empty()) out.push_back(one);
        };
        names("VARS", refs.vars);
        names("EVENTS", refs.events);
        if (refs.vars.empty()) {
            Note("REPORT " + GemItemText(r.id) + " needs vars= (the variables it carries)");
            return;
        }
        reportRefs.push_back(std::move(refs));
        m.reports.push_back(std::move(r));
    }

    // Runs once after every line has been read, so any declaration can name things declared before
    // or after it. Each name is looked up first by name ignoring case, then as an id. An unknown
    // name is noted at its declaration's line and left out, but the declaration itself stays in
    // the model.
    void Resolve() {
        for (const ReportRefs& r : reportRefs) {
            GemReport& rep = m.reports[std::size_t(r.report)];
            for (const std::string& name : r.vars) {
                const int v = m.VarNamed(name);
                if (v < 0)
                    Note("REPORT " + GemItemText(rep.id) + " names unknown variable '" + name + "'", r.line);
                else
                    rep.vars.push_back(v);
            }
            for (const std::string& name : r.events) {
                const int e = m.EventNamed(name);
                if (e < 0)
                    Note("REPORT " + GemItemText(rep.id) + " names unknown event '" + name + "'", r.line);
                else
                    rep.events.push_back(e);
            }
        }
        for (const EventRefs& r : eventRefs) {
            for (const std::string& d : r.dvs) {
                const int v = m.VarNamed(d);
                if (v < 0)
                    Note("CE " + m.events[std::size_t(r.event)].name + " names unknown variable '" + d + "'",
                         r.line);
                else
                    m.events[std::size_t(r.event)].dvs.push_back(v);
            }
        }
        for (const AlarmRefs& r : alarmRefs) {
            GemAlarm& a = m.alarms[std::size_t(r.alarm)];
            if (!r.set.empty()) {
                // A failed lookup leaves the negative index from EventNamed in setEvent; the same
                // holds for clearEvent.
                a.setEvent = m.EventNamed(r.set);
                if (a.setEvent < 0)
                    Note("ALARM " + a.name + " names unknown set event '" + r.set + "'", r.line);
            }
            if (!r.clear.empty()) {
                a.clearEvent = m.EventNamed(r.clear);
                if (a.clearEvent < 0)
                    Note("ALARM " + a.name + " names unknown clear event '" + r.clear + "'", r.line);
            }
        }
    }

    // Handles one line: length check, split, then dispatch on the keyword, ignoring case. Blank
    // and comment-only lines do nothing.
    void Line(std::string_view text) {
        if (text.size() > std::size_t(GEM_MODEL_LINE)) {
            Note("line longer than " + std::to_string(GEM_MODEL_LINE) + " bytes");
            return;
        }
        std::vector<Field> f;
        if (!SplitLine(text, f)) {
            Note("a double quote is not closed");
            return;
        }
        if (f.empty()) return;
        const std::string kind = Upper(f[0].text);
        // The limit counts variables, events, alarms, commands and reports already kept. Once it
        // is reached, every further non-blank line is refused, MODEL lines included.
        if (m.vars.size() + m.events.size() + m.alarms.size() + m.commands.size() + m.reports.size() >=
            std::size_t(GEM_MODEL_DECLS)) {
            Note("more than " + std::to_string(GEM_MODEL_DECLS) + " declarations");
            return;
        }
        if (kind == "MODEL")
            Model(f);
        else if (kind == "SV")
            Var(f, GEM_SV);
        else if (kind == "DV")
            Var(f, GEM_DV);
        else if (kind == "EC")
            Var(f, GEM_EC);
        else if (kind == "CE")
            Event(f);
        else if (kind == "ALARM")
            Alarm(f);
        else if (kind == "RCMD")
            Command(f);
        else if (kind == "REPORT")
            Report(f);
        else
            Note("unknown declaration '" + f[0].text + "' (MODEL, SV, DV, EC, CE, ALARM, RCMD, REPORT)");
    }
};

bool SameName(std::string_view a, std::string_view b) {
    return StrEqualNoCase(a, b);
}

// Linear search for the first element whose id is the same as the given one under GemItemSameId.
template <class T>
int FindId(const std::vector<T>& v, const GemItem& id) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (GemItemSameId(v[i].id, id)) return int(i);
    return -1;
}

// By name, else by id written as text.
template <class T>
int FindNamed(const GemModel& m, const std::vector<T>& v, std::string_view text) {
    // A name match wins over an id match, so "10" finds a variable named "10" before one whose id
    // is 10.
    for (std::size_t i = 0; i < v.size(); ++i)
        if (SameName(v[i].name, text)) return int(i);
    return FindId(v, GemIdOf(m, text));
}

}  // namespace

int GemModel::Var(const GemItem& id) const {
    return FindId(vars, id);
}
int GemModel::VarNamed(std::string_view t) const {
    return FindNamed(*this, vars, t);
}
int GemModel::Event(const GemItem& id) const {
    return FindId(events, id);
}
int GemModel::EventNamed(std::string_view t) const {
    return FindNamed(*this, events, t);
}
int GemModel::Alarm(const GemItem& id) const {
    return FindId(alarms, id);
}
int GemModel::AlarmNamed(std::string_view t) const {
    return FindNamed(*this, alarms, t);
}
int GemModel::Command(std::string_view name) const {
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (SameName(commands[i].name, name)) return int(i);
    return -1;
}

GemItem GemIdOf(const GemModel& model, std::string_view text) {
    GemItem id;
    std::string why;
    // A number that does not fit idForm falls back to a text id; with U1 ids, "300" becomes the
    // text "300".
    if (IsNumber(text) && GemItemFromText(model.idForm, text, id, why)) return id;
    return GemText(text);
}

std::string GemNoteText(const GemNote& n) {
    return n.file + ":" + std::to_string(n.line) + ": " + n.reason;
}

const char* GemControlName(int state) {
    switch (state) {
        case GEM_CONTROL_EQUIPOFFLINE:
            return "EQUIPMENT OFF-LINE";
        case GEM_CONTROL_ATTEMPTONLINE:
            return "ATTEMPT ON-LINE";
        case GEM_CONTROL_HOSTOFFLINE:
            return "HOST OFF-LINE";
        case GEM_CONTROL_LOCAL:
            return "ON-LINE LOCAL";
        case GEM_CONTROL_REMOTE:
            return "ON-LINE REMOTE";
        default:
            return "?";
    }
}

// Loads in one pass and then binds the names. It returns 0 whenever the text is within size, even
// when notes were added, so the caller must check notes; out holds every declaration that passed
// its checks.
int GemModelLoadText(std::string_view text, const std::string& path, GemModel& out,
                     std::vector<GemNote>& notes) {
    out = GemModel{};
    out.path = path;
    notes.clear();
    if (text.size() > std::size_t(GEM_MODEL_MAX)) {
        notes.push_back({path, 0, "larger than " + std::to_string(GEM_MODEL_MAX) + " bytes"});
        return E_2BIG;
    }
    Loader l{out, notes, 0, {}, {}, {}};
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline is still read, and a trailing newline does not add an
        // empty line, since pos then reaches the end.
        if (end == std::string_view::npos) end = text.size();
        ++l.line;
        l.Line(text.substr(pos, end - pos));
        pos = end + 1;
    }
    l.Resolve();
    // Resolve adds notes out of line order; the stable sort puts all notes in line order while
    // keeping the order of notes on the same line.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const GemNote& a, const GemNote& b) { return a.line < b.line; });
    return 0;
}

int GemModelLoadFile(const std::string& path, GemModel& out, std::vector<GemNote>& notes) {
    std::string text;
    if (!IniReadFile(path, text)) {
        out = GemModel{};
        notes.assign(1, GemNote{path, 0, "cannot be read"});
        return E_NOENT;
    }
    return GemModelLoadText(text, path, out, notes);
}
