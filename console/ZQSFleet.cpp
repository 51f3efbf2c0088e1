// pelkara-fleet (see ZQSFleet.h): arguments, the checks before anything starts, the children, the poll
// loop, the status line and the summary.
//
// Ownership: the Fleet record owns every descriptor it opens: one signalfd, the shared standard input
// of the children (a pipe nobody writes; the children wait on it like on an operator who types
// nothing), and per instance the read end of its output pipe and its log file. Two descriptors per
// instance, which is what the open-file check counts.
#include "ZQSFleet.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "ZQSLib.h"
#include "ZQWIni.h"
#include "ZQWProcess.h"
#include "ZQWString.h"

namespace {

using Clock = std::chrono::steady_clock;

// CheckLimits multiplies the instance count by this and adds kFdsReserve; for example, -n 100
// needs 100 * 2 + 32 = 232 open files.
constexpr int kFdsPerInstance = 2;  // output pipe, log file
constexpr int kFdsReserve = 32;     // standard streams, signalfd, the shared input, the libraries
// A failed instance waits this long before its first restart; each later failure doubles the wait
// up to kBackoffMaxMs, so the waits run 1, 2, 4, 8, 16, 30, 30 s.
constexpr int kBackoffFirstMs = 1000;
constexpr int kBackoffMaxMs = 30000;
constexpr int kStableRunMs = 30000;  // a run this long starts the back-off anew
// When this runs out during a stop, Loop kills every child that still has a pid and counts it as
// unclean.
constexpr int kStopWaitMs = 15000;   // after SIGTERM, before SIGKILL
constexpr int kTickMs = 1000;        // status refresh
constexpr std::size_t kLineMax = 4096;
// While stopping, Ended counts an exit of 0 or any of these three values as a clean end, because
// they are the console's answers to the stop signal.
constexpr int kExitAborted = 4;           // console: a headless run aborted by the signal
constexpr int kExitTerm = 128 + SIGTERM;  // the console's answer to the stop
constexpr int kExitInt = 128 + SIGINT;    // ... when Ctrl-C of the terminal reached it as well
// Start passes these scenario variables to each child as "+v NAME=VALUE": the instance number, its
// port, its device id and, with --model, its model file.
constexpr const char* kVarInstance = "%90";
constexpr const char* kVarPort = "%91";
constexpr const char* kVarDevice = "%92";
constexpr const char* kVarModel = "$90";

// --help prints this on standard output; Usage prints it on standard error after a parse error.
const char kUsage[] =
    "usage: pelkara-fleet -n N -i INI -s SECTION -p BASEPORT [-d BASEDEVID] [+s SSL] [+r PROC]\n"
    "                     [--model PATTERN] [--logs DIR] [--console PATH] [--status S] [-- ARGS...]\n"
    "  Runs N listening equipment simulators (pelkara-console) from section SECTION of INI and\n"
    "  supervises them. Instance k (0..N-1) gets port BASEPORT+k and device id BASEDEVID+k (default 1):\n"
    "  each gets a copy of INI in DIR in which ${PELKARA_PORT}, ${PELKARA_DEVID}, ${PELKARA_INSTANCE}\n"
    "  and ${PELKARA_MODEL} are replaced, so the section says PORT = ${PELKARA_PORT} and\n"
    "  DEVID = ${PELKARA_DEVID}. The scenario sees %90 = k, %91 = port, %92 = device id, $90 = model.\n"
    "  +s SSL, +r PROC  scenario file and the procedure each instance runs headless\n"
    "  --model PATTERN  a file per instance ({n} is k; relative: from the folder of INI), checked to\n"
    "                   exist, given as ${PELKARA_MODEL} in the copy of INI and as $90\n"
    "  --logs DIR       per instance DIR/SECTION-k.log and DIR/SECTION-k.ini (default fleet-logs)\n"
    "  --console PATH   the console program (default: beside pelkara-fleet, else from PATH)\n"
    "  --status S       without a terminal, a status line every S seconds and at every change\n"
    "  -- ARGS          further console arguments for every instance (default: -a)\n"
    "  Ctrl-C or SIGTERM stops every instance (each separates when selected).\n"
    "exit: 0 every instance ended cleanly; 1 an instance failed or did not stop; 2 refused or usage\n";

// ---- arguments and checks ------------------------------------------------------------------------------

bool ParseInt(const std::string& text, long lo, long hi, int& out) {
    // Base 0 lets strtol read decimal, 0x hex and leading-0 octal, so "-d 0x10" gives 16 and "-d
    // 010" gives 8.
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    // Rejects empty text, text with no digits, trailing characters, overflow (errno ERANGE) and
    // values outside [lo, hi]; out is left untouched on failure.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

// Prints one line on standard error and gives the refusal exit value, so each check can write
// "return Refuse(...)".
int Refuse(const std::string& why) {
    std::fprintf(stderr, "pelkara-fleet: %s\n", why.c_str());
    return FLEET_EXIT_REFUSED;
}

int Usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "pelkara-fleet: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return FLEET_EXIT_REFUSED;
}

// 0 run; 1 --help answered; otherwise a usage error was reported.
int Parse(int argc, const char* const* argv, FleetSettings& s, int& rc) {
    // When an option is repeated, the last value wins, because each branch simply assigns.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        // Moves i past the value, so the value is not read as an option next time round; false
        // when the option is the last argument.
        auto next = [&](std::string& out) {
            if (!more) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            // The comma expression sets rc to 0 and returns 1, so FleetMain stops with exit 0 and
            // starts nothing.
            return rc = 0, 1;
        } else if (a == "-n") {
            if (!next(v) || !ParseInt(v, 1, FLEET_MAX_INSTANCES, s.count))
                return rc = Usage("-n takes the number of instances, 1 to " +
                                  std::to_string(FLEET_MAX_INSTANCES)),
                       1;
        } else if (a == "-i") {
            if (!next(s.ini)) return rc = Usage("-i needs the .ini file"), 1;
        } else if (a == "-s") {
            if (!next(s.section)) return rc = Usage("-s needs the template section"), 1;
        } else if (a == "-p") {
            if (!next(v) || !ParseInt(v, 1, 65535, s.basePort))
                return rc = Usage("-p takes the base port, 1 to 65535"), 1;
        } else if (a == "-d") {
            if (!next(v) || !ParseInt(v, 0, 0x7FFF, s.baseDevice))
                return rc = Usage("-d takes the base device id, 0 to 32767 (0x7FFF)"), 1;
        } else if (a == "+s") {
            if (!next(s.ssl)) return rc = Usage("+s needs the scenario file"), 1;
        } else if (a == "+r") {
            if (!next(s.program) || s.program.empty()) return rc = Usage("+r needs a procedure name"), 1;
        } else if (a == "--model") {
            // Every instance must get its own model file, so a pattern without {n} is refused.
            if (!next(s.model) || s.model.find("{n}") == std::string::npos)
                return rc = Usage("--model needs a file name pattern with {n} (the instance number)"), 1;
        } else if (a == "--logs") {
            if (!next(s.logDir) || s.logDir.empty()) return rc = Usage("--logs needs a directory"), 1;
        } else if (a == "--console") {
            if (!next(s.console)) return rc = Usage("--console needs the program"), 1;
        } else if (a == "--status") {
            if (!next(v) || !ParseInt(v, 1, 3600, s.statusEvery))
                return rc = Usage("--status takes seconds, 1 to 3600"), 1;
        } else if (a == "--") {
            // Everything after "--" goes to the consoles unchanged and replaces the default -a
            // that Start would add.
            s.extra.assign(argv + i + 1, argv + argc);
            break;
        } else {
            return rc = Usage("unknown argument '" + a + "'"), 1;
        }
    }
    // ParseInt never accepts 0 for -n or -p, so a zero count or base port here means the option
    // was not given.
    if (s.count == 0) return rc = Usage("-n N is missing"), 1;
    if (s.ini.empty()) return rc = Usage("-i INI is missing"), 1;
    if (s.section.empty()) return rc = Usage("-s SECTION is missing"), 1;
    if (s.basePort == 0) return rc = Usage("-p BASEPORT is missing"), 1;
    return 0;
}

