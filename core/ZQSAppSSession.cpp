// ZQSAppS session: one simulation run from ZQSProc to the end of the stop sequence, the areas, the
// connection control requests, settings, queries, reloads, the information record and the automatic
// connect thread.
//
// Threads and ownership:
//   - ZQSProc, SimStop and every request run on a front-end thread; a start and a stop never overlap
//     (the start is refused while the stop thread runs, and a second start while a simulation runs).
//   - The stop thread (SimStop) owns the whole stop sequence: it ends and joins the automatic connect
//     thread and the continuous send loop, asks the scenario to abort, sends Separate, closes the
//     library (CommClose joins the API's callback threads, so no receive handler is left), and only
//     then frees the scenario, the definitions and the information record. The next ZQSProc (or the
//     process exit) joins the stop thread.
//   - The automatic connect thread makes its requests under connectLock and re-checks its end mark
//     after taking it; the stop thread sets the end mark and fbrk, takes connectLock once as a fence
//     (never while waiting for the thread) and then joins the thread.
//   - The library's link outcomes (SimLinkHandler) come on its line threads: they are shown under
//     linkMutex without the display lock, a failure once until it changes or the link comes up; an
//     end of the library that no stop asked for calls the front end's hook (SimSetLibraryEndHook).
//
// Errors: ZQSProc returns 0 or a negative code with the failed step in its step code, and keeps the
// line that names the file (with the path tried), section or key at fault (SimStartDetail); any
// failure after the library is opened runs a quiet stop. Requests return the library's result. Each
// definition load shows what it made of the file (messages, skipped lines).
//
// Validated input: paths and names are cut to their fields; device-ID lists and table sizes from the
// configuration are bounded by XDEV; section names come from the ini reader (bounded there).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "ZQSAppSIn.h"
#include "ZQWIni.h"
#include "ZQWString.h"
#include "ZQWSystem.h"

#ifndef PELKARA_BUILD_DATE
#define PELKARA_BUILD_DATE __DATE__
#define PELKARA_BUILD_TIME __TIME__
#endif

