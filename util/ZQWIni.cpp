// Ini file reader and writer (see ZQWIni.h for the file syntax).
//
// The reader loads the whole file at open (operating-condition files are small), decides its encoding
// once, and then walks logical lines. The writer copies the file logical line by logical line to a
// temporary file, replacing or inserting the one entry, and renames the temporary file over the file.
#include "ZQWIni.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "ZQWHandle.h"
#include "ZQWResult.h"
#include "ZQWString.h"

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// True when the text ends in a backslash that is not the second byte of a double-byte character.
bool EndsInJoin(std::string_view line, TextCode code) {
    // The text is walked character by character from its start, because a trailing backslash byte
    // can only be told apart from the second byte of a double-byte character by where the
    // characters begin. last ends as the start of the final character. Example: for a Shift-JIS
    // character whose second byte is a backslash, last is size-2, so the line does not join.
    if (line.empty() || line.back() != '\\') return false;
    std::size_t i = 0, last = 0;
    while (i < line.size()) {
        // Every CR in the line is dropped, not only one right before the LF.
        last = i;
        i += CodeCharLen(line, i, code);
    }
    return last == line.size() - 1;
}

// Reads one physical line at pos (without LF, CR bytes dropped); false at the end of the text.
bool PhysicalLine(const std::string& text, std::size_t& pos, std::string& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    line.clear();
    for (std::size_t i = pos; i < end; ++i)
        if (text[i] != '\r') line += text[i];
    // The position moves past the LF. A last line without an LF leaves pos at the end, so the next
    // call returns false.
    pos = end < text.size() ? end + 1 : end;
    return true;
}

// Reads one logical line (joined continuations, cut to INI_MAX_LINE); false at the end.
bool LogicalLine(const std::string& text, std::size_t& pos, TextCode code, std::string& line) {
    std::string phys;
    if (!PhysicalLine(text, pos, phys)) return false;
    line.clear();
    // Each joining line loses its backslash and the next physical line is appended. A backslash on
    // the text's last line just ends the logical line.
    for (;;) {
        bool join = EndsInJoin(phys, code);
        if (join) phys.pop_back();
        line += phys;
        if (!join || !PhysicalLine(text, pos, phys)) break;
    }
    // The cut is applied after joining and uses the file's encoding, so a long joined line is cut
    // as a whole without splitting a character.
    if (line.size() > INI_MAX_LINE) line = StrCut(line, INI_MAX_LINE, code);
    return true;
}

bool IsComment(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    // An empty line, or one of blanks only, counts as a comment, so every caller skips it.
    if (i == line.size()) return true;
    char c = line[i];
    if (c == '#' || c == ';' || c == '\'') return true;
    return c == '/' && i + 1 < line.size() && (line[i + 1] == '/' || line[i + 1] == '*');
}

// Classifies a normalised line. Returns 0 entry, 1 section header (name set, may be empty when the
// header has no ']'), -1 skip.
int Classify(std::string_view line, TextCode code, StrKeyValueParts& kv, std::string& section, bool& closed) {
    if (IsComment(line)) return -1;
    StrKeyValue(line, kv, code);
    // A header is recognised from the key that StrKeyValue produced. The name is the text between
    // '[' and the first ']' with its blanks removed, then upper-cased and cut. Example: a key "[ab
    // c]" gives "ABC".
    if (!kv.key.empty() && kv.key[0] == '[') {
        std::size_t end = kv.key.find(']');
        closed = end != std::string::npos;
        section.clear();
        if (closed) {
            for (char c : std::string_view(kv.key).substr(1, end - 1))
                if (!IsBlank(c)) section += c;
            StrUpper(section, code);
            section = StrCut(section, INI_MAX_SECTION, code);
        }
        return 1;
    }
    // A line that has neither a header nor a key is skipped like a comment.
    return kv.key.empty() ? -1 : 0;
}

// Blanks are removed anywhere in the name before upper-casing and cutting, so " my sec " and
// "MYSEC" request the same section.
std::string Upper(std::string_view s, std::size_t max) {
    std::string out;
    for (char c : s)
        if (!IsBlank(c)) out += c;
    StrUpper(out);
    return StrCut(out, max);
}

