// Old-file removal of the communication trace: once a day, after the configured time of day, trace
// files in TRCDIR and queue overflow files in QUEDIR that were last modified before the cut-off day are
// deleted; date directories of the trace files are removed when they become empty.
//
// Threads: called by the controller's housekeeping on its control thread only (removalDay is its own).
// Errors: a directory that cannot be listed or a file that cannot be deleted is skipped; nothing stops
// the housekeeping. Validated input: only names of regular files (and, for the date-directory naming,
// directories) that match the fixed patterns are touched; "." and ".." are never candidates.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZQSTrace.h"
#include "ZQWCode.h"
#include "ZQWTime.h"

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int CivilFromDays(long z) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
    return static_cast<int>(y * 10000 + m * 100 + d);
}

// Names in a directory, "." and ".." skipped.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return names;
    while (dirent* ent = readdir(d)) {
        std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    closedir(d);
    return names;
}

std::string Join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Regular file last modified before the cut-off day.
bool OldRegularFile(const std::string& path, int cutoff) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return TimeDate(static_cast<std::int64_t>(st.st_mtime)) < cutoff;
}

// Deletes the old files of dir that match pattern; label prefixes the logged name ("" or "dir/").
int RemoveMatching(TraceSet& ts, const std::string& dir, const char* pattern, int cutoff,
                   const std::string& label) {
    int removed = 0;
    for (const std::string& name : ListDir(dir)) {
        if (!TracePatternMatch(pattern, name)) continue;
        const std::string path = Join(dir, name);
        if (!OldRegularFile(path, cutoff)) continue;
        if (unlink(path.c_str()) != 0) continue;
        ++removed;
        TraceLog(ts, TRACE_STREAM_P, __FILE__, __LINE__, 2, "CT", "  Remove [%s%s]", label.c_str(),
                 name.c_str());
    }
    return removed;
}

}  // namespace

bool TracePatternMatch(std::string_view pattern, std::string_view name) {
    const TextCode code = CodeResolve(TextCode::Auto, name);
    const TextCode pcode = CodeResolve(TextCode::Auto, pattern);
    std::string cand;
    size_t ni = 0;
    size_t pi = 0;
    while (pi < pattern.size()) {
        const char c = pattern[pi];
        if (c == '?') {
            if (ni < name.size()) {
                const size_t n = CodeCharLen(name, ni, code);
                cand.append(name.substr(ni, n));
                ni += n;
            } else {
                cand += '?';
            }
            ++pi;
        } else if (c == '*') {
            ++pi;
            size_t end = pi;
            while (end < pattern.size() && pattern[end] != '*' && pattern[end] != '?') ++end;
            const std::string_view lit = pattern.substr(pi, end - pi);
            size_t stop = name.size();
            if (!lit.empty()) {
                // First character boundary of the name where the literal text begins.
                for (size_t k = ni; k < name.size(); k += CodeCharLen(name, k, code)) {
                    if (name.substr(k, lit.size()) == lit) {
                        stop = k;
                        break;
                    }
                }
            } else if (pi < pattern.size()) {
                stop = ni;  // '*' directly followed by '?' or '*': nothing to copy
            }
            cand.append(name.substr(ni, stop - ni));
            ni = stop;
        } else {
            const size_t n = CodeCharLen(pattern, pi, pcode);
            cand.append(pattern.substr(pi, n));
            pi += n;
            if (ni < name.size()) ni += CodeCharLen(name, ni, code);
        }
    }
    return cand == name;
}

int TraceDateAdd(int yyyymmdd, int days) {
    const long z = DaysFromCivil(yyyymmdd / 10000, yyyymmdd / 100 % 100, yyyymmdd % 100);
    return CivilFromDays(z + days);
}

void TraceSetRemovalDay(TraceSet& ts, int today, int hhmmss) {
    const int delday = ts.settings.trcdelday;
    const int deltime = std::abs(ts.settings.trcdeltime);
    if (delday < 0) {
        ts.removalDay = 0;
        return;
    }
    ts.removalDay = hhmmss > deltime ? today : TraceDateAdd(today, -1);
}

int TraceRemoveOldFiles(TraceSet& ts, int today, int hhmmss) {
    const TraceSettings& s = ts.settings;
    const int days = std::abs(s.trcdelday);
    if (days < 1) return -1;
    if (ts.removalDay != 0) {
        if (ts.removalDay >= today) return -1;
        if (hhmmss <= std::abs(s.trcdeltime)) return -1;
    }
    const int cutoff = TraceDateAdd(today, -days);
    TraceLog(ts, TRACE_STREAM_P, __FILE__, __LINE__, 1, "CT", "Remove old file before %08d on %s and %s.",
             cutoff, s.trcdir.c_str(), s.quedir.c_str());
    ts.removalDay = today;

    // Patterns by the file naming of TRCTOUT bits 4-6; 1 and 5 name date directories holding the files.
    static const char* const kPatterns[8] = {
        "t??????.trc",       "t??????.trc",       "??????.t??????.trc",       "t??????.??????.trc",
        "t??????.????*.trc", "t??????.????*.trc", "??????.t??????.????*.trc", "t??????.??????.????*.trc"};
    const int naming = (s.trctout >> 4) & 7;
    int removed = 0;
    if (naming == 1 || naming == 5) {
        for (const std::string& sub : ListDir(s.trcdir)) {
            if (!TracePatternMatch("??????", sub)) continue;
            const std::string dir = Join(s.trcdir, sub);
            struct stat st {};
            if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            const int n = RemoveMatching(ts, dir, kPatterns[naming], cutoff, sub + "/");
            removed += n;
            if (n > 0 && ListDir(dir).empty()) rmdir(dir.c_str());  // emptied by this removal
        }
    } else {
        removed += RemoveMatching(ts, s.trcdir, kPatterns[naming], cutoff, "");
    }
    removed += RemoveMatching(ts, s.quedir, "q??????.zqq.??????", cutoff, "");
    return removed;
}
