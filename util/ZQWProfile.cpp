// Profile files (see ZQWProfile.h): the file is kept as a list of lines; reads scan it, writes edit
// it, and ProfileSave replays the writes onto a fresh read before replacing the file.
#include "ZQWProfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "ZQWIni.h"

namespace {

// CR is trimmed too, so lines from CRLF files compare like LF lines.
std::string_view Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Only ASCII letters compare case-insensitively; every other byte must match exactly.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// A section header's name, or false for any other line.
bool SectionOf(std::string_view line, std::string_view& name) {
    const std::string_view t = Trim(line);
    if (t.empty() || t[0] != '[') return false;
    std::size_t end = t.find(']');
    // A header without ']' takes the rest of the line as its name.
    if (end == std::string_view::npos) end = t.size();
    name = Trim(t.substr(1, end - 1));
    return true;
}

// A key line's key and value, or false for blank lines, comments and headers.
bool EntryOf(std::string_view line, std::string_view& key, std::string_view& value) {
    const std::string_view t = Trim(line);
    // Only ';' starts a comment here. A line without '=' is still an entry: its key is the whole
    // line and its value is empty.
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    const std::size_t eq = t.find('=');
    key = Trim(t.substr(0, eq));
    value = eq == std::string_view::npos ? std::string_view{} : Trim(t.substr(eq + 1));
    return true;
}

// Index range [first, end) of the first section named `section` (first is the header's index), or
// false when there is none.
bool FindSection(const std::vector<std::string>& lines, std::string_view section, std::size_t& first,
                 std::size_t& end) {
    std::string_view name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!SectionOf(lines[i], name) || !SameName(name, section)) continue;
        first = i;
        end = i + 1;
        while (end < lines.size() && !SectionOf(lines[end], name)) ++end;
        return true;
    }
    return false;
}

// Line breaks are removed, so a written section, key or value cannot start a new line in the file.
std::string OneLine(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

void SplitLines(const std::string& text, std::vector<std::string>& lines, bool& crlf) {
    lines.clear();
    std::size_t pos = 0;
    const std::size_t firstEnd = text.find('\n');
    // The line ending of the whole file is judged on its first line only.
    crlf = firstEnd != std::string::npos && firstEnd > 0 && text[firstEnd - 1] == '\r';
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        // A final LF adds no empty line. Example: a, CR, LF, b, LF gives the lines a and b, with
        // crlf true.
        pos = end + 1;
    }
}

int Read(std::string_view path, std::vector<std::string>& lines, bool& crlf) {
    lines.clear();
    crlf = false;
    std::string text;
    struct stat st {};
    // A file that cannot be stat-ed reads as empty, so a new profile loads without error.
    if (stat(std::string(path).c_str(), &st) != 0) return 0;  // missing: empty
    if (!IniReadFile(path, text)) return -2;
    SplitLines(text, lines, crlf);
    return 0;
}

}  // namespace

int ProfileLoad(ProfileFile& profile, std::string_view path) {
    profile.path = std::string(path);
    profile.writes.clear();
    // Loading drops any writes not yet saved.
    return Read(path, profile.lines, profile.crlf);
}

bool ProfileGet(const ProfileFile& profile, std::string_view section, std::string_view key,
                std::string& value) {
    std::size_t first = 0, end = 0;
    if (!FindSection(profile.lines, section, first, end)) return false;
    std::string_view k, v;
    for (std::size_t i = first + 1; i < end; ++i) {
        if (!EntryOf(profile.lines[i], k, v) || !SameName(k, key)) continue;
        // Matching single or double quotes around the value are removed. For example, 'x' gives x,
        // while a value that opens with one quote and ends with the other is kept as written.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        value = std::string(v);
        return true;
    }
    return false;
}

std::string ProfileGetString(const ProfileFile& profile, std::string_view section, std::string_view key,
                             std::string_view defaultValue) {
    std::string v;
    return ProfileGet(profile, section, key, v) ? v : std::string(defaultValue);
}

int ProfileGetInt(const ProfileFile& profile, std::string_view section, std::string_view key,
                  int defaultValue) {
    std::string v;
    // Only a missing or empty value gives the default. Reading stops at the first non-digit, so
    // 12ab gives 12 and text without digits gives 0.
    if (!ProfileGet(profile, section, key, v) || v.empty()) return defaultValue;
    std::size_t i = 0;
    bool negative = false;
    if (v[0] == '-' || v[0] == '+') {
        negative = v[0] == '-';
        ++i;
    }
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        // Saturated at the largest 32-bit word; the result wraps like one.
        n = std::min<long long>(n, std::numeric_limits<std::uint32_t>::max());
    }
    // The value passes through unsigned. Example: 3000000000 gives -1294967296, and 4294967295
    // gives -1.
    return int(static_cast<unsigned>(negative ? -n : n));
}

void ProfileApply(std::vector<std::string>& lines, const ProfileWrite& w) {
    const std::string section = OneLine(w.section), key = OneLine(w.key), value = OneLine(w.value);
    std::size_t first = 0, end = 0;
    if (!FindSection(lines, section, first, end)) {
        // A blank line separates a new section from a last line that is not blank.
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
        lines.push_back("[" + section + "]");
        lines.push_back(key + "=" + value);
        return;
    }
    std::string_view k, v;
    // last tracks the last non-blank line of the section, starting at its header.
    std::size_t last = first;
    for (std::size_t i = first + 1; i < end; ++i) {
        if (!Trim(lines[i]).empty()) last = i;
        if (!EntryOf(lines[i], k, v) || !SameName(k, key)) continue;
        // The old line is replaced whole, and the key keeps its spelling from the file.
        lines[i] = std::string(k) + "=" + value;
        return;
    }
    // A new key goes after the section's last non-blank line, before the blank lines that lead to
    // the next header. Example: in [A], x=1, a blank line, [B], the new line lands between x=1 and
    // the blank line.
    lines.insert(lines.begin() + std::ptrdiff_t(last + 1), key + "=" + value);
}

void ProfilePut(ProfileFile& profile, std::string_view section, std::string_view key,
                std::string_view value) {
    ProfileWrite w{std::string(section), std::string(key), std::string(value)};
    // The write is applied at once so that later reads see it, and it is kept for ProfileSave to
    // replay.
    ProfileApply(profile.lines, w);
    profile.writes.push_back(std::move(w));
}

void ProfilePutInt(ProfileFile& profile, std::string_view section, std::string_view key, int value) {
    ProfilePut(profile, section, key, std::to_string(value));
}

int ProfileSave(ProfileFile& profile) {
    std::vector<std::string> lines;
    bool crlf = false;
    // The file is read again so that changes made to it since the load survive, and the recorded
    // writes are replayed over them in order. A missing file reads as empty and receives only the
    // writes.
    if (Read(profile.path, lines, crlf) != 0) {
        lines = profile.lines;  // unreadable now: write what we have
        crlf = profile.crlf;
    } else {
        for (const ProfileWrite& w : profile.writes) ProfileApply(lines, w);
    }
    const std::filesystem::path dir = std::filesystem::path(profile.path).parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    // A directory that cannot be created gives -1 before anything is written.
    if (ec) return -1;
    std::string text;
    // Every line, the last included, ends with the file's line ending.
    for (const std::string& l : lines) text += l + (crlf ? "\r\n" : "\n");
    const int rc = IniReplaceFile(profile.path, text);
    // On failure the writes stay recorded, so a later ProfileSave replays them again.
    if (rc == 0) {
        profile.lines = std::move(lines);
        profile.crlf = crlf;
        profile.writes.clear();
    }
    return rc;
}