std::string ExpandEnvironment(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
        // Only "$(" and "${" start a reference, and a lone '$' is copied. The closing bracket must
        // match the opening one, and the name inside is cut to INI_MAX_ENVNAME bytes.
        if (v[i] == '$' && i + 1 < v.size() && (v[i + 1] == '(' || v[i + 1] == '{')) {
            char close = v[i + 1] == '(' ? ')' : '}';
            std::size_t end = v.find(close, i + 2);
            if (end == std::string_view::npos) {
                out.append(v.substr(i));  // no closing bracket: the rest stays as written
                break;
            }
            std::string name(v.substr(i + 2, std::min(end - (i + 2), INI_MAX_ENVNAME)));
            // An unset variable expands to nothing. Example: with X set to 1 and Y unset,
            // "a${X}b$(Y)" becomes "a1b".
            if (const char* e = getenv(name.c_str())) out += e;
            i = end + 1;
        } else {
            out += v[i++];
        }
    }
    return StrCut(out, INI_MAX_VALUE);
}
}  // namespace

int IniOpen(IniReader& reader, std::string_view path, std::string_view section) {
    // The reader is reset first, so after a failed open it stays closed and IniNext returns
    // EZ_NODATA.
    reader = IniReader{};
    if (!IniReadFile(path, reader.text)) return E_NOENT;
    // The byte-order mark is skipped by starting past it, but the encoding is still judged on the
    // whole text.
    if (reader.text.compare(0, 3, "\xEF\xBB\xBF") == 0) reader.pos = 3;
    reader.code = CodeIsUtf8(reader.text) ? TextCode::Utf8 : TextCode::Sjis;
    reader.requested = Upper(section, INI_MAX_SECTION);
    reader.mode = INI_DEFAULT;
    reader.open = true;
    return 0;
}

int IniSetMode(IniReader& reader, int mode) {
    reader.mode = mode;
    return 0;
}

int IniNext(IniReader& reader, std::string& section, std::string& key, std::string& value) {
    if (!reader.open) return EZ_NODATA;
    std::string line, name;
    StrKeyValueParts kv;
    // IniNext resumes at reader.pos and keeps the section state in reader.state between calls, so
    // entries come out in file order across calls.
    while (LogicalLine(reader.text, reader.pos, reader.code, line)) {
        bool closed = false;
        int kind = Classify(line, reader.code, kv, name, closed);
        if (kind < 0) continue;
        if (kind == 1) {
            // Any header after the requested section moves pos to the end, so this call and every
            // later one return EZ_NODATA. Sections after it, DEFAULT and COMMON included, are
            // never read.
            if (reader.state == 1 && !reader.requested.empty()) {
                reader.pos = reader.text.size();  // the requested section has ended
                return EZ_NODATA;
            }
            reader.state = 0;
            // state is already 0 here. Entries after an unclosed header are therefore dropped
            // until the next closed header, and current keeps the previous name.
            if (!closed) continue;  // a header without ']' ends the open section only
            reader.current = name;
            // A request for DEFAULT or COMMON matches here first, so that section is delivered as
            // the requested one whatever the mode.
            if (!reader.requested.empty() && name == reader.requested)
                reader.state = 1;
            else if (name == "DEFAULT")  // judged before an empty request: skipped unless the mode asks
                reader.state = (reader.mode & INI_DEFAULT) ? 3 : 0;
            else if (name == "COMMON")
                reader.state = (reader.mode & INI_COMMON) ? 4 : 0;
            else if (reader.requested.empty())
                reader.state = 2;
            continue;
        }
        // This passes over entries before the first header and entries in sections that neither
        // the request nor the mode selects.
        if (reader.state == 0) continue;
        section = reader.current;
        key = kv.key;
        StrUpper(key, reader.code);
        // rest stays in the reader, where the caller can read it after the call.
        value = (reader.mode & INI_ENVIRON) ? ExpandEnvironment(kv.value) : kv.value;
        reader.rest = kv.rest;
        return 0;
    }
    return EZ_NODATA;
}

int IniClose(IniReader& reader) {
    reader = IniReader{};
    return 0;
}