// The search resumes after the inserted text, so a replacement that contains `what` is not
// expanded again; for example Replace("a{n}b{n}", "{n}", "3") gives "a3b3".
std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
        text.replace(p, what.size(), with);
    return text;
}

// The model file of instance k as written (the pattern with {n} replaced).
std::string ModelOf(const FleetSettings& s, int k) {
    // For example, the pattern "models/m{n}.xml" with k = 7 gives "models/m7.xml"; FromIniDir then
    // makes it absolute.
    return s.model.empty() ? "" : Replace(s.model, "{n}", std::to_string(k));
}

// "/a/b" gives "/a", "/x" gives "/", and a name without a slash gives ".".
std::string Dir(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A file name of the user's: absolute as it stands, else taken from the folder of the .ini file (as
// the console takes it).
std::string FromIniDir(const FleetSettings& s, const std::string& name) {
    // An empty name stays empty, which keeps an omitted +s as "" and so tells the console to run
    // without a scenario.
    return name.empty() || name[0] == '/' ? name : s.iniDir + "/" + name;
}

// What instance k is given: NAME=VALUE, each also the placeholder ${NAME} in the .ini text.
std::vector<std::string> InstanceEnv(const FleetSettings& s, int k) {
    // One list serves both as the child's environment (Start) and as the placeholders of the .ini
    // copy (FleetInstanceText). With base port 5000, base device 1 and k = 3, it gives
    // PELKARA_PORT=5003 and PELKARA_DEVID=4.
    std::vector<std::string> env = {"PELKARA_INSTANCE=" + std::to_string(k),
                                    "PELKARA_PORT=" + std::to_string(s.basePort + k),
                                    "PELKARA_DEVID=" + std::to_string(s.baseDevice + k)};
    if (!s.model.empty()) env.push_back("PELKARA_MODEL=" + FromIniDir(s, ModelOf(s, k)));
    return env;
}

// The section name is lowercased and k is padded to three digits: logs "fleet-logs", section "EQ"
// and k 7 give "fleet-logs/eq-007", to which callers add ".ini" or ".log".
std::string InstanceIni(const FleetSettings& s, int k) {
    std::string sect = s.section;
    for (char& c : sect) c = char(std::tolower(static_cast<unsigned char>(c)));
    char num[16];
    std::snprintf(num, sizeof num, "%03d", k);
    return s.logDir + "/" + sect + "-" + num;  // + ".ini" / ".log"
}

// Where the first block of section `name` ends in an .ini text: the start of the next section line,
// or the end of the text (with a line end added when the last line has none).
std::size_t SectionEnd(std::string& text, const std::string& name) {
    // Leading spaces and tabs of a line are skipped; a line starting with '[' is a header whose
    // trimmed name is compared without case.
    bool inside = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string_view line(text.data() + at, end - at);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.front() == '[') {
            // Once inside the wanted section, the next header ends it; only the first block with
            // that name is found.
            if (inside) return at;
            const std::size_t close = line.find(']');
            // A header without ']' gives an empty name, which matches no section.
            std::string_view head = line.substr(1, close == std::string_view::npos ? 0 : close - 1);
            while (!head.empty() && head.front() == ' ') head.remove_prefix(1);
            while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
            inside = StrEqualNoCase(head, name);
        }
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    // Reached when the section runs to the end of the text or is not there at all; the added line
    // end keeps the inserted block on lines of its own. Example: "[A]\nx=1\n[B]\n" with name "a"
    // returns 8, the offset of "[B]".
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text.size();
}

}  // namespace

