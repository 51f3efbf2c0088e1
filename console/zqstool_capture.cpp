// zqstool capture: a recorded conversation (a pcap file of the controller's PCAPFILE, or any capture
// of HSMS over TCP) printed as timed SML text.
//
//   zqstool capture FILE.pcap [--defs FILE] [--sf LIST] [--device N] [--from T] [--to T] [--nocontrol]
//
// Each message is a comment line (date and time, seconds since the first message, the two ends, the
// device id, the system bytes, the S/F code with W, and the definition's name when --defs is given and
// identifies the body), then the message in SML text, ended by ".". Control messages are only the
// comment line with their name (Select.req ...), unless --nocontrol drops them. Filters: --sf a
// comma-separated list of SxFy or Sx (a whole stream); --device the device id; --from/--to a time as
// "+SECONDS" from the first message or the clock time "HH:MM:SS[.mmm]" (local time).
//
// Exit codes: 0 done; 1 the file cannot be read or holds no message, or a definition file that does
// not load; 2 usage error. Single-threaded; the reader checks every length in the file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ZQSCaptureRead.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQSSml.h"
#include "zqstool.h"

namespace {

const char kUsage[] =
    "usage: zqstool capture FILE.pcap [--defs FILE] [--sf LIST] [--device N] [--from T] [--to T] "
    "[--nocontrol]\n"
    "  prints every HSMS (or SECS-I) message of the capture as timed SML text\n"
    "  --defs: name each data message from this definition file\n"
    "  --sf: only these messages, e.g. S6F11,S2F41 or S6 for a whole stream\n"
    "  --device: only this device id\n"
    "  --from, --to: time as +SECONDS from the first message or HH:MM:SS[.mmm] (local clock)\n"
    "  --nocontrol: leave out the control messages (Select, Linktest ...)\n";

int Usage(const char* why) {
    return ZqsToolUsage("capture", kUsage, why);
}

// A time bound: relative (seconds from the first message) or a clock time of day in milliseconds.
struct Bound {
    bool set = false, relative = false;
    double value = 0;  // seconds (relative) or milliseconds of the day (clock)
};

bool ParseBound(const char* s, Bound& b) {
    char* end = nullptr;
    b.set = true;
    if (s[0] == '+') {
        b.relative = true;
        b.value = std::strtod(s + 1, &end);
        return end != s + 1 && *end == '\0' && b.value >= 0;
    }
    int h = 0, m = 0, n = 0;
    double sec = 0;
    if (std::sscanf(s, "%2d:%2d:%lf%n", &h, &m, &sec, &n) != 3 || s[n] != '\0' || h > 23 || m > 59 ||
        sec >= 60)
        return false;
    b.value = (h * 3600 + m * 60) * 1000.0 + sec * 1000.0;
    return true;
}

// "S6F11", "S6": true with the stream and function (-1: any).
bool ParseSf(const std::string& s, int& stream, int& function) {
    int n = 0;
    function = -1;
    if (std::sscanf(s.c_str(), "%*1[sS]%3d%n", &stream, &n) != 1) return false;
    if (s[std::size_t(n)] == '\0') return stream >= 0 && stream <= 127;
    int k = 0;
    if (std::sscanf(s.c_str() + n, "%*1[fF]%3d%n", &function, &k) != 1 || s[std::size_t(n + k)] != '\0')
        return false;
    return stream >= 0 && stream <= 127 && function >= 0 && function <= 255;
}

struct Options {
    const char* file = nullptr;
    const char* defs = nullptr;
    std::vector<std::pair<int, int>> sf;
    int device = -1;
    Bound from, to;
    bool control = true;
};

bool Passes(const Options& o, const CapturedMessage& m, double sinceStart, double msOfDay) {
    const bool data = CaptureIsData(m);
    if (!data && !o.control) return false;
    if (o.device >= 0 && (m.header.devid & 0x7FFF) != o.device && !(m.header.devid == MSSG_CONTROL_SESSION))
        return false;
    if (!o.sf.empty()) {
        if (!data) return false;
        bool any = false;
        for (const auto& [s, f] : o.sf)
            any |= (m.header.stream & 0x7F) == s && (f < 0 || m.header.function == f);
        if (!any) return false;
    }
    for (const Bound* b : {&o.from, &o.to}) {
        if (!b->set) continue;
        const double at = b->relative ? sinceStart : msOfDay;
        if (b == &o.from ? at < b->value : at > b->value) return false;
    }
    return true;
}

}  // namespace