int IniGetValueMode(std::string_view path, std::string_view section, std::string_view key, std::string& value,
                    int mode) {
    IniReader r;
    // Any open failure is reported as E_NOENT.
    if (IniOpen(r, path, section) != 0) return E_NOENT;
    IniSetMode(r, mode);
    // Entries are scanned to the end of the request and the last match wins. A key in the
    // requested section therefore overrides the same key in an earlier DEFAULT or COMMON section.
    // Example: [DEFAULT] K=1 followed by [A] K=2 gives 2; with no K in [A] the result is 1.
    std::string want = Upper(key, INI_MAX_LINE);
    std::string s, k, v;
    bool found = false;
    while (IniNext(r, s, k, v) == 0) {
        if (k != want) continue;
        // With an empty request every delivered entry counts, so the last match in the whole file
        // wins.
        bool fromRequested = s == r.requested || r.requested.empty();
        if (fromRequested || (s == "DEFAULT" && (mode & INI_DEFAULT)) ||
            (s == "COMMON" && (mode & INI_COMMON))) {
            value = v;
            found = true;
        }
    }
    return found ? 0 : E_NOENT;
}

int IniGetValue(std::string_view path, std::string_view section, std::string_view key, std::string& value) {
    return IniGetValueMode(path, section, key, value, INI_DEFAULT);
}

int IniSectionNames(std::string_view path, std::vector<std::string>& names) {
    names.clear();
    std::string text;
    if (!IniReadFile(path, text)) return E_NOENT;
    TextCode code = CodeIsUtf8(text) ? TextCode::Utf8 : TextCode::Sjis;
    std::size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::string line, name;
    StrKeyValueParts kv;
    while (LogicalLine(text, pos, code, line)) {
        bool closed = false;
        // Headers without ']' and empty names are left out. Duplicates are found by a linear
        // search, and each name keeps its first position.
        if (Classify(line, code, kv, name, closed) != 1 || !closed || name.empty()) continue;
        bool seen = false;
        for (const auto& n : names) seen = seen || n == name;
        if (!seen) names.push_back(name);
    }
    return 0;
}

// ---- writer ----

namespace {
// Value text as written: '"' and '\' escaped (double-byte characters copied whole).
std::string EscapeValue(std::string_view v) {
    // The encoding is judged on the value alone, not on the file it is written into.
    TextCode code = CodeResolve(TextCode::Auto, v);
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
        std::size_t n = CodeCharLen(v, i, code);
        // Only single-byte quotes and backslashes get a backslash, so a double-byte character
        // whose second byte is a backslash stays whole. Example: a"b becomes a\"b.
        if (n == 1 && (v[i] == '"' || v[i] == '\\')) out += '\\';
        out.append(v.substr(i, n));
        i += n;
    }
    return out;
}

// This is the deleter for FilePtr. fclose also closes the descriptor that was handed to fdopen.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
}  // namespace

bool IniReadFile(std::string_view path, std::string& out) {
    std::ifstream f{std::string(path), std::ios::binary};
    if (!f) return false;
    std::stringstream s;
    // The file is read whole in binary, so CR bytes and a byte-order mark reach the parsers
    // unchanged. An empty file reads as success with empty text.
    s << f.rdbuf();
    out = s.str();
    return !f.bad();
}

int IniReplaceFile(std::string_view path, std::string_view text) {
    const std::string file(path);
    struct stat st {};
    // The permission bits of an existing file go to the temporary file, so the file keeps its
    // permissions after the rename.
    const bool existed = stat(file.c_str(), &st) == 0;
    const std::string tmp = file + ".tmp";
    // O_TRUNC discards a temporary file left behind by an earlier run.
    const int tfd =
        open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, existed ? (st.st_mode & 07777) : 0644);
    if (tfd < 0) return -3;
    // fchmod is applied again because the mode given to open is reduced by the umask.
    if (existed) fchmod(tfd, st.st_mode & 07777);
    FilePtr out(fdopen(tfd, "wb"));
    // When fdopen fails, the descriptor is still owned here and must be closed by hand.
    if (!out) {
        close(tfd);
        unlink(tmp.c_str());
        return -3;
    }
    bool ok = fwrite(text.data(), 1, text.size(), out.get()) == text.size();
    // The data is flushed and synced before the rename, so the name never points at partly written
    // data. Each step runs even after an earlier one failed, and ok records every result.
    ok = fflush(out.get()) == 0 && ok;
    ok = fsync(fileno(out.get())) == 0 && ok;
    out.reset();
    if (!ok) {
        unlink(tmp.c_str());
        return -4;
    }
    // rename replaces the file in one step. If it fails, the old file is untouched.
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return -5;
    }
    return 0;
}