// The .ini file of instance k: the user's text with ${NAME} and $(NAME) of InstanceEnv replaced, then
// at the end of each section the file paths of the library (MDMSSG, TRCDIR, QUEDIR) as that section
// reads them, made absolute from the user's folder, since the copy lives in the log directory (the
// section is read last and a later key wins).
std::string FleetInstanceText(const FleetSettings& s, int k) {
    // Both ${NAME} and $(NAME) are replaced, for every pair from InstanceEnv.
    auto subst = [&](std::string v) {
        for (const std::string& e : InstanceEnv(s, k)) {
            const std::size_t eq = e.find('=');
            const std::string name = e.substr(0, eq), value = e.substr(eq + 1);
            v = Replace(Replace(v, "${" + name + "}", value), "$(" + name + ")", value);
        }
        return v;
    };
    // The whole user text is substituted first, so PORT = ${PELKARA_PORT} becomes this instance's
    // port before the path blocks are added.
    std::string text = subst(s.iniText);
    // SectionEnd scans the text again for each section, so offsets stay right after earlier
    // insertions. The paths pass through subst too, so placeholders inside them resolve per
    // instance.
    for (const auto& [section, cfg] : s.sectionPaths) {
        std::string paths = "; ---- pelkara-fleet: instance " + std::to_string(k) + ", the file paths of " +
                            s.ini + " [" + section + "]\n";
        // MDMSSG is written only when it differs from that section's xdir.
        if (cfg.MDMSSG != cfg.xdir) paths += "MDMSSG = " + subst(cfg.MDMSSG) + "\n";
        paths += "TRCDIR = " + subst(cfg.TRCDIR) + "\nQUEDIR = " + subst(cfg.QUEDIR) + "\n";
        text.insert(SectionEnd(text, section), paths);
    }
    return text;
}