namespace {

const char* const kVersion = "23.063";
const char* const kVersionDate = "231101";

// The areas are never freed: threads of a late stop may still read them at process exit.
ZQSSCAcb* const gCA = new ZQSSCAcb;
ZQSSSAcb* const gSA = new ZQSSSAcb;
SimScenarioHooks gHooks;
std::shared_mutex gMDGuard;
thread_local int tMDDepth = 0;

std::mutex gProgMutex;
std::string gProgName;
std::atomic<SimItemEditFn> gEditor{nullptr};

// Start and stop bookkeeping (front-end threads; gRunMutex).
std::mutex gRunMutex;
bool gActive = false;  // a simulation was started and its stop has not begun

// The stop thread, joined by the next start or at process exit.
struct StopThread {
    std::mutex m;
    std::thread t;
    // The display queue is made first, so that it outlives this owner at exit: a stop still
    // running then shows its last line before the queue goes.
    StopThread() { SimDisplayFlush(0); }
    ~StopThread() {
        std::lock_guard<std::mutex> lk(m);
        if (t.joinable()) t.join();
    }
    void Join() {
        std::lock_guard<std::mutex> lk(m);
        if (t.joinable()) t.join();
    }
};
StopThread gStop;

std::condition_variable gStateCv;
std::mutex gStateMutex;

void SetState(int s) {
    {
        std::lock_guard<std::mutex> lk(gStateMutex);
        gCA->state.store(s);
    }
    gStateCv.notify_all();
}

bool QuietProgram() {
    std::lock_guard<std::mutex> lk(gProgMutex);
    return gProgName == "zqss";
}

std::string Joined(const char* path) {
    std::string p = path ? path : "";
    if (p.empty()) return p;
    StrSlashes(p);
    return StrJoinPath(SimCfg().xdir, p);
}

std::string IniFullPath(const LibConfig& c) {
    if (c.xdir.empty()) return c.xini;
    return c.xdir + "/" + StrBaseName(c.xini);
}

int OpenStepOf(int rc) {
    if (rc == E_NOENT) return SIM_STEP_NOINI;
    if (rc == E_NOSPC || rc == E_NOMEM) return SIM_STEP_MEMORY;
    return SIM_STEP_OPEN;
}

// Default scenario load while no engine is installed: an existing file is accepted, nothing loaded.
int DefaultScenarioLoad() {
    const ZQSSSAcb& sa = *gSA;
    if (!sa.path[0]) return -1;
    std::FILE* f = std::fopen(sa.path, "rb");
    if (!f) return E_NOENT;
    std::fclose(f);
    return 0;
}

int ScenarioLoad() {
    return gHooks.load ? gHooks.load() : DefaultScenarioLoad();
}

void ScenarioReset() {
    if (gHooks.reset) gHooks.reset();
    gSA->running.store(0);
    gSA->held.store(0);
    gSA->taken.store(0);
}

int ScenarioPrograms(ZQSSInfo* info) {
    info->programs.assign(std::size_t(info->progCap), SimName{});
    int n = gHooks.programs ? gHooks.programs(info->progCap, info->programs.data()) : 0;
    if (n < 0) return n;
    info->progCount = std::min(n, info->progCap);
    return 0;
}

int FillSections(ZQSSInfo* info) {
    info->sections.clear();
    info->sectCount = 0;
    IniReader r;
    if (IniOpen(r, IniFullPath(SimCfg()), "") != 0) return E_NOENT;
    std::string sect, key, value, prev;
    while (IniNext(r, sect, key, value) == 0) {
        if (sect == prev) continue;
        prev = sect;
        if (sect == "COMMON") continue;
        if (info->sectCount >= info->sectCap) break;
        SimName n{};
        StrCopyField(n.data(), n.size(), sect);
        info->sections.push_back(n);
        ++info->sectCount;
    }
    IniClose(r);
    return 0;
}

// Mode, texts, capacities and references of the information record.
int FillInfoHead(ZQSSInfo* info) {
    const LibConfig& c = SimCfg();
    const int sm = SimKey(c.SECSMODE);
    const bool hsms = sm & SECSMODE_HSMS;
    int mode = 0;
    if (hsms) mode |= SIM_MODE_HSMS;
    if (hsms ? (sm & SECSMODE_PERDEV) : (sm & SECSMODE_SECS1TCP)) mode |= SIM_MODE_GS;
    mode |= (SimKey(c.TRCTTYPE) >> 6) & 0x0C;
    if (sm & SECSMODE_EQUIP) mode |= SIM_MODE_EQUIP;
    if (sm & SECSMODE_MASTER) mode |= SIM_MODE_MASTER;
    if (sm & SECSMODE_ACTIVE) mode |= SIM_MODE_ACTIVE;
    info->mode = mode;
    std::string type = (sm & SECSMODE_EQUIP) ? "EQUIP" : "HOST";
    type += hsms ? ((sm & SECSMODE_PERDEV) ? ":HSMS-GS" : ":HSMS-SS") : ":SECS-1";
    StrCopyField(info->type, type);
    if (hsms)
        StrCopyField(info->conn,
                     SimFormat("%s:%d", (sm & SECSMODE_ACTIVE) ? c.HOST.c_str() : "Passive", SimKey(c.PORT)));
    else
        StrCopyField(info->conn,
                     SimFormat("%s:%s", c.SDEVICE.c_str(), (sm & SECSMODE_MASTER) ? "Master" : "Slave"));
    info->sectCap = SIM_SECTIONS;
    info->progCap = SIM_PROGRAMS;
    info->mssgCap = std::max(0, SimKey(c.MDMXMSSG));
    info->itemCap = std::max(0, SimKey(c.MDMXMITEM));
    info->bufSize = std::max(0, SimKey(c.XMSGSIZE));
    ZQSSSAcb& sa = *gSA;
    info->script = sa.text.empty() ? nullptr : sa.text.data();
    info->lineTable = sa.lineTable.empty() ? nullptr : sa.lineTable.data();
    info->lineCount = &sa.lineCount;
    info->progLine = &sa.progLine;
    info->curLine = &sa.curLine;
    info->nextLine = &sa.nextLine;
    try {
        info->sections.reserve(std::size_t(info->sectCap));
        info->programs.reserve(std::size_t(info->progCap));
        info->messages.reserve(std::size_t(info->mssgCap));
        info->mbuf.assign(std::size_t(info->bufSize), 0);
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    return 0;
}

// The line that tells what a definition load made of the file: how many messages, how many lines
// were skipped or taken other than written, and where to learn which.
std::string DefinitionReport(const char* path, int messages, const std::vector<MDLoadNote>& notes) {
    int skipped = 0, changed = 0;
    for (const MDLoadNote& n : notes) ++(n.skipped ? skipped : changed);
    std::string line = SimFormat("Message definitions: %d message%s loaded from %s, %d line%s skipped",
                                 messages, messages == 1 ? "" : "s", path, skipped, skipped == 1 ? "" : "s");
    if (changed > 0)
        line +=
            SimFormat(", %d finding%s on lines taken other than written", changed, changed == 1 ? "" : "s");
    if (skipped > 0 || changed > 0) line += SimFormat(": see 'zqstool sml --lint %s'", path);
    return line;
}

// Loads the definition file into the block's table; *report gets the line that tells what the load
// made of it. 0 or the load's code.
int LoadDefinitions(const std::string& path, std::string* report) {
    ZQSSCAcb& ca = *gCA;
    SimMDWrite w(gMDGuard);
    LockHold hold(ca.cb.lockp);  // holds off the API's own definition reload
    MDLoadConfig lc = MDConfigFromLib(ca.cb.cfg, &ca.cb);
    const int csv = (SimKey(ca.cb.cfg.TRCTTYPE) & TRCTTYPE_MDSYNTAX) == TRCTTYPE_MDCSV ? MD_OPT_CSV : 0;
    MDMssgUnload(&ca.cb.md, MD_OPT_LOCK);
    std::vector<MDLoadNote> notes;
    int rc = MDMssgLoadEx(&ca.cb.md, MD_OPT_LOCK | csv, &lc, path.empty() ? nullptr : path.c_str(), &notes);
    if (rc < 0) return rc;
    StrCopyField(ca.mdPath, ca.cb.md.path);
    *report = DefinitionReport(ca.cb.md.path, ca.cb.md.nmssg, notes);
    return rc;
}

// ---- link outcomes -------------------------------------------------------------------------------

std::atomic<void (*)()> gLibraryEndHook{nullptr};

// "0.0.0.0:5000", "[::]:5000", "host:5000".
std::string Endpoint(const char* address, int port, bool ipv6) {
    std::string a = address && *address ? address : (ipv6 ? "::" : "0.0.0.0");
    if (a.find(':') != std::string::npos) a = "[" + a + "]";
    return a + ":" + std::to_string(port);
}

// The library's link outcomes, on its line threads. A failure is shown once, and again only when it
// changes; the line after it says when the link came up. An end of the library that no stop asked for
// is shown with the last failure, and the front end's hook learns it.
void SimLinkHandler(void* argument, const ContLinkReport& r) {
    auto* ca = static_cast<ZQSSCAcb*>(argument);
    const int sm = SimKey(ca->cb.cfg.SECSMODE);
    const bool ipv6 = (sm & SECSMODE_IPV6) != 0;
    std::string line;
    {
        std::lock_guard<std::mutex> lk(ca->linkMutex);
        if (r.kind == CONT_LINK_ENDED) {
            if (ca->state.load() != SIM_RUNNING || ca->cb.fexit.load() != 0) return;
            ca->libraryEnded.store(1 + (r.code < 0 ? -r.code : r.code));
            line = "The communication library has stopped";
            line += ca->linkShown.empty() ? SimFormat(" (%d).", r.code) : " after: " + ca->linkShown + ".";
        } else if (r.code != 0) {
            const std::string reason = SimLinkReason(r.code, r.kind == CONT_LINK_OPEN ? -1 : r.port);
            std::string what;
            if (r.kind == CONT_LINK_LISTEN)
                what = "listen on " + Endpoint(r.address, r.port, ipv6) + " failed: " + reason;
            else if (r.kind == CONT_LINK_CONNECT)
                what = "connect to " + Endpoint(r.address, r.port, ipv6) + " failed: " + reason;
            else if (r.kind == CONT_LINK_OPEN)
                what = *r.address
                           ? std::string("open of the serial line ") + r.address + " failed: " + reason
                           : std::string("no serial line to open: SDEVICE is not set in the .ini file");
            else
                return;
            if (what == ca->linkShown) return;
            ca->linkShown = what;
            line = what;
        } else {
            if (ca->linkShown.empty()) return;
            ca->linkShown.clear();
            if (r.kind == CONT_LINK_LISTEN)
                line = "listening on " + Endpoint(r.address, r.port, ipv6) + " now: waiting for the peer";
            else if (r.kind == CONT_LINK_CONNECT)
                line = "connected to " + Endpoint(r.address, r.port, ipv6) + ": the link is up";
            else if (r.kind == CONT_LINK_ACCEPT)
                line = "accepted a connection from " + Endpoint(r.address, r.port, ipv6) + ": the link is up";
            else
                line = std::string("opened the serial line ") + r.address + ": the link is up";
        }
    }
    SimOutputText(SIM_OUT_NOLOCK, line);
    if (r.kind == CONT_LINK_ENDED) {
        if (auto fn = gLibraryEndHook.load()) fn();
    }
}

// ---- automatic connect thread -------------------------------------------------------------------

constexpr int kConnect = CommSendKind(COMM_KIND_CONNECT);
constexpr int kSelect = CommSendKind(COMM_KIND_SELECT);

// One request under the fence; its result, or E_ACCES when the thread was asked to end.
int ConnectRequest(int mode, int devid) {
    ZQSSCAcb& ca = *gCA;
    std::lock_guard<std::mutex> lk(ca.connectLock);
    if (ca.connectState.load() != 1) return E_ACCES;
    MessageHeader hd;
    return CommSend(ca.cb, mode, devid, 0, 0, nullptr, 0, &hd, nullptr);
}

constexpr int kConnectRoundMs = 500;  // pause between connect passes

// Waits until the next connect pass is due (`round`) or a Select is due; the due devices are taken
// into `due`. False when the thread is asked to end.
bool ConnectWait(std::chrono::steady_clock::time_point round, std::vector<std::uint8_t>& due) {
    ZQSSCAcb& ca = *gCA;
    std::unique_lock<std::mutex> lk(ca.connectWaitMutex);
    const auto anyDue = [&] {
        return std::find(ca.selectDue.begin(), ca.selectDue.end(), 1) != ca.selectDue.end();
    };
    ca.connectWake.wait_until(lk, round, [&] { return ca.connectState.load() != 1 || anyDue(); });
    due = ca.selectDue;
    std::fill(ca.selectDue.begin(), ca.selectDue.end(), 0);
    return ca.connectState.load() == 1;
}

// Whether a connection was made since the last call (taken).
bool TakeConnectMade() {
    ZQSSCAcb& ca = *gCA;
    std::lock_guard<std::mutex> lk(ca.connectWaitMutex);
    return std::exchange(ca.connectMade, false);
}

// The automatic connect thread acts on transitions, not on states sampled now and then: every move of
// a session to "connected, not selected" after a connect, a deselect or a separate (the receive
// handler's events, SimConnectKick) gets its Select at once, however quickly the peer selected and
// deselected in between. New connects are paced: one pass per round of 500 ms, and with
// SECSMODE_T5WAIT none until T5 seconds after a lost connection.
void ConnectThread(void*) {
    ZQSSCAcb& ca = *gCA;
    const LibConfig& c = ca.cb.cfg;
    std::int64_t lostAt = 0;
    std::vector<std::uint8_t> due;
    auto round = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectRoundMs);
    while (ConnectWait(round, due)) {
        const int sm = SimKey(c.SECSMODE);
        const bool gs = (sm & SECSMODE_PERDEV) != 0;
        const int n = std::min<int>(c.ndev, int(std::min(ca.selectDue.size(), c.devid.size())));
        // Selects that are due, for the sessions still connected and not selected.
        if (!gs) {
            if (std::find(due.begin(), due.end(), 1) != due.end() && CommStatus(ca.cb) == SESSION_CONNECTED)
                ConnectRequest(kSelect, ca.deviceId.load());
        } else {
            for (int i = 0; i < n && i < int(due.size()); ++i) {
                const int dev = c.devid[std::size_t(i)];
                if (due[std::size_t(i)] && CommDeviceStatus(ca.cb, dev) == SESSION_CONNECTED)
                    ConnectRequest(kSelect, dev);
            }
        }
        if (std::chrono::steady_clock::now() < round) continue;

        // The connect pass.
        const std::int64_t now = TimeNowMs();
        const std::int64_t t5 = std::int64_t(std::max(0, SimKey(c.T5))) * 1000;
        const int st = CommStatus(ca.cb);
        if (st == 0 && TakeConnectMade()) lostAt = now;  // a connection came and went
        const bool wait5 = (sm & SECSMODE_T5WAIT) && st == 0 && lostAt != 0 && now - lostAt < t5;
        if (!gs) {
            if (st == 0 && !wait5) ConnectRequest(kConnect, ca.deviceId.load());
        } else {
            for (int i = 0; i < n && ca.connectState.load() == 1; ++i) {
                const int dev = c.devid[std::size_t(i)];
                const int s = CommDeviceStatus(ca.cb, dev);
                if (s == 0 && !wait5) ConnectRequest(kConnect, dev);
                std::int64_t& timer = ca.devTimer[std::size_t(i)];
                if (s == 1 || s == 2) {
                    if (timer == 0) {
                        timer = now + 2 * t5;
                    } else if (now >= timer) {
                        timer = 0;
                        ConnectRequest(kSelect | COMM_SEND_MATCHHDR,
                                       dev);  // result ignored: the engine keeps the states
                    }
                } else {
                    timer = 0;
                }
            }
        }
        // The next pass is a whole round after this one ended, however long its connect took.
        round = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectRoundMs);
    }
    ca.connectState.store(0);
}