int IniPutValue(std::string_view path, std::string_view section, std::string_view key,
                std::string_view value) {
    std::string file(path);
    std::string text;
    if (!IniReadFile(file, text)) {
        // An unreadable file is created empty in append mode, which does not truncate a file that
        // exists, and is then read again.
        FilePtr created(fopen(file.c_str(), "ab"));
        if (!created) return -1;
        created.reset();
        if (!IniReadFile(file, text)) return -2;
    }

    TextCode code = CodeIsUtf8(text) ? TextCode::Utf8 : TextCode::Sjis;
    std::string wantSection = Upper(section, INI_MAX_SECTION);
    std::string wantKey = Upper(key, INI_MAX_LINE);
    std::string escaped = EscapeValue(value);
    // The entry keeps the key as the caller wrote it. Only the comparison uses the upper-case
    // form.
    std::string entry = std::string(key) + "\t= \"" + escaped + "\"";
    bool inSection = false, sawSection = false, written = false;
    // A byte-order mark is copied as it stands and not read as part of the first line.
    std::size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::string result = text.substr(0, pos);
    std::string line, name;
    StrKeyValueParts kv;
    // start marks where the current logical line began, so original holds all of its physical
    // lines, including CR bytes and joins.
    for (std::size_t start = pos; LogicalLine(text, pos, code, line); start = pos) {
        // Each logical line's physical lines are kept as written unless the entry replaces them.
        std::string original = text.substr(start, pos - start);
        // A last line without an LF gets one, so anything appended after it starts on its own
        // line.
        if (original.empty() || original.back() != '\n') original += '\n';
        if (!written) {
            bool closed = false;
            int kind = Classify(line, code, kv, name, closed);
            if (kind == 1) {
                if (inSection) {
                    result += entry + "\n\n";
                    written = true;
                    inSection = false;
                } else if (closed && name == wantSection) {
                    inSection = sawSection = true;
                }
            } else if (kind == 0 && inSection) {
                std::string k = kv.key;
                StrUpper(k, code);
                if (k == wantKey) {
                    // The whole matched logical line, with all its physical lines, is replaced.
                    // Its trailing comment from kv.rest is kept after a tab.
                    result += entry + "\t" + kv.rest + "\n";
                    written = true;
                    inSection = false;
                    continue;
                }
            }
        }
        result += original;
    }
    // Reaching this point means the section either came last in the file, so the entry is appended
    // at the end, or was absent, so a header with the section as given is appended first.
    if (!written) {
        if (!sawSection) result += "\n[" + std::string(section) + "]\n";
        result += entry + "\n\n";
    }
    return IniReplaceFile(file, result);
}

// ---- handle table ----

namespace {
// Shared so that a reader in use by one thread outlives a close of its handle by another.
HandleTable<IniReader, 256> g_iniHandles;
}  // namespace

int IniHandleOpen(std::string_view path, std::string_view section) {
    // The reader is allocated without throwing, so a failed allocation becomes E_NOMEM.
    std::shared_ptr<IniReader> r(new (std::nothrow) IniReader);
    if (!r) return E_NOMEM;
    // A handle is taken before the file is read. A negative result from Add is returned as it is.
    const int handle = g_iniHandles.Add(r);
    if (handle < 0) return handle;
    if (IniOpen(*r, path, section) != 0) {
        // After a failed open the slot is given back through TakeIf with this reader's pointer,
        // and E_NOENT is returned.
        g_iniHandles.TakeIf(handle, r.get());
        return E_NOENT;
    }
    return handle;
}

int IniHandleSetMode(int handle, int mode) {
    std::shared_ptr<IniReader> r = g_iniHandles.Get(handle);
    return r ? IniSetMode(*r, mode) : E_BADF;
}

int IniHandleNext(int handle, std::string& section, std::string& key, std::string& value) {
    std::shared_ptr<IniReader> r = g_iniHandles.Get(handle);
    return r ? IniNext(*r, section, key, value) : E_BADF;
}

int IniHandleClose(int handle) {
    // An unknown or already closed handle gives E_BADF.
    return g_iniHandles.Take(handle) ? 0 : E_BADF;
}