int ZqsToolCapture(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&](const char* what) -> const char* {
            return i + 1 < argc ? argv[++i] : (Usage(what), nullptr);
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--defs") {
            if (!(o.defs = next("--defs needs a definition file"))) return 2;
        } else if (a == "--sf") {
            const char* v = next("--sf needs a list such as S6F11,S2");
            if (!v) return 2;
            std::string list = v;
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                int s = 0, f = 0;
                if (!ParseSf(list.substr(at, comma - at), s, f))
                    return Usage("--sf: each entry is SxFy or Sx");
                o.sf.emplace_back(s, f);
                at = comma + 1;
            }
        } else if (a == "--device") {
            const char* v = next("--device needs a device id");
            char* end = nullptr;
            if (!v) return 2;
            o.device = int(std::strtol(v, &end, 0));
            if (*end != '\0' || o.device < 0 || o.device > 0x7FFF) return Usage("--device needs 0 to 32767");
        } else if (a == "--from" || a == "--to") {
            const char* v = next("--from and --to need a time");
            if (!v) return 2;
            if (!ParseBound(v, a == "--from" ? o.from : o.to))
                return Usage("a time is +SECONDS or HH:MM:SS[.mmm]");
        } else if (a == "--nocontrol") {
            o.control = false;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else if (!o.file) {
            o.file = argv[i];
        } else {
            return Usage("one capture file only");
        }
    }
    if (!o.file) return Usage("no capture file");

    std::vector<CapturedMessage> msgs;
    CaptureReadStats stats;
    std::string error;
    const int rc = CaptureRead(o.file, msgs, stats, error);
    if (rc < 0) {
        std::fprintf(stderr, "zqstool capture: %s: %s\n", o.file, error.c_str());
        return 1;
    }
    if (!error.empty()) std::fprintf(stderr, "zqstool capture: %s: %s\n", o.file, error.c_str());
    MDTable t;
    bool named = false;
    if (o.defs) {
        MDLoadConfig cfg;
        const int lrc = MDMssgLoad(&t, 0, &cfg, o.defs);
        if (lrc < 0) {
            std::fprintf(stderr, "zqstool capture: %s: the definitions do not load (%d)\n", o.defs, lrc);
            return 1;
        }
        named = true;
    }
    const double first = msgs.empty() ? 0 : double(msgs[0].sec) + msgs[0].usec / 1e6;
    for (const CapturedMessage& m : msgs) {
        const double since = double(m.sec) + m.usec / 1e6 - first;
        const time_t sec = time_t(m.sec);
        tm lt{};
        localtime_r(&sec, &lt);
        const double msOfDay = (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) * 1000.0 + m.usec / 1000.0;
        if (!Passes(o, m, since, msOfDay)) continue;
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d +%.3f", lt.tm_year + 1900,
                      lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, m.usec / 1000, since);
        const bool data = CaptureIsData(m);
        std::printf("// %s  %s > %s  DEV %d  SB 0x%08x  ", stamp, m.from.c_str(), m.to.c_str(),
                    m.header.devid & (m.secs1 ? 0x7FFF : 0xFFFF), unsigned(MssgXidWord(m.header)));
        if (!data) {
            std::printf("%s\n", CaptureControlName(m));
            continue;
        }
        SmlMessage s;
        s.stream = m.header.stream & 0x7F;
        s.function = m.header.function;
        s.wbit = (m.header.stream & MSSG_WBIT) != 0;
        std::printf("S%dF%d%s", s.stream, s.function, s.wbit ? " W" : "");
        if (named) {
            char name[MD_NAMESZ] = {};
            if (MDMssgFind(&t, 0, m.body.data(), int(m.body.size()), MssgSF(s.stream, s.function), name,
                           sizeof name) >= 0) {
                std::printf("  %s", name);
                MDMssgFindEnd(&t, 0);
            }
        }
        std::printf("\n");
        if (SmlFromBody(m.body.data(), m.body.size(), s.body, &s.hasBody) < 0) {
            std::printf("// the body is no valid SECS-II (%zu bytes)\n.\n", m.body.size());
            continue;
        }
        std::fputs(SmlWrite(s).c_str(), stdout);
    }
    if (stats.skipped || stats.gaps || stats.dropped)
        std::fprintf(
            stderr, "zqstool capture: %s: %llu records, %llu not HSMS, %llu gaps, %llu messages incomplete\n",
            o.file, (unsigned long long)stats.records, (unsigned long long)stats.skipped,
            (unsigned long long)stats.gaps, (unsigned long long)stats.dropped);
    if (named) MDMssgUnload(&t, 0);
    if (msgs.empty()) {
        std::fprintf(stderr, "zqstool capture: %s: no messages in this capture\n", o.file);
        return 1;
    }
    return 0;
}