namespace {

// path is set before the write, so a failed write's refusal can still name the file.
int WriteInstanceIni(const FleetSettings& s, int k, std::string& path) {
    path = InstanceIni(s, k) + ".ini";
    return IniReplaceFile(path, FleetInstanceText(s, k));
}

// Probes the port by binding it on all IPv4 addresses with SO_REUSEADDR and closing it again; a
// socket that cannot be made counts as free, so this check refuses only on a bind failure. The
// result holds only at the moment of the check.
bool PortFree(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// 1. The file and the template section.
int CheckFile(const FleetSettings& s, std::vector<std::string>& sections) {
    struct stat st {};
    // stat is used only to give the refusal the system's reason, for example "No such file or
    // directory".
    if (stat(s.ini.c_str(), &st) != 0) return Refuse(s.ini + ": " + std::strerror(errno));
    IniSectionNames(s.ini, sections);
    if (std::any_of(sections.begin(), sections.end(),
                    [&](const std::string& n) { return StrEqualNoCase(n, s.section); }))
        return 0;
    std::string list;
    for (const std::string& n : sections) list += (list.empty() ? "" : ", ") + n;
    return Refuse(s.ini + ": template section [" + s.section +
                  "] is not in the file (its sections: " + (list.empty() ? "none" : list) + ")");
}

// 2. The ranges of ports and device ids, and the open files (the soft limit raised as far as the
// hard one allows).
int CheckLimits(const FleetSettings& s) {
    // long arithmetic keeps the sum from overflowing; for example, -p 65500 -n 50 gives a last
    // port of 65549 and is refused.
    const long last = long(s.basePort) + s.count - 1;
    if (last > 65535)
        return Refuse("ports " + std::to_string(s.basePort) + "-" + std::to_string(last) +
                      " go beyond 65535: lower -p or -n");
    if (long(s.baseDevice) + s.count - 1 > 0x7FFF)
        return Refuse("device ids " + std::to_string(s.baseDevice) + "-" +
                      std::to_string(long(s.baseDevice) + s.count - 1) + " go beyond 32767: lower -d or -n");
    const rlim_t need = rlim_t(s.count) * kFdsPerInstance + kFdsReserve;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // The soft limit is raised only when the hard limit allows the need, then read back, since the
    // setrlimit result is not checked.
    if (rl.rlim_cur < need && rl.rlim_max >= need) {
        rl.rlim_cur = need;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < need)
        return Refuse("-n " + std::to_string(s.count) + " needs " + std::to_string(need) +
                      " open files, the limit is " + std::to_string(rl.rlim_cur) + " (hard limit " +
                      std::to_string(rl.rlim_max) + "): raise it (ulimit -n) or start fewer instances");
    return 0;
}

// 3. Each instance's .ini file, written to the log directory; instances 0 and 1 read back as their
// consoles will read them.
int WriteCopies(FleetSettings& s, const std::vector<std::string>& sections, LibConfig& c0, LibConfig& c1) {
    // An existing log directory (EEXIST) is reused; the old .ini copies in it are replaced and the
    // logs are appended to.
    if (mkdir(s.logDir.c_str(), 0755) != 0 && errno != EEXIST)
        return Refuse(s.logDir + ": cannot make the log directory: " + std::strerror(errno));
    LibConfig tmpl;
    if (!IniReadFile(s.ini, s.iniText) || LibReadConfig(tmpl, s.ini, s.section) < 0)
        return Refuse(s.ini + " [" + s.section + "]: cannot be read");
    // iniDir must be set before the copies are written: InstanceEnv and FromIniDir build the
    // absolute model paths from it.
    s.iniDir = tmpl.xdir;
    // DEFAULT and SECSCOMMON get no path block; every other section's paths are read even if it is
    // not the template, and a failed read is not checked here.
    for (const std::string& name : sections) {  // every section's paths, so the copy serves them all
        if (StrEqualNoCase(name, "DEFAULT") || StrEqualNoCase(name, "SECSCOMMON")) continue;
        LibConfig c;
        LibReadConfig(c, s.ini, name);
        s.sectionPaths.emplace_back(name, c);
    }
    for (int k = 0; k < s.count; ++k) {
        std::string path;
        if (WriteInstanceIni(s, k, path) < 0)
            return Refuse(path + ": cannot be written: " + std::strerror(errno));
        // Only instances 0 and 1 are read back; CheckTemplate compares the two to catch values
        // that do not vary per instance.
        if (k < 2 && LibReadConfig(k == 0 ? c0 : c1, path, s.section) < 0)
            return Refuse(path + ": cannot be read");
    }
    return 0;
}

// 4. The template as the instances read it: a listening HSMS side, each instance its own port and its
// own queue and trace files; the ports free; the model files there.
int CheckTemplate(FleetSettings& s, const LibConfig& c0, const LibConfig& c1) {
    const std::string where = s.ini + " [" + s.section + "]";
    // The fleet supervises listening simulators, so it needs HSMS and refuses the active mode.
    if (!(c0.SECSMODE & SECSMODE_HSMS)) return Refuse(where + ": SECSMODE is not HSMS (bit 0x1)");
    if (c0.SECSMODE & SECSMODE_ACTIVE)
        return Refuse(where + ": SECSMODE is active (0x40): the fleet runs simulators that listen");
    // The console side follows the template's equipment bit and becomes the first console argument
    // in Start.
    s.side = (c0.SECSMODE & SECSMODE_EQUIP) ? "+e" : "+h";
    if (s.count > 1) {
        // Equal ports for instances 0 and 1 mean the template does not use ${PELKARA_PORT}.
        if (c0.PORT == c1.PORT)
            return Refuse(where + ": PORT is " + std::to_string(c0.PORT) +
                          " for every instance, so their ports overlap: write PORT = ${PELKARA_PORT}");
        // The same device id is refused only when the instances would also share the queue or the
        // trace folder.
        if (!c0.devid.empty() && !c1.devid.empty() && c0.devid[0] == c1.devid[0] &&
            (c0.QUEDIR == c1.QUEDIR || c0.TRCDIR == c1.TRCDIR))
            return Refuse(where +
                          ": DEVID is the same for every instance, so they would share queue and trace "
                          "files: write DEVID = ${PELKARA_DEVID}");
    }
    // Instance 0 must read exactly the base port, so the ports the fleet checks and reports match
    // those the consoles open.
    if (c0.PORT != s.basePort)
        return Refuse(where + ": PORT reads " + std::to_string(c0.PORT) +
                      " for instance 0, not the base port " + std::to_string(s.basePort) +
                      ": write PORT = ${PELKARA_PORT}");
    for (int k = 0; k < s.count; ++k)
        if (!PortFree(s.basePort + k))
            return Refuse("port " + std::to_string(s.basePort + k) + " (instance " + std::to_string(k) +
                          ") is already in use: the range " + std::to_string(s.basePort) + "-" +
                          std::to_string(s.basePort + s.count - 1) + " overlaps a listening socket");
    struct stat st {};
    // Without --model the loop does not run; with it, each instance's file must exist before
    // anything starts.
    for (int k = 0; k < s.count && !s.model.empty(); ++k) {
        const std::string path = FromIniDir(s, ModelOf(s, k));
        if (stat(path.c_str(), &st) != 0)
            return Refuse("model file of instance " + std::to_string(k) + ": " + path + ": " +
                          std::strerror(errno));
    }
    return 0;
}

// Everything that can be known before the first start, in that order. 0, or the refusal's exit value.
int Check(FleetSettings& s) {
    // The order matters: CheckFile supplies the sections, CheckLimits refuses before any file is
    // written, WriteCopies fills c0 and c1, and CheckTemplate judges them.
    std::vector<std::string> sections;
    LibConfig c0, c1;
    int rc = CheckFile(s, sections);
    if (rc == 0) rc = CheckLimits(s);
    if (rc == 0) rc = WriteCopies(s, sections, c0, c1);
    if (rc == 0) rc = CheckTemplate(s, c0, c1);
    if (rc != 0) return rc;
    // The scenario path is made absolute only once iniDir is known; an empty +s stays empty.
    s.ssl = FromIniDir(s, s.ssl);
    // Without --console, the program beside this one is used when it is executable, else the bare
    // name "pelkara-console".
    if (s.console.empty()) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        const std::string beside = n > 0 ? Dir(std::string(self, std::size_t(n))) + "/pelkara-console" : "";
        s.console = !beside.empty() && access(beside.c_str(), X_OK) == 0 ? beside : "pelkara-console";
    }
    return 0;
}

// ---- the running fleet ---------------------------------------------------------------------------------

std::string Stamp() {
    // Local time, used to mark the start and end of each run in an instance's log.
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

// Ports in the LISTEN state of the kernel's TCP tables.
std::set<int> ListeningPorts() {
    // Each table line gives the slot, the local "ADDR:PORT" in hex and the state; "0A" is the
    // kernel's LISTEN state, so "0100007F:1388" gives port 5000. A table that cannot be opened
    // adds nothing.
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);  // heading
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state;
            if (!(in >> slot >> local >> remote >> state) || state != "0A") continue;
            const std::size_t colon = local.rfind(':');
            if (colon != std::string::npos)
                ports.insert(int(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
        }
    }
    return ports;
}

// The supervisor's view of one child: its process and output pipe, the state of its restarts, and
// counters taken from its display lines.
struct Instance {
    int k = 0;
    int pid = 0;
    int outFd = -1;
    int logFd = -1;
    // The bytes after the last line end read so far, kept until the rest of the line arrives.
    std::string partial;
    bool selected = false;
    bool waiting = false;  // ended, restart pending
    bool done = false;     // ended for good (by itself with 0, or by the stop)
    // Becomes false at any unplanned end or forced kill and is never set back; Summary counts
    // these instances.
    bool clean = true;     // every end so far was clean
    // Counts the unplanned ends; Status shows the total as restarts.
    int failures = 0;
    int lastExit = 0;
    int backoffMs = kBackoffFirstMs;
    Clock::time_point startedAt, restartAt;
    std::uint64_t messages = 0, errors = 0;
};

// Starts every instance, then polls the signalfd and the children's output pipes in one thread,
// restarts failed instances with back-off, keeps the status line and gives the exit value from
// Summary.
class Fleet {
  public:
    // s_ is a reference, so the settings must outlive the Fleet; FleetMain keeps them on its stack
    // for the whole run.
    explicit Fleet(const FleetSettings& s) : s_(s), inst_(std::size_t(s.count)) {}
    // Closes the descriptors only; any children still running are not signalled here.
    ~Fleet() {
        for (Instance& i : inst_) {
            if (i.outFd >= 0) close(i.outFd);
            if (i.logFd >= 0) close(i.logFd);
        }
        if (sigFd_ >= 0) close(sigFd_);
        if (inRead_ >= 0) close(inRead_);
        if (inWrite_ >= 0) close(inWrite_);
    }