void EndConnectThread() {
    ZQSSCAcb& ca = *gCA;
    if (!ca.connectThread.running) return;
    {
        std::lock_guard<std::mutex> lk(ca.connectWaitMutex);
        if (ca.connectState.load() == 1) ca.connectState.store(2);
    }
    ca.connectWake.notify_all();
    ca.cb.fbrk.store(2);  // a request the thread is waiting on ends at once
    { std::lock_guard<std::mutex> fence(ca.connectLock); }
    ThreadWait(ca.connectThread);
}

// Control requests.
int Request(int mode, int devid, int sf = 0, std::uint32_t xid = 0) {
    ZQSSCAcb& ca = *gCA;
    if (!SimIsOpen()) return E_BADF;
    MessageHeader hd;
    return CommSend(ca.cb, mode, devid, sf, xid, nullptr, 0, &hd, nullptr);
}

// Session id and system bytes from a received register, else the sent one.
void FromRegisters(int recvReg, int sentReg, int& session, std::int64_t& sysbytes) {
    ZQSSCAcb& ca = *gCA;
    const std::uint64_t r = ca.cb.user.reg[recvReg].load();
    const std::uint64_t s = ca.cb.user.reg[sentReg].load();
    const std::uint64_t use = (r & REG_SET) ? r : s;
    if (session < 0) session = (use & REG_SET) ? int(std::uint16_t(use >> 32)) : MSSG_CONTROL_SESSION;
    if (sysbytes < 0) sysbytes = (use & REG_SET) ? std::int64_t(std::uint32_t(use)) : 0;
}

}  // namespace