    int Run() {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGCHLD);
        // Blocking these signals lets them arrive only through the signalfd that poll watches;
        // SIGCHLD is included so a child's end wakes the loop. With SIGPIPE ignored, a write to a
        // closed pipe fails with an error instead of ending the process.
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        signal(SIGPIPE, SIG_IGN);
        sigFd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
        int in[2];
        // The write end of the shared input stays open and is never written, so the children's
        // reads of standard input wait instead of seeing its end.
        if (sigFd_ < 0 || pipe2(in, O_CLOEXEC) != 0)
            return Refuse("no signalfd or pipe: " + std::string(std::strerror(errno)));
        inRead_ = in[0];
        inWrite_ = in[1];
        // With a terminal the status line is redrawn in place; otherwise it is printed as whole
        // lines (see Status).
        tty_ = isatty(1) != 0;
        for (int k = 0; k < s_.count; ++k) {
            inst_[std::size_t(k)].k = k;
            const std::string log = InstanceIni(s_, k) + ".log";
            // O_APPEND keeps the output of every restart in one log; a log that cannot be opened
            // refuses the run before any child starts.
            inst_[std::size_t(k)].logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (inst_[std::size_t(k)].logFd < 0) return Refuse(log + ": " + std::strerror(errno));
        }
        Event("starting " + std::to_string(s_.count) + " instances of [" + s_.section + "], ports " +
              std::to_string(s_.basePort) + "-" + std::to_string(s_.basePort + s_.count - 1) + ", logs in " +
              s_.logDir + "/");
        for (Instance& i : inst_) Start(i);
        Loop();
        return Summary();
    }

  private:
    // Builds the console's command line, spawns it with the shared input and its output and error
    // on a new pipe, and resets the per-run state.
    void Start(Instance& i) {
        const int port = s_.basePort + i.k, dev = s_.baseDevice + i.k;
        std::vector<std::string> argv = {s_.console, s_.side,   "-i", InstanceIni(s_, i.k) + ".ini",
                                         "-s",       s_.section};
        argv.insert(argv.end(), {"+v", std::string(kVarInstance) + "=" + std::to_string(i.k)});
        argv.insert(argv.end(), {"+v", std::string(kVarPort) + "=" + std::to_string(port)});
        argv.insert(argv.end(), {"+v", std::string(kVarDevice) + "=" + std::to_string(dev)});
        if (!s_.model.empty())
            argv.insert(argv.end(), {"+v", std::string(kVarModel) + "=" + FromIniDir(s_, ModelOf(s_, i.k))});
        // +s is always passed, even empty, so an omitted scenario means none rather than the
        // console's default name.
        argv.insert(argv.end(), {"+s", s_.ssl});  // "" : no scenario (not the console's default name)
        if (!s_.program.empty()) argv.insert(argv.end(), {"+r", s_.program});
        if (s_.extra.empty())
            argv.push_back("-a");
        else
            argv.insert(argv.end(), s_.extra.begin(), s_.extra.end());
        int out[2];
        // A pipe failure is treated as an end of the run, so Ended schedules a retry unless the
        // fleet is stopping.
        if (pipe2(out, O_CLOEXEC) != 0) {
            Ended(i, -1, "no pipe: " + std::string(std::strerror(errno)));
            return;
        }
        ProcIo io;
        io.in = inRead_;
        io.out = out[1];
        io.errToOut = true;
        io.env = InstanceEnv(s_, i.k);
        int pid = 0;
        const int rc = ProcSpawnIo(argv, io, &pid);
        // The parent closes its copy of the write end, so the read end reaches its end once the
        // child's copy closes.
        close(out[1]);
        if (rc < 0) {
            close(out[0]);
            Ended(i, -1, "cannot start " + s_.console + " (" + std::to_string(rc) + ")");
            return;
        }
        // Non-blocking, so Drain can read until EAGAIN without stalling the poll loop.
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        i.pid = pid;
        i.outFd = out[0];
        i.waiting = false;
        i.selected = false;
        i.partial.clear();
        i.startedAt = Clock::now();
        std::string cmd;
        for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
        Log(i, "==== " + Stamp() + " pelkara-fleet: instance " + std::to_string(i.k) + " started, pid " +
                   std::to_string(pid) + ", port " + std::to_string(port) + ", device id " +
                   std::to_string(dev) + ": " + cmd + "\n");
        Event("instance " + std::to_string(i.k) + " started (pid " + std::to_string(pid) + ", port " +
              std::to_string(port) + ")");
    }

    void Log(Instance& i, const std::string& text) {
        // A failed log write is ignored; the run goes on.
        if (i.logFd >= 0) (void)!write(i.logFd, text.data(), text.size());
    }

    // A line above the status line.
    void Event(const std::string& text) {
        // "\r\033[K" moves to the start of the line and erases it, so the event replaces the
        // status line, which is then drawn again below it.
        if (tty_) std::fputs("\r\033[K", stdout);
        std::printf("pelkara-fleet: %s\n", text.c_str());
        if (tty_ && shown_) std::fputs(statusText_.c_str(), stdout);
        std::fflush(stdout);
    }