void SimConnectKick(int status, int devid) {
    ZQSSCAcb& ca = *gCA;
    {
        std::lock_guard<std::mutex> lk(ca.connectWaitMutex);
        std::vector<std::uint8_t>& due = ca.selectDue;
        if (status == E_CONNECT) {
            ca.connectMade = true;
            std::fill(due.begin(), due.end(), 1);
        } else if (status == E_DESELECT || status == E_SEPARATE) {
            // One device in HSMS-GS; the whole session otherwise (or when the id is not configured).
            const int i =
                (SimKey(ca.cb.cfg.SECSMODE) & SECSMODE_PERDEV) ? LibFindDevice(ca.cb.cfg, devid) : -1;
            if (i >= 0 && std::size_t(i) < due.size())
                due[std::size_t(i)] = 1;
            else
                std::fill(due.begin(), due.end(), 1);
        } else {
            return;
        }
    }
    ca.connectWake.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Areas and internals
// ---------------------------------------------------------------------------------------------

ZQSSCAcb& SimCA() {
    return *gCA;
}
ZQSSSAcb& SimSA() {
    return *gSA;
}
SimScenarioHooks& SimHooks() {
    return gHooks;
}
std::shared_mutex& SimMDGuard() {
    return gMDGuard;
}

SimMDRead::SimMDRead() {
    if (tMDDepth++ == 0) gMDGuard.lock_shared();
}
SimMDRead::~SimMDRead() {
    if (--tMDDepth == 0) gMDGuard.unlock_shared();
}

int SimInter0() {
    return std::max(1, SimKey(SimCfg().INTER0));
}

void SimAreas(ZQSSCAcb** ca, ZQSSSAcb** sa) {
    if (ca) *ca = gCA;
    if (sa) *sa = gSA;
}

void SimSetScenarioHooks(const SimScenarioHooks& hooks) {
    gHooks = hooks;
}

void SimSetProgramName(const char* name) {
    std::lock_guard<std::mutex> lk(gProgMutex);
    gProgName = name ? name : "";
}

const char* SimVersion() {
    return kVersion;
}
const char* SimVersionDate() {
    return kVersionDate;
}

void SimSetItemEditor(SimItemEditFn fn) {
    gEditor.store(fn);
}

SimItemEditFn SimItemEditor() {
    return gEditor.load();
}

// ---- what a failed start names -----------------------------------------------------------------

std::mutex gDetailMutex;
std::string gStartDetail;  // the detail of the last failed start (gDetailMutex)

void SetStartDetail(std::string text) {
    std::lock_guard<std::mutex> lk(gDetailMutex);
    gStartDetail = std::move(text);
}

std::string CurrentFolder() {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

// A file the start could not read: the path tried, why, and where a relative path was taken from.
// `what` names the file ("The message definition file"), `given` is the path as written, `tried` the
// one opened, `base` the folder a relative path is taken from and `baseName` what that folder is.
std::string FileDetail(const char* what, const std::string& given, const std::string& tried,
                       const std::string& base, const char* baseName) {
    std::string t = SimFormat("%s tried: %s (%s).", what, tried.c_str(), SysFileProblem(tried).c_str());
    if (!given.empty() && !StrIsAbsolute(given)) {
        t += SimFormat(" A relative path is taken from %s, %s.", baseName, base.c_str());
        const std::string here = StrJoinPath(CurrentFolder(), given);
        if (here != tried && SysFileTimeNs(here) != 0)
            t += SimFormat(" The file %s exists: give its full path.", here.c_str());
    }
    return t;
}

// The detail of a failed .ini read (the first open).
std::string IniDetail(const std::string& ini, int rc) {
    const std::string given = ini.empty() ? "zqs.ini" : ini;
    std::string tried = StrIsAbsolute(given) ? given : StrJoinPath(CurrentFolder(), given);
    StrPathNormalize(tried);
    if (rc == E_NOENT)
        return FileDetail("The .ini file", given, tried, CurrentFolder(), "the current folder");
    return SimFormat(
        "The .ini file %s could not be read as settings (%d): check it with 'zqstool config --lint "
        "%s'.",
        tried.c_str(), rc, tried.c_str());
}

// The raw text of a key as the library reads it: the section, then SECSCOMMON, then DEFAULT.
std::string RawKey(const std::string& file, const std::string& section, const char* key) {
    for (const std::string& sect : {section, std::string("SECSCOMMON"), std::string("DEFAULT")}) {
        std::string v;
        if (IniGetValue(file, sect, key, v) == 0) return v;
    }
    return "";
}

// The detail of a host/equipment mismatch: a section that does not exist, a SECSMODE that is no
// number, or the side the section sets against the side asked for.
std::string SideDetail(const LibConfig& c, bool equip) {
    const std::string file = IniFullPath(c);
    std::vector<std::string> names;
    IniSectionNames(file, names);
    bool found = false;
    std::string list;
    for (const std::string& n : names) {
        found = found || StrEqualNoCase(n, c.xsect);
        list += (list.empty() ? "" : ", ") + n;
    }
    const char* asked = equip ? "EQUIP (+e, e or type 1)" : "HOST (+h, h or type 2)";
    if (!found) {
        std::string t = SimFormat(
            "Section [%s] is not in %s (its sections: %s): -s names a section of the .ini "
            "file.",
            c.xsect.c_str(), file.c_str(), list.c_str());
        if (c.xsect.find('.') != std::string::npos || c.xsect.find('/') != std::string::npos)
            t += " A scenario file is given with +s, a definition file with +m.";
        return t;
    }
    const std::string raw = RawKey(file, c.xsect, "SECSMODE");
    const int sm = SimKey(c.SECSMODE);
    if (!raw.empty() && !StrIsNumberText(raw))
        return SimFormat(
            "SECSMODE = %s in section [%s] of %s is not a number: it reads as 0x%08x. Write it as "
            "0x15 (HSMS equipment, passive) or 0x41 (HSMS host, active).",
            raw.c_str(), c.xsect.c_str(), file.c_str(), sm);
    return SimFormat(
        "Section [%s] of %s sets SECSMODE = 0x%08x, %s; the simulator was started as %s. Start "
        "it as the other side, or choose a section with -s.",
        c.xsect.c_str(), file.c_str(), sm, (sm & SECSMODE_EQUIP) ? "an EQUIPMENT" : "a HOST", asked);
}

// The detail of a library open that failed on the settings: the first mode key that is no number, or
// where to look.
std::string OpenDetail(const std::string& file, const std::string& section) {
    for (const char* key : {"SECSMODE", "DEVMODE", "DEVID", "QUEMODE", "XDEV"}) {
        const std::string raw = RawKey(file, section, key);
        if (!raw.empty() && !StrIsNumberText(raw.substr(0, raw.find_first_of(", "))))
            return SimFormat(
                "%s = %s in section [%s] of %s is not a number (decimal, or hexadecimal after 0x).", key,
                raw.c_str(), section.c_str(), file.c_str());
    }
    return SimFormat(
        "Section [%s] of %s: the communication library did not start with these settings. Check "
        "them with 'zqstool config --lint %s %s' and see the error trace file in TRCDIR.",
        section.c_str(), file.c_str(), file.c_str(), section.c_str());
}

// The detail of a definition load that failed: the file, or the table that is full.
std::string DefinitionDetail(const std::string& given, const std::string& tried, int rc) {
    const char* key = rc == E_DEFITEM    ? "MDMXITEM"
                      : rc == E_DEFMSSG  ? "MDMXMSSG"
                      : rc == E_DEFMITEM ? "MDMXMITEM"
                      : rc == E_DEFDATA  ? "MDMXPOOL"
                                         : nullptr;
    if (key)
        return SimFormat("The message definitions of %s do not fit their table: raise %s in the .ini file.",
                         tried.c_str(), key);
    return FileDetail("The message definition file", given, tried, SimCfg().xdir,
                      "the folder of the .ini file");
}

std::string SimStepText(int step, int result) {
    switch (step) {
        case SIM_STEP_OPEN:
            return SimFormat("ERROR : SECS Communication initialize error (%d)", result);
        case SIM_STEP_MESSAGES:
            return SimFormat("ERROR : SECS Message initialize error (%d)", result);
        case SIM_STEP_SIDE:
            return "ERROR : Unmatch Host/Equip type";
        case SIM_STEP_INFO:
            return SimFormat("ERROR : Simulator information table assign error (%d)", result);
        case SIM_STEP_SCRIPT:
            return SimFormat("ERROR : Script file access error (%d)", result);
        case SIM_STEP_MSGTABLE:
            return SimFormat("ERROR : Message table create  error (%d)", result);
        case SIM_STEP_ITEMS:
            return SimFormat("ERROR : Message item table create  error (%d)", result);
        case SIM_STEP_PROGRAMS:
            return SimFormat("ERROR : Scenario script table create error (%d)", result);
        case SIM_STEP_MEMORY:
            return SimFormat("ERROR : Memory allocation error (%d)", result);
        case SIM_STEP_NOINI:
            return SimFormat("ERROR : .ini file not found (%d)", result);
        default:
            return SimFormat("ERROR : ZQSProc error (%d,%d)", result, step);
    }
}

void SimInfoClear(ZQSSInfo* info) {
    if (!info) return;
    info->~ZQSSInfo();
    new (info) ZQSSInfo();
}

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------

namespace {

// Ends a start that failed after the library was opened: the step reached, the simulator stopped.
int ProcFail(int& sc, int step, int code, ZQSSInfo* info) {
    sc = step;
    SimStop(SIM_STOP_QUIET, info);
    return code;
}

// Ends a start that failed before the library was opened: nothing runs.
int ProcRefuse(int code) {
    SetState(SIM_STOPPED);
    std::lock_guard<std::mutex> lk(gRunMutex);
    gActive = false;
    return code;
}

// Step 2: fresh areas; the extended trace settings survive.
void ProcFreshAreas(ZQSSInfo* info) {
    ZQSSCAcb& ca = *gCA;
    const int exTrace = ca.exTrace.load(), exMode = ca.exMode.load();
    SimDisplayFn exCallback = ca.exCallback.load();
    {
        SimMDWrite w(gMDGuard);
        std::destroy_at(gCA);
        std::construct_at(gCA);
        std::destroy_at(gSA);
        std::construct_at(gSA);
    }
    ca.state.store(SIM_STOPPED);
    ca.exTrace.store(exTrace);
    ca.exMode.store(exMode);
    ca.exCallback.store(exCallback);
    SimInfoClear(info);
}

// Step 3: options, callbacks, paths.
void ProcTakeOptions(int options, const char* ini, const char* section, int recvWait, SimDisplayFn display,
                     SimSendResultFn sendResult, SimReceiveFn receive) {
    ZQSSCAcb& ca = *gCA;
    ca.host = (options & SIM_OPT_HOST) ? 1 : 0;
    ca.equip = ca.host ? 0 : 1;
    ca.options.store(options);
    if (options & SIM_OPT_LB_MASK) ca.lengthBytes.store((options & SIM_OPT_LB_MASK) >> SIM_OPT_LB_SHIFT);
    ca.recvWait = recvWait;
    gSA->recvWait.store(recvWait);
    ca.display = display;
    ca.sendResult = sendResult;
    ca.receive = receive;
    StrCopyField(ca.ini, ini ? ini : "");
    StrCopyField(ca.section, section && *section ? section : (ca.host ? "HOST" : "EQUIP"));
}

// Step 4: reads the operating-condition file once (its full path into iniFile) and makes the receive
// handler's buffers, which exist before the library can call it. 0 or the failure (nothing runs).
int ProcReadConfig(int& sc, std::string& iniFile) {
    ZQSSCAcb& ca = *gCA;
    sc = SIM_STEP_OPEN;
    const int rc = CommOpen(ca.cb, COMM_OPEN_CONFIG | COMM_XMODE_THREAD, ca.ini, ca.section,
                            SimReceiveHandler, gCA, nullptr, nullptr, nullptr, nullptr);
    SetStartDetail("");
    if (rc < 0) {
        sc = OpenStepOf(rc);
        SetStartDetail(IniDetail(ca.ini, rc));
        CommClose(ca.cb, 0);
        return ProcRefuse(rc);
    }
    ca.msgSize = std::max(1, ca.cb.cfg.XMSGSIZE);
    iniFile = IniFullPath(ca.cb.cfg);
    CommClose(ca.cb, 0);
    try {
        ca.rbuf.assign(std::size_t(ca.msgSize) + 8, 0);
        ca.work.assign(std::size_t(ca.msgSize) + 64, 0);
    } catch (const std::bad_alloc&) {
        sc = SIM_STEP_MEMORY;
        return ProcRefuse(E_NOMEM);
    }
    return 0;
}

// Steps 5-6: opens the library for the simulation. 0 or the failure (the simulator stopped again).
int ProcOpenLibrary(int& sc, int options, const std::string& iniFile, ZQSSInfo* info) {
    ZQSSCAcb& ca = *gCA;
    SetState(SIM_RUNNING);
    ca.deviceId.store(-1);
    // The receive handler runs on the thread that read the message unless it may wait: a front end's
    // reply decision, or a running scenario program (the hand-over of a reserved message) hold it back.
    const int omode = ((options & SIM_OPT_CONSOLE) ? 1 : 2) << COMM_OPEN_XAPP_SHIFT | COMM_XMODE_THREAD |
                      COMM_OPEN_MIRROR | (ca.receive == nullptr ? COMM_OPEN_RECVINLINE : 0);
    CommRecvInlineHold(ca.cb, &gSA->running);
    // The extended trace callback is only called while the extended trace is on.
    CommTraceOutlet(ca.cb, ca.exTrace.load() & 1);
    CommSetLinkReport(ca.cb, SimLinkHandler, gCA);
    const int rc = CommOpen(ca.cb, omode, ca.ini, ca.section, SimReceiveHandler, gCA,
                            ca.sendResult ? SimSendResultHandler : nullptr, gCA, SimExTraceHandler, gCA);
    if (rc < 0) {
        sc = OpenStepOf(rc);
        if (rc == E_NOENT)
            SetStartDetail(IniDetail(ca.ini, rc));
        else
            SetStartDetail(OpenDetail(iniFile, ca.section));
        SimStop(SIM_STOP_QUIET, info);
        return rc;
    }
    ca.opened.store(1);
    return 0;
}

// Steps 7-11 (sm: SECSMODE as opened): paths relative to the operating-condition file, the side the file
// gives, the message definitions (their report into mdReport), what the session is, the scenario. 0 or the
// failure.
int ProcLoadFiles(int& sc, int sm, const char* mdPath, const char* scrPath, std::string& mdReport,
                  ZQSSInfo* info) {
    ZQSSCAcb& ca = *gCA;
    ZQSSSAcb& sa = *gSA;
    const std::string md = Joined(mdPath);
    const std::string scr = Joined(scrPath);
    StrCopyField(sa.path, scr);
    StrCopyField(sa.dir, StrDirName(scr));

    sc = SIM_STEP_SIDE;
    if (ca.equip != ((sm & SECSMODE_EQUIP) ? 1 : 0)) {
        SetStartDetail(SideDetail(ca.cb.cfg, ca.equip != 0));
        return ProcFail(sc, SIM_STEP_SIDE, -1, info);
    }

    sc = SIM_STEP_MESSAGES;
    int rc = LoadDefinitions(md, &mdReport);
    if (rc < 0) {
        const std::string given = mdPath && *mdPath ? mdPath : "";
        SetStartDetail(DefinitionDetail(given, md.empty() ? ca.cb.cfg.MDMSSG : md, rc));
        return ProcFail(sc, rc < -940 ? SIM_STEP_MEMORY : SIM_STEP_MESSAGES, rc, info);
    }
    StrCopyField(ca.mdStart, ca.mdPath);

    ca.senderIsHost = (sm & SECSMODE_EQUIP) ? 0 : 1;
    ca.active = (sm & SECSMODE_ACTIVE) ? 1 : 0;

    sc = SIM_STEP_SCRIPT;
    rc = ScenarioLoad();
    if (rc < 0 && rc != -1) {
        if (rc == E_NOENT)
            SetStartDetail(FileDetail("The scenario file", scrPath ? scrPath : "", scr, ca.cb.cfg.xdir,
                                      "the folder of the .ini file"));
        return ProcFail(sc, rc == E_NOMEM ? SIM_STEP_MEMORY : SIM_STEP_SCRIPT, rc, info);
    }
    return 0;
}

// Step 12: the information record (head, sections, programs, message table). 0 or the failure.
int ProcFillInfo(int& sc, ZQSSInfo* info) {
    if (!info) return 0;
    sc = SIM_STEP_INFO;
    if (FillInfoHead(info) < 0) return ProcFail(sc, SIM_STEP_INFO, E_NOMEM, info);
    gSA->info = info;
    sc = SIM_STEP_SECTIONS;
    int rc = FillSections(info);
    if (rc < 0) return ProcFail(sc, SIM_STEP_SECTIONS, rc, info);
    sc = SIM_STEP_PROGRAMS;
    rc = ScenarioPrograms(info);
    if (rc < 0) return ProcFail(sc, SIM_STEP_PROGRAMS, rc, info);
    sc = SIM_STEP_MSGTABLE;
    rc = SimFillMessageTable(info);
    if (rc < 0) return ProcFail(sc, rc == -7 ? SIM_STEP_ITEMS : SIM_STEP_MSGTABLE, rc, info);
    return 0;
}

// Step 14: the automatic connect of an active HSMS side (its thread selects once connected).
int ProcAutoConnect(int& sc, int options, int sm, ZQSSInfo* info) {
    ZQSSCAcb& ca = *gCA;
    if (!(options & SIM_OPT_AUTOCONNECT) ||
        (sm & (SECSMODE_HSMS | SECSMODE_ACTIVE)) != (SECSMODE_HSMS | SECSMODE_ACTIVE))
        return 0;
    try {
        const int xdev = std::clamp(SimKey(ca.cb.cfg.XDEV), 1, LIB_XDEV_MAX);
        std::lock_guard<std::mutex> lk(ca.connectWaitMutex);  // the receive handler marks it
        ca.selectDue.assign(std::size_t(xdev), 0);
        ca.devTimer.assign(std::size_t(xdev), 0);
    } catch (const std::bad_alloc&) {
        return ProcFail(sc, -12, E_NOMEM, info);
    }
    ca.connectState.store(1);
    if (ThreadStart(ca.connectThread, std::size_t(std::max(0, SimKey(ca.cb.cfg.THSTACKUSR))), ConnectThread,
                    nullptr) != 0) {
        ca.connectState.store(0);
        return ProcFail(sc, -12, E_NOMEM, info);
    }
    return 0;
}

}  // namespace

int ZQSProc(int options, int* step, const char* ini, const char* mdPath, const char* scrPath,
            const char* section, int recvWait, ZQSSInfo* info, SimDisplayFn display,
            SimSendResultFn sendResult, SimReceiveFn receive) {
    int stepDummy = 0;
    int& sc = step ? *step : stepDummy;

    // 1. A stop still running (or a simulation still running) refuses the start.
    sc = SIM_STEP_BUSY;
    {
        std::lock_guard<std::mutex> lk(gRunMutex);
        if (gCA->state.load() == SIM_STOPPING || gActive) return -1;
        gActive = true;
    }
    gStop.Join();
    SimDisplayFlush(0);

    // 2.-3. Fresh areas; options, callbacks, paths.
    ProcFreshAreas(info);
    ProcTakeOptions(options, ini, section, recvWait, display, sendResult, receive);

    // 4.-6. The operating-condition file, then the library for the simulation.
    std::string iniFile;
    int rc = ProcReadConfig(sc, iniFile);
    if (rc < 0) return rc;
    if ((rc = ProcOpenLibrary(sc, options, iniFile, info)) < 0) return rc;

    // 7.-12. Files and the information record.
    const int sm = SimKey(gCA->cb.cfg.SECSMODE);
    std::string mdReport;
    if ((rc = ProcLoadFiles(sc, sm, mdPath, scrPath, mdReport, info)) < 0) return rc;
    if ((rc = ProcFillInfo(sc, info)) < 0) return rc;

    // 13. Start line.
    if (!QuietProgram())
        SimOutput(0, "Pelkara SECS Simulator Started [Ver.%s(%dbit) DATE:%s] .. [%s %s]", kVersion,
                  int(sizeof(void*) * 8), kVersionDate, PELKARA_BUILD_DATE, PELKARA_BUILD_TIME);
    if (!QuietProgram()) SimOutputText(0, mdReport);

    // 14. Automatic connect (active HSMS).
    sc = SIM_STEP_OK;
    return ProcAutoConnect(sc, options, sm, info);
}

// ---------------------------------------------------------------------------------------------
// Stop
// ---------------------------------------------------------------------------------------------

void SimStopSequence(int options, ZQSSInfo* info) {
    ZQSSCAcb& ca = *gCA;
    ZQSSSAcb& sa = *gSA;

    // Threads of the simulation first: nothing of theirs may outlive the library. The break-off word
    // ends at once every send that waits for its result (automatic connect, continuous send loop,
    // an automatic reply); it stays set until the block is closed.
    ca.cb.fbrk.store(2);
    EndConnectThread();
    SimContinuousStop();
    SimContinuousJoin();
    if (gHooks.requestAbort)
        gHooks.requestAbort();
    else
        sa.runRequest.store(2);

    if (SimIsOpen()) {
        if ((SimKey(ca.cb.cfg.SECSMODE) & SECSMODE_HSMS) && CommStatus(ca.cb) == SESSION_SELECTED) {
            MessageHeader hd;
            CommSend(ca.cb, CommSendKind(COMM_KIND_SEPARATE), ca.deviceId.load(), 0, 0, nullptr, 0, &hd,
                     nullptr);
        }
        CommClose(ca.cb, 0);  // joins the receive-callback and send-result threads
        ca.opened.store(0);
    }

    // Nothing can reach them now.
    ScenarioReset();
    {
        SimMDWrite w(gMDGuard);
        MDMssgUnload(&ca.cb.md, MD_OPT_LOCK);
    }
    SimInfoClear(info);
    sa.info = nullptr;

    SetState(SIM_STOPPED);
    if (!(options & SIM_STOP_QUIET) && !QuietProgram()) SimOutput(0, "Pelkara SECS Simulator Stopped");
}

int SimStop(int options, ZQSSInfo* info) {
    {
        std::lock_guard<std::mutex> lk(gRunMutex);
        if (!gActive) return -1;
        gActive = false;
        SetState(SIM_STOPPING);
    }
    if (info) info->stopOptions = options;
    std::lock_guard<std::mutex> lk(gStop.m);
    if (gStop.t.joinable()) gStop.t.join();
    gStop.t = std::thread([options, info] { SimStopSequence(options, info); });
    return 0;
}

int SimLibraryEnded() {
    return gCA->libraryEnded.load();
}

void SimSetLibraryEndHook(void (*fn)()) {
    gLibraryEndHook.store(fn);
}

std::string SimLinkReason(int code, int port) {
    if (port == 0 || port > 65535)
        return SimFormat("port %d is outside 1-65535 (PORT in the .ini file)", port);
    switch (code) {
        case EZ_ADDRINUSE:
        case E_ADDRINUSE:
            return "address already in use";
        case EZ_CONNREFUSED:
        case E_CONNREFUSED:
            return "connection refused (nothing listens there)";
        case EZ_TIMEDOUT:
        case E_TIMEDOUT:
            return "no answer (timed out)";
        case EZ_NETDOWN:
        case E_NETDOWN:
            return "network unreachable";
        case EZ_CONNRESET:
        case E_CONNRESET:
            return "connection reset by the peer";
        case E_ACCES:
            return "permission denied (ports below 1024 need privileges)";
        case E_NOENT:
            return "the host name is not known, or the device does not exist";
        case E_NODEV:
            return "no such device";
        case E_BUSY:
            return "the device is in use";
        case E_INVAL:
            return "invalid address or port";
        default:
            return SimFormat("error %d", code);
    }
}

std::string SimStartDetail() {
    std::lock_guard<std::mutex> lk(gDetailMutex);
    return gStartDetail;
}

int SimStatus() {
    return gCA->state.load();
}

int SimWaitState(int state, int timeoutMs) {
    {
        std::unique_lock<std::mutex> lk(gStateMutex);
        gStateCv.wait_for(lk, std::chrono::milliseconds(std::max(0, timeoutMs)),
                          [&] { return gCA->state.load() == state; });
    }
    // Stopped: the stop thread has only its last line left to queue; let it finish, so that the
    // "Stopped" line is on the display queue when this returns.
    const int now = gCA->state.load();
    if (now == SIM_STOPPED) gStop.Join();
    return now;
}

// ---------------------------------------------------------------------------------------------
// Connection control
// ---------------------------------------------------------------------------------------------

int SimConnect() {
    return Request(CommSendKind(COMM_KIND_CONNECT), gCA->deviceId.load());
}

int SimSelect() {
    return Request(CommSendKind(COMM_KIND_SELECT), gCA->deviceId.load());
}

int SimDeselect() {
    return Request(CommSendKind(COMM_KIND_DESELECT), gCA->deviceId.load());
}

// The engine reports the separation itself (99, or 96 for one device of HSMS-GS), and the receive
// handler shows that event: no line of its own here, so that one event makes one line.
int SimSeparate() {
    return Request(CommSendKind(COMM_KIND_SEPARATE), gCA->deviceId.load());
}

int SimReject(int reason, int sessionId, std::int64_t sysbytes) {
    FromRegisters(REG_WPRIMARY_RECV, REG_LAST_SENT, sessionId, sysbytes);
    return Request(CommSendKind(COMM_KIND_REJECT), sessionId, reason & 0xFF, std::uint32_t(sysbytes));
}

int SimTestSelect() {
    return Request(COMM_SEND_TEST | CommSendKind(COMM_KIND_SELECT), gCA->deviceId.load());
}

int SimTestDeselect() {
    return Request(COMM_SEND_TEST | CommSendKind(COMM_KIND_DESELECT), gCA->deviceId.load());
}

int SimSelectResponse(int status, int sessionId, std::int64_t sysbytes) {
    FromRegisters(REG_SELECT_RECV, REG_SELECT_SENT, sessionId, sysbytes);
    return Request(COMM_SEND_TEST | CommSendKind(COMM_KIND_SELECTRSP), sessionId, status & 0xFF,
                   std::uint32_t(sysbytes));
}

int SimDeselectResponse(int status, int sessionId, std::int64_t sysbytes) {
    FromRegisters(REG_DESELECT_RECV, REG_DESELECT_SENT, sessionId, sysbytes);
    return Request(COMM_SEND_TEST | CommSendKind(COMM_KIND_DESELECTRSP), sessionId, status & 0xFF,
                   std::uint32_t(sysbytes));
}

int SimLinktest() {
    return Request(COMM_SEND_TEST | CommSendKind(COMM_KIND_LINKTEST), MSSG_CONTROL_SESSION);
}

int SimLinktestResponse(int sessionId, std::int64_t sysbytes) {
    FromRegisters(REG_LINKTEST_RECV, REG_LINKTEST_SENT, sessionId, sysbytes);
    return Request(COMM_SEND_TEST | CommSendKind(COMM_KIND_LINKTESTRSP), MSSG_CONTROL_SESSION, 0,
                   std::uint32_t(sysbytes));
}

// ---------------------------------------------------------------------------------------------
// Settings and queries
// ---------------------------------------------------------------------------------------------

void SimSetOptions(int options) {
    constexpr int kSettable = SIM_OPT_DIRCHECK | SIM_OPT_TEST | SIM_OPT_LIST | SIM_OPT_HEX | SIM_OPT_VERBOSE |
                              SIM_OPT_AUTOREPLY | SIM_OPT_LISTDETAIL;
    int old = gCA->options.load();
    while (!gCA->options.compare_exchange_weak(old, (old & ~kSettable) | (options & kSettable))) {
    }
}

int SimGetOptions() {
    return gCA->options.load();
}

void SimSetDeviceId(int devid) {
    gCA->deviceId.store(devid);
}

int SimGetDeviceId() {
    return gCA->deviceId.load();
}

void SimSetLengthBytes(int n) {
    gCA->lengthBytes.store(std::clamp(n, 0, 3));
}

int SimGetLengthBytes() {
    return gCA->lengthBytes.load();
}

int SimSetResponseMode(int mode) {
    std::atomic<int>& w = gCA->cb.user.acbuo;
    int old = w.load();
    while (!w.compare_exchange_weak(old, (old & ~UCW_RESPONSE) | ((mode & 7) << UCW_RESPONSE_SHIFT))) {
    }
    return (old & UCW_RESPONSE) >> UCW_RESPONSE_SHIFT;
}

int SimGetResponseMode() {
    return (gCA->cb.user.acbuo.load() & UCW_RESPONSE) >> UCW_RESPONSE_SHIFT;
}

int SimSetExTrace(int on, int mode, SimDisplayFn callback) {
    ZQSSCAcb& ca = *gCA;
    if (!(on & SIM_XT_KEEP)) {
        ca.exTrace.store(on & 1);
        ca.exMode.store(mode);
        if (callback) ca.exCallback.store(callback);
    }
    CommTraceOutlet(ca.cb, ca.exTrace.load() & 1);
    if (!SimIsOpen()) return 0;
    const int out = SimKey(ca.cb.cfg.TRCTOUT);
    const int level = SimKey(ca.cb.cfg.TRCTLEVEL);
    if ((out & (LOG_CONSOLE | LOG_FILE)) == 0 || level == 0) return 0;
    int m = SIM_XT_OTHER | SIM_XT_ERROR | SIM_XT_TIMEOUT | SIM_XT_S9 | SIM_XT_SESSION | SIM_XT_CONTROL |
            SIM_XT_COMMENT | SIM_XT_MESSAGE;
    if (level > 1) m |= SIM_XT_ERROR | SIM_XT_TIMEOUT;
    if (level > 2) m |= SIM_XT_MESSAGE;
    if (level > 3) m |= SIM_XT_LISTING;
    if (level > 4) m |= SIM_XT_DUMP;
    if (level >= 6) m |= SIM_XT_SECS1;
    return m;
}

int SimGetExTrace(int* mode) {
    if (mode) *mode = gCA->exMode.load();
    return gCA->exTrace.load();
}

int SimLinkStatus() {
    return SimIsOpen() ? CommStatus(gCA->cb) : 0;
}

int SimDeviceStatus(int devid) {
    return SimIsOpen() ? CommDeviceStatus(gCA->cb, devid) : 0;
}

int SimConfig(int code) {
    return SimIsOpen() ? CommGetInfo(gCA->cb, code, nullptr, 0) : 0;
}

int SimConfigDevices(const char* ini, const char* section, std::vector<int>& ids) {
    ids.clear();
    const int h =
        CommOpenH(COMM_OPEN_CONFIG, ini, section, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (h <= 0) return h < 0 ? h : -1;
    std::int32_t list[256] = {};
    const int n = CommGetInfo(h, 19, list, int(sizeof list));  // 19: the device-id list
    for (int i = 0; i < n; ++i) ids.push_back(list[i]);
    CommCloseH(h, 0);
    return int(ids.size());
}

int SimConfigDefinitions(const char* ini, const char* section, std::string& file, std::string& dir) {
    file.clear();
    dir.clear();
    LibConfig cfg;
    const int rc = LibReadConfig(cfg, ini ? ini : "", section ? section : "");
    if (rc != 0) return rc < 0 ? rc : -1;
    file = cfg.MDMSSG;
    dir = cfg.xdir;
    return 0;
}

SimMessageRef SimLastPrimary() {
    std::lock_guard<std::mutex> lk(gCA->lastMutex);
    return gCA->last;
}

int SimBufferSize() {
    return gCA->msgSize > 0 ? gCA->msgSize : MSSG_DEFAULT_MSGSIZE;
}

// ---------------------------------------------------------------------------------------------
// Reloads
// ---------------------------------------------------------------------------------------------

int SimReloadMessages(const char* path, ZQSSInfo* info) {
    ZQSSCAcb& ca = *gCA;
    if (!SimIsOpen()) return E_BADF;
    const std::string p = path && *path ? Joined(path) : std::string(ca.mdStart);
    std::string report;
    int rc = LoadDefinitions(p, &report);
    if (rc < 0) return rc == E_NOMEM ? E_NOMEM : E_NOENT;
    if (!QuietProgram()) SimOutputText(0, report);
    if (info) {
        rc = SimFillMessageTable(info);
        if (rc < 0) return rc;
    }
    return 0;
}

int SimReloadScenario(const char* path, ZQSSInfo* info) {
    ZQSSSAcb& sa = *gSA;
    if (path && *path) {
        const std::string p = Joined(path);
        StrCopyField(sa.path, p);
        StrCopyField(sa.dir, StrDirName(p));
    }
    const int wait = sa.recvWait.load();
    ScenarioReset();
    int rc = ScenarioLoad();
    sa.recvWait.store(wait);
    if (rc == -1) return -1;
    if (rc == E_NOMEM) return E_NOMEM;
    if (rc < 0) return -5;
    if (info) {
        info->script = sa.text.empty() ? nullptr : sa.text.data();
        info->lineTable = sa.lineTable.empty() ? nullptr : sa.lineTable.data();
        if (ScenarioPrograms(info) < 0) return -8;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reserve matching
// ---------------------------------------------------------------------------------------------

int SimReserveMatch(const ZQSSSAcb& sa, int code) {
    code &= MSSG_SF_MASK;
    if (code == 0) return -1;
    const int s = code >> 8, f = code & 0xFF;
    const int n = std::clamp(sa.reserveCount.load(), 0, SIM_RESERVE);
    for (int pass = 1; pass <= 3; ++pass) {
        for (int i = 0; i < n; ++i) {
            const int e = sa.reserve[i][0].load();
            const int es = MssgSFStream(e), ef = MssgSFFunction(e);
            if (es != 0 && ef != 0) {
                if (e == code) return i;
            } else if (pass >= 2) {
                if (es == 0 && ef != 0 && ef == f) return i;
                if (ef == 0 && es != 0 && es == s) return i;
                if (pass == 3 && es == 0 && ef == 0) return i;
            }
        }
    }
    return -1;
}