    // Reads what the child wrote: to the log, and its display lines to the status.
    void Drain(Instance& i) {
        // Reads until the pipe is empty (EAGAIN), or until its end or an error, which closes it so
        // poll stops watching it.
        char buf[16384];
        for (;;) {
            const ssize_t n = read(i.outFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0 || errno != EAGAIN) {
                    close(i.outFd);
                    i.outFd = -1;
                }
                return;
            }
            // The raw bytes go to the log before any splitting, so the log keeps everything,
            // including partial lines.
            if (i.logFd >= 0) (void)!write(i.logFd, buf, std::size_t(n));
            i.partial.append(buf, std::size_t(n));
            std::size_t from = 0;
            // Only complete lines are classified; the bytes after the last line end stay in
            // partial for the next read.
            for (std::size_t nl; (nl = i.partial.find('\n', from)) != std::string::npos; from = nl + 1)
                Classify(i, std::string_view(i.partial).substr(from, nl - from));
            i.partial.erase(0, from);
            // A remainder longer than kLineMax is dropped so partial cannot grow without bound;
            // the bytes are still in the log.
            if (i.partial.size() > kLineMax) i.partial.clear();  // a line without end: not a display line
        }
    }

    // '<' and '>' lines count as messages; '@' lines update the selected state and count timeouts
    // and rejections; any other line containing "rror" (Error or error) counts as an error. For
    // example, "@ Selected" sets selected.
    static void Classify(Instance& i, std::string_view line) {
        if (line.empty()) return;
        if (line[0] == '<' || line[0] == '>') ++i.messages;
        if (line[0] == '@') {
            if (line.find("Selected") != std::string_view::npos) i.selected = true;
            if (line.find("Separated") != std::string_view::npos ||
                line.find("Not connected") != std::string_view::npos ||
                line.find("Deselected") != std::string_view::npos)
                i.selected = false;
            if (line.find("Timeout") != std::string_view::npos ||
                line.find("Rejected") != std::string_view::npos)
                ++i.errors;
        } else if (line.find("rror") != std::string_view::npos) {
            ++i.errors;
        }
    }

    void Reap() {
        signalfd_siginfo si;
        // The signalfd is non-blocking, so every queued signal is read; SIGCHLD only wakes the
        // loop, and the waitpid loop below finds the children that ended.
        while (read(sigFd_, &si, sizeof si) == sizeof si) {
            if (si.ssi_signo == SIGINT || si.ssi_signo == SIGTERM) StopAll();
        }
        for (;;) {
            int status = 0;
            // WNOHANG reaps every child that has ended without waiting; a pid that matches no
            // instance is ignored.
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            for (Instance& i : inst_)
                if (i.pid == pid) {
                    // The output still in the pipe is read before Ended closes it, so the last
                    // lines reach the log and the counters.
                    if (i.outFd >= 0) Drain(i);
                    Ended(i, ProcExitStatus(status), "");
                }
        }
    }

    // Records an end and decides what follows: while stopping, the instance is done; exit 0 of a
    // headless procedure is done; any other end, even exit 0 without +r, counts as a failure and
    // schedules a restart.
    void Ended(Instance& i, int exit, const std::string& why) {
        i.pid = 0;
        i.selected = false;
        i.lastExit = exit;
        if (i.outFd >= 0) {
            close(i.outFd);
            i.outFd = -1;
        }
        const std::string text = "instance " + std::to_string(i.k) + " ended with exit " +
                                 std::to_string(exit) + (why.empty() ? "" : " (" + why + ")");
        Log(i, "==== " + Stamp() + " pelkara-fleet: " + text + "\n");
        if (stopping_) {
            i.done = true;
            if (exit != 0 && exit != kExitTerm && exit != kExitInt && exit != kExitAborted) i.clean = false;
            return;
        }
        if (exit == 0 && !s_.program.empty()) {  // a headless procedure that reached its end
            i.done = true;
            Event(text + ": its procedure ended");
            return;
        }
        ++i.failures;
        i.clean = false;
        const auto ran =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - i.startedAt).count();
        // A run of at least 30 s resets the wait to 1 s before it is used; the wait is then
        // doubled for the next failure, up to 30 s.
        if (ran >= kStableRunMs) i.backoffMs = kBackoffFirstMs;
        i.waiting = true;
        i.restartAt = Clock::now() + std::chrono::milliseconds(i.backoffMs);
        // The seconds shown are the wait in whole seconds, before the doubling below.
        Event(text + "; restart " + std::to_string(i.failures) + " in " + std::to_string(i.backoffMs / 1000) +
              " s");
        i.backoffMs = std::min(i.backoffMs * 2, kBackoffMaxMs);
    }

    void StopAll() {
        // The first signal sends SIGTERM and waits up to kStopWaitMs; a second one kills every
        // child that still has a pid.
        if (stopping_) {  // a second signal: no more waiting
            Event("second stop request: killing what still runs");
            for (Instance& i : inst_)
                if (i.pid > 0) {
                    kill(i.pid, SIGKILL);
                    i.clean = false;
                }
            return;
        }
        stopping_ = true;
        stopDeadline_ = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
        Event("stopping: each instance separates when selected and ends");
        for (Instance& i : inst_) {
            if (i.pid > 0) kill(i.pid, SIGTERM);
            // An instance waiting for its restart will not be started again, so it ends here.
            if (i.waiting) {
                i.waiting = false;
                i.done = true;
            }
        }
    }

    bool AllEnded() const {
        return std::all_of(inst_.begin(), inst_.end(),
                           [](const Instance& i) { return i.pid == 0 && !i.waiting; });
    }

    // Counts the instances; an instance counts as listening only when its port is in the kernel's
    // LISTEN table, and the message rate is the growth of the total since the last call divided by
    // the seconds since then.
    void Status(bool force) {
        const auto now = Clock::now();
        const double secs = std::chrono::duration<double>(now - lastTick_).count();
        std::uint64_t messages = 0, errors = 0;
        int running = 0, listening = 0, selected = 0, failed = 0, restarts = 0;
        const std::set<int> ports = ListeningPorts();
        for (const Instance& i : inst_) {
            messages += i.messages;
            errors += i.errors;
            restarts += i.failures;
            if (i.pid > 0) ++running;
            if (i.pid > 0 && ports.count(s_.basePort + i.k)) ++listening;
            if (i.pid > 0 && i.selected) ++selected;
            // "failed" counts instances waiting for their restart.
            if (i.waiting) ++failed;
        }
        const double rate = secs > 0 ? double(messages - lastMessages_) / secs : 0;
        lastMessages_ = messages;
        lastTick_ = now;
        char counts[160];
        std::snprintf(counts, sizeof counts,
                      "running %d/%d  listening %d  selected %d  failed %d  restarts %d", running, s_.count,
                      listening, selected, failed, restarts);
        char text[256];
        std::snprintf(text, sizeof text, "%s  msg/s %.0f  errors %llu", counts, rate,
                      (unsigned long long)errors);
        statusText_ = std::string("pelkara-fleet: ") + text;
        if (tty_) {
            std::printf("\r\033[K%s", statusText_.c_str());
            shown_ = true;
        } else if (force || counts != lastCounts_ ||
                   now - lastPrinted_ >= std::chrono::seconds(s_.statusEvery)) {
            std::printf("%s\n", statusText_.c_str());
            lastPrinted_ = now;
        }
        lastCounts_ = counts;
        std::fflush(stdout);
    }

    void Loop() {
        lastTick_ = lastPrinted_ = Clock::now();
        auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
        std::vector<pollfd> fds;
        std::vector<Instance*> owners;
        for (;;) {
            // While stopping, the loop waits until no child runs; otherwise it ends once every
            // instance is done, as when all headless procedures ended with 0.
            if (stopping_ && AllEnded()) break;
            if (!stopping_ &&
                std::all_of(inst_.begin(), inst_.end(), [](const Instance& i) { return i.done; }))
                break;
            auto now = Clock::now();
            if (stopping_ && now >= stopDeadline_) {
                for (Instance& i : inst_)
                    if (i.pid > 0) {
                        Event("instance " + std::to_string(i.k) + " did not stop within 15 s: killed");
                        kill(i.pid, SIGKILL);
                        i.clean = false;
                    }
                // Moving the deadline an hour on stops the kills and their events from repeating
                // on every pass, and keeps the poll timeout from staying at zero.
                stopDeadline_ = now + std::chrono::hours(1);
            }
            // The poll wakes at the earliest of the next status tick, a pending restart and the
            // stop deadline; restarts that are due start here.
            auto wake = nextTick;
            for (Instance& i : inst_) {
                if (i.waiting && !stopping_) {
                    if (i.restartAt <= now)
                        Start(i);
                    else
                        wake = std::min(wake, i.restartAt);
                }
            }
            if (stopping_) wake = std::min(wake, stopDeadline_);
            // Slot 0 is always the signalfd; owners runs parallel to fds, so owners[f] is the
            // instance of fds[f].
            fds.assign(1, pollfd{sigFd_, POLLIN, 0});
            owners.assign(1, nullptr);
            for (Instance& i : inst_)
                if (i.outFd >= 0) {
                    fds.push_back(pollfd{i.outFd, POLLIN, 0});
                    owners.push_back(&i);
                }
            // Rounding up keeps a wait of less than 1 ms from becoming a zero timeout and a busy
            // loop.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
            const int rc = poll(fds.data(), nfds_t(fds.size()), int(std::max<long long>(ms, 0)));
            if (rc < 0 && errno != EINTR) break;
            for (std::size_t f = 1; rc > 0 && f < fds.size(); ++f)
                if (fds[f].revents && owners[f]->outFd >= 0) Drain(*owners[f]);
            if (rc > 0 && (fds[0].revents & POLLIN)) Reap();
            if (Clock::now() >= nextTick) {
                Status(false);
                nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
            }
        }
        Status(true);
        if (tty_) std::fputs("\n", stdout);
    }

    // An instance counts as unclean if any of its ends was unclean; the exit is clean only when
    // none was.
    int Summary() {
        int unclean = 0;
        for (const Instance& i : inst_) {
            if (i.clean) continue;
            ++unclean;
            std::printf("pelkara-fleet: instance %d (port %d): %d failure(s), last exit %d\n", i.k,
                        s_.basePort + i.k, i.failures, i.lastExit);
        }
        if (unclean == 0)
            std::printf("pelkara-fleet: all %d instances ended cleanly\n", s_.count);
        else
            std::printf("pelkara-fleet: %d of %d instances did not end cleanly (see %s/)\n", unclean,
                        s_.count, s_.logDir.c_str());
        std::fflush(stdout);
        return unclean == 0 ? FLEET_EXIT_CLEAN : FLEET_EXIT_UNCLEAN;
    }

    const FleetSettings& s_;
    std::vector<Instance> inst_;
    int sigFd_ = -1, inRead_ = -1, inWrite_ = -1;
    bool tty_ = false, shown_ = false, stopping_ = false;
    Clock::time_point stopDeadline_, lastTick_, lastPrinted_;
    std::uint64_t lastMessages_ = 0;
    std::string statusText_, lastCounts_;
};

}  // namespace

// Parsing, then every check, then the run; a refusal or a usage error returns before anything
// starts.
int FleetMain(int argc, const char* const* argv) {
    FleetSettings s;
    int rc = 0;
    if (Parse(argc, argv, s, rc) != 0) return rc;
    if ((rc = Check(s)) != 0) return rc;
    Fleet fleet(s);
    return fleet.Run();
}
