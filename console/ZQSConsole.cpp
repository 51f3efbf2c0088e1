// ZQSConsole: the console front end (see ZQSConsole.h). Options and presets, usage text, type prompt,
// request loop with its menus, message selection, item editing, communication-test header editing,
// statistics, raw control messages and the restart request.
//
// Threads: everything here runs on the console thread except DisplayLine and ExTraceLine, which the
// simulator's display thread calls. Both sides write through Emit under gOutMutex. The item editor
// (EditItems) is called by SimSendMessage on the console thread while the definition table is
// selected for that message; it reads the table and sets items only through MDMssgSetItem with
// MD_OPT_LOCK, and lists the working message with the codec alone (no definition lookup, which would
// release the selection's lock).
//
// Errors: request failures are reported as text lines ("SECS Message send error (%d)", "SECS Message
// build error (%d)", "Memory allocation error"); a failed start returns its result plus 10.
//
// Validated input: request numbers are decimal, other numbers use automatic radix; every value is
// masked or clamped to its field before use; message numbers must name an entry of the list shown.
#include "ZQSConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ZQSAppS.h"
#include "ZQSAppSScr.h"
#include "ZQSCommErr.h"
#include "ZQSConsoleLang.h"
#include "ZQSLib.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQWText.h"

namespace {

// ---- output -----------------------------------------------------------------------------------------

std::mutex gOutMutex;
std::atomic<std::FILE*> gOut{nullptr};  // null: stdout

std::FILE* Out() {
    std::FILE* f = gOut.load();
    return f ? f : stdout;
}

bool gPromptOpen = false;        // the last output was a prompt without its line end (gOutMutex)
std::atomic<bool> gEcho{false};  // echo each line read (an input that is no terminal)

// Writes text; a display line (`line`) that comes while a prompt waits starts on a line of its own.
// Without `flush` the text stays in the stream's buffer until the next flush: the display thread's
// lines are written together at the end of each of its batches (FlushDisplay).
void Write(const std::string& text, bool line, bool flush = true) {
    std::lock_guard<std::mutex> lk(gOutMutex);
    std::FILE* f = Out();
    if (line && gPromptOpen) std::fputc('\n', f);
    std::fwrite(text.data(), 1, text.size(), f);
    if (flush) std::fflush(f);
    if (!text.empty()) gPromptOpen = text.back() != '\n';
}

void Emit(const std::string& text) {
    Write(text, true);
}

// The display thread's idle hook: what its batch gathered leaves in one write.
void FlushDisplay() {
    std::lock_guard<std::mutex> lk(gOutMutex);
    std::fflush(Out());
}

// The operator's line was read: shown when the input does not echo it itself.
void Answered(const std::string& line) {
    if (gEcho.load()) {
        Write(line + "\n", false);
        return;
    }
    std::lock_guard<std::mutex> lk(gOutMutex);
    gPromptOpen = false;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf, std::size_t(std::min<int>(n, int(sizeof buf) - 1)));
}

// A display line without its line end.
std::string Chomp(const char* line) {
    std::string s = line ? line : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Display callback: each line as it comes, with LF as its end.
void DisplayLine(int, const char* line) {
    Write(Chomp(line) + "\n", true, false);
}

// Extended trace callback: the line's char, '#', then the line from its third character.
void ExTraceLine(int, const char* line) {
    const std::string s = Chomp(line);
    std::string out(1, s.empty() ? ' ' : s[0]);
    out += '#';
    if (s.size() > 2) out += s.substr(2);
    Write(out + "\n", true, false);
}

// Prompt: what the simulator has shown so far first, then the prompt text (no line end).
void Prompt(const std::string& text) {
    SimDisplayFlush(1000);
    Write(text, false);
}

// ---- input ------------------------------------------------------------------------------------------

std::istream* gIn = nullptr;  // the console's input while a simulation runs (console thread only)

// An input that can be waited for: its stream and descriptor (ConsoleSetInputFd). Waiting for it also
// watches the wake pipe, which a signal handler or the library's end writes to; gWake then says why,
// and every read after it ends as the end of the input does, so that the console stops as request 0.
std::istream* gWaitStream = nullptr;
int gWaitFd = -1;
int gWakePipe[2] = {-1, -1};
std::atomic<int> gWake{0};  // 0, SIGINT, SIGTERM or kWakeLibrary
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores into it");
constexpr int kWakeLibrary = -1;

void Wake(int why) {
    int expected = 0;
    gWake.compare_exchange_strong(expected, why);
    if (gWakePipe[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = write(gWakePipe[1], &c, 1);
    }
}
void OnStopSignal(int sig) {
    Wake(sig);
}
void OnLibraryEnd() {
    Wake(kWakeLibrary);
}

// Waits until the next character can be read without blocking; false when woken first.
bool WaitForInput(std::istream& in) {
    if (gWake.load() != 0) return false;
    if (&in != gWaitStream || gWaitFd < 0 || gWakePipe[0] < 0) return true;
    if (in.rdbuf()->in_avail() > 0) return true;
    pollfd p[2] = {{gWaitFd, POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
    while (gWake.load() == 0) {
        const int rc = poll(p, 2, -1);
        if (rc < 0 && errno != EINTR) return true;  // read as before: blocking
        if (rc > 0 && p[0].revents != 0) return true;
    }
    return false;
}

// While a simulation waits for its operator: the interrupt and termination handlers, the wake pipe
// emptied, the library's end hook. The scenario runner installs its own handlers over them while it
// runs.
class StopSignals {
  public:
    StopSignals() : signals_(OnStopSignal) {
        gWake.store(0);
        if (gWakePipe[0] < 0 && pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
            gWakePipe[0] = gWakePipe[1] = -1;
        char scrap[64];
        while (gWakePipe[0] >= 0 && read(gWakePipe[0], scrap, sizeof scrap) > 0) {
        }
        SimSetLibraryEndHook(OnLibraryEnd);
    }
    ~StopSignals() { SimSetLibraryEndHook(nullptr); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    ConsoleSignalScope signals_;
};

// One line; false at the end of the input. The CR of a CR LF line is dropped; a line longer than
// CONSOLE_LINE_MAX keeps its beginning (the rest is read and dropped, never stored).
bool ReadLine(std::istream& in, std::string& line) {
    line.clear();
    bool any = false;
    for (int c = WaitForInput(in) ? in.get() : std::char_traits<char>::eof();
         c != std::char_traits<char>::eof();
         c = WaitForInput(in) ? in.get() : std::char_traits<char>::eof()) {
        any = true;
        if (c == '\n') break;
        if (line.size() < std::size_t(CONSOLE_LINE_MAX)) line.push_back(char(c));
    }
    if (!any) {
        // A prompt left without its line end gets one.
        std::lock_guard<std::mutex> lk(gOutMutex);
        if (gPromptOpen) {
            std::fputc('\n', Out());
            std::fflush(Out());
            gPromptOpen = false;
        }
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Answered(line);
    return true;
}

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// A decimal number filling the whole text; false otherwise.
bool Decimal(const std::string& text, long& value) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(t.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// Asks with a default: an empty answer (or the end of the input) keeps it; otherwise a number text
// with automatic radix.
long AskNumber(std::istream& in, const std::string& prompt, long current) {
    Prompt(prompt);
    std::string line;
    if (!ReadLine(in, line)) return current;
    const std::string t = Trim(line);
    if (t.empty()) return current;
    return long(TextToLong(t, std::int32_t(current)));
}

// ---- settings ---------------------------------------------------------------------------------------

const char* OnOff(bool on) {
    return on ? "on" : "off";
}

int Secsmode() {
    return SimConfig(COMM_INFO_SECSMODE);
}

bool Hsms(int sm) {
    return (sm & SECSMODE_HSMS) != 0;
}
bool Active(int sm) {
    return (sm & SECSMODE_ACTIVE) != 0;
}
bool GeneralSession(int sm) {
    return (sm & SECSMODE_PERDEV) != 0;
}

// ---- item editing -----------------------------------------------------------------------------------

std::string Upper(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// The definition of the first working item named `name` (upper case), or null.
const MDItemDef* WorkingItem(const MDTable* md, const std::string& name) {
    for (int i = md->wfirst; i < md->wfirst + md->wcount; ++i) {
        if (i < 0 || std::size_t(i) >= md->mitems.size()) break;
        const int def = md->mitems[std::size_t(i)].def;
        if (def < 0 || std::size_t(def) >= md->items.size()) continue;
        const MDItemDef& d = md->items[std::size_t(def)];
        if (name == d.name) return &d;
    }
    return nullptr;
}

// Names of the working items that the build encodes, in order ("" for an unnamed item).
std::vector<std::string> EncodedNames(const MDTable* md) {
    std::vector<std::string> names;
    for (int i = md->wfirst; i < md->wfirst + md->wcount; ++i) {
        if (i < 0 || std::size_t(i) >= md->mitems.size()) break;
        const MDMssgItem& mi = md->mitems[std::size_t(i)];
        if (mi.omit) continue;
        const int def = mi.def;
        names.emplace_back(def >= 0 && std::size_t(def) < md->items.size() ? md->items[std::size_t(def)].name
                                                                           : "");
    }
    return names;
}

// Structure listing of the working message: encoded into a scratch buffer (the selection's lock kept)
// and listed by the codec, each item with its name.
void ListWorking(MDTable* md, const char* name, int buflen) {
    std::string text = Format("  %s\n", name);
    std::vector<std::uint8_t> scratch;
    try {
        scratch.assign(std::size_t(std::max(buflen, 0)), 0);
    } catch (const std::bad_alloc&) {
        Emit("Memory allocation error\n");
        return;
    }
    const int len = MDMssgBuild(md, MD_OPT_LOCK | MssgLengthBytesOption(SimGetLengthBytes()), scratch.data(),
                                int(scratch.size()));
    if (len < 0) {
        Emit(text + Format("SECS Message build error (%d)\n", len));
        return;
    }
    const std::vector<std::string> names = EncodedNames(md);
    MssgObject mo;
    if (MssgGetOpen(&mo, 0, scratch.data(), len, nullptr, std::max(len, 1)) < 0) {
        Emit(text);
        return;
    }
    std::size_t next = 0;
    char line[1024];
    for (;;) {
        const bool cont = mo.lnx > 0;
        std::uint32_t form = 0;
        int count = 0;
        const int rc = MssgGetList(&mo, 0, &form, &count, line, sizeof line);
        if (rc < 0) break;
        std::string l = Format("  %s", line);
        if (!cont) {
            const std::string n = next < names.size() ? names[next] : "";
            ++next;
            if (!n.empty()) {
                if (l.size() < 48) l.resize(48, ' ');
                l += "  " + n;
            }
        }
        text += l + "\n";
    }
    MssgGetClose(&mo);
    Emit(text);
}

// Integer literal of an item value: x/X/0x prefix hexadecimal, otherwise decimal.
std::int64_t IntLiteral(const std::string& text) {
    std::string t = Trim(text);
    bool neg = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        neg = t[0] == '-';
        t = Trim(t.substr(1));
    }
    int base = 10;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t = t.substr(2);
        base = 16;
    } else if (!t.empty() && (t[0] == 'x' || t[0] == 'X')) {
        t = t.substr(1);
        base = 16;
    }
    const std::int64_t v = std::int64_t(std::strtoull(t.c_str(), nullptr, base));
    return neg ? -v : v;
}

double RealLiteral(const std::string& text) {
    const std::string t = Trim(text);
    if (t.empty()) return 0;
    const std::string u = t.substr(t[0] == '-' || t[0] == '+' ? 1 : 0);
    if (!u.empty() &&
        (u[0] == 'x' || u[0] == 'X' || (u.size() > 1 && u[0] == '0' && (u[1] == 'x' || u[1] == 'X'))))
        return double(IntLiteral(t));
    return std::strtod(t.c_str(), nullptr);
}

// Sets one item from the operator's text: text and file items take the whole text; a list its element
// count; numbers one element per comma-separated field, in the item's element size.
int SetItemValue(MDTable* md, std::uint8_t* buf, const MDItemDef& d, const std::string& value) {
    const std::uint32_t form = std::uint32_t(d.form);
    if ((d.flags & MD_IF_FILE) || MssgIsText(form))
        return MDMssgSetItem(md, MD_OPT_LOCK, buf, d.name, 0, value.c_str(), int(value.size()));
    const int code = MssgFormCode(form);
    if (code == MSSG_L) {
        const std::int64_t n = IntLiteral(value);
        return MDMssgSetItem(md, MD_OPT_LOCK, buf, d.name, int(std::clamp<std::int64_t>(n, 0, 0x7FFFFFFF)),
                             nullptr, 0);
    }
    const int esize = d.size == 1 || d.size == 2 || d.size == 4 || d.size == 8 ? d.size : 1;
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    const std::string v = Trim(value);
    if (v.empty()) return MDMssgSetItem(md, MD_OPT_LOCK, buf, d.name, 0, nullptr, 0);
    for (;;) {
        const std::size_t comma = v.find(',', pos);
        const std::string field = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::uint8_t e[8] = {};
        if (code == MSSG_F4 || code == MSSG_F8)
            MssgStoreReal(code, RealLiteral(field), e);
        else
            MssgStoreInteger(IntLiteral(field), esize, e);
        bytes.insert(bytes.end(), e, e + esize);
        if (comma == std::string::npos || bytes.size() / std::size_t(esize) >= 65536) break;
        pos = comma + 1;
    }
    const int n = int(bytes.size()) / esize;
    return MDMssgSetItem(md, MD_OPT_LOCK, buf, d.name, n, bytes.data(), int(bytes.size()));
}

// The item editor that SimSendMessage runs between the selection and the build of a message.
void EditItems(MDTable* md, std::uint8_t* buf, int buflen, const char* name) {
    if (!md || !gIn) return;
    ListWorking(md, name ? name : "", buflen);
    for (;;) {
        Prompt("Item name [.:Exit] : ");
        std::string line;
        if (!ReadLine(*gIn, line)) return;  // the end of the input ends the editing
        const std::string item = Upper(Trim(line));
        if (!item.empty() && item[0] == '.') return;
        if (item.empty()) continue;
        const MDItemDef* d = WorkingItem(md, item);
        if (!d) continue;
        const MDItemDef def = *d;
        Prompt(Format("%-18s : ", def.name));
        std::string value;
        if (!ReadLine(*gIn, value)) return;
        const int rc = SetItemValue(md, buf, def, value);
        if (rc < 0) Emit(Format("SECS Message build error (%d)\n", rc));
    }
}

// "!<<" of a running scenario: the operator's line.
bool ScriptInput(const char* prompt, std::string& line) {
    return ConsoleAsk(prompt ? prompt : "", line);
}

// ---- the console simulation -------------------------------------------------------------------------

struct Console {
    const ConsoleSettings& s;
    std::istream& in;
    int options;  // the start's option word (SIM_OPT_HOST decides the side)

    bool Host() const { return (options & SIM_OPT_HOST) != 0; }

    int Start();
    void Stop(int stopOptions, int waitMs);
    int Loop();
    int Request(int req, bool& done, int& result);
    int SelectAndSend(int givenSf);
    int SendSelected(int sf, int index);
    int SendTestMode(int sf, int index);
    int ControlMessage();
    void Toggle(int bit, const char* text);
    void Help();
    void Menu();
};

int Console::Start() {
    int step = 0;
    SimSetDisplayIdleHook(FlushDisplay);
    const int rc = ZQSProc(options | SIM_OPT_CONSOLE, &step, s.ini.c_str(), s.sml.c_str(), s.ssl.c_str(),
                           s.section.c_str(), s.recvWait, nullptr, DisplayLine, nullptr, nullptr);
    if (rc < 0) {
        // The start has stopped what it made (quietly); wait for that before the text is shown. A
        // start refused because an earlier stop still runs made nothing.
        if (step != SIM_STEP_BUSY) SimWaitState(SIM_STOPPED, 20000);
        SimDisplayFlush(5000);
        Emit(SimStepText(step, rc) + "\n");
        const std::string detail = SimStartDetail();
        if (!detail.empty()) Emit(detail + "\n");
        return rc;
    }
    SimSetExTrace(0, SIM_XT_KINDS, ExTraceLine);
    return 0;
}

void Console::Stop(int stopOptions, int waitMs) {
    SimContinuousStop();
    if (SimStop(stopOptions, nullptr) == 0) SimWaitState(SIM_STOPPED, waitMs);
    SimDisplayFlush(5000);
}

void Console::Toggle(int bit, const char* text) {
    const int now = SimGetOptions() ^ bit;
    SimSetOptions(now);
    Emit(Format("%s %s\n", text, OnOff((now & bit) != 0)));
}

void Console::Menu() {
    std::string text;
    for (const std::string& l : ConsoleMenuLines(Secsmode())) text += l;
    Prompt(text + "Req  : ");
}

void Console::Help() {
    std::string text;
    for (const std::string& l : ConsoleHelpLines(Secsmode(), s)) text += l;
    SimDisplayFlush(1000);
    Emit(text);
}

// Sends message `index` of the definitions, of code sf, in normal mode (item editing, build, send).
int Console::SendSelected(int sf, int index) {
    MessageHeader hd;
    const int rc = SimSendMessageAt(0, sf, &hd, nullptr, nullptr, -1, index);
    if (rc > 0) {
        Emit(Format("SECS Message build error (%d)\n", -rc));
        return 0;
    }
    return rc;
}

// Communication test: prepare the message, let the operator edit its header, length and chunk size,
// then send it with that header and those options.
int Console::SendTestMode(int sf, int index) {
    std::vector<std::uint8_t> buf;
    try {
        buf.assign(std::size_t(SimBufferSize()), 0);
    } catch (const std::bad_alloc&) {
        Emit("Memory allocation error\n");
        return 0;
    }
    // The test edits the header, not the items: the message is prepared from its definition as it is.
    MessageHeader hd;
    SimSetItemEditor(nullptr);
    const int len = SimSendMessageAt(SIM_SEND_PREPARE, sf, &hd, nullptr, buf.data(), -1, index);
    SimSetItemEditor(EditItems);
    if (len < 0) {
        Emit(Format("SECS Message build error (%d)\n", len));
        return 0;
    }
    TcpSendOptions opt;
    opt.xmod = TCP_OPT_ON;
    const int sm = Secsmode();
    hd.devid = std::uint16_t(AskNumber(in, Format("Device ID     (0x%04x) : ", hd.devid), hd.devid));
    hd.stream = std::uint8_t(AskNumber(in, Format("S-Code        (0x%02x)   : ", hd.stream), hd.stream));
    hd.function =
        std::uint8_t(AskNumber(in, Format("F-Code        (0x%02x)   : ", hd.function), hd.function));
    if (Hsms(sm)) {
        const long p = AskNumber(in, Format("P-Type Code   (0x%02x)   : ", hd.ptype), hd.ptype) & 0xFF;
        if (p != hd.ptype) {
            opt.select |= TCP_OPT_PTYPE;
            opt.xpr0[0] = std::uint8_t(p);
        }
        const long t = AskNumber(in, Format("S-Type Code   (0x%02x)   : ", hd.stype), hd.stype) & 0xFF;
        if (t != hd.stype) {
            opt.select |= TCP_OPT_STYPE;
            opt.xpr0[1] = std::uint8_t(t);
        }
    }
    hd.srcid = std::uint16_t(AskNumber(in, Format("SourceID      (0x%04x) : ", hd.srcid), hd.srcid));
    hd.xid = std::uint16_t(AskNumber(in, Format("TransactionID (0x%04x) : ", hd.xid), hd.xid));
    const long size = long(buf.size());
    long n = AskNumber(in, Format("Message length(%6d) : ", len), len);
    n = std::clamp(n, 0L, size);
    const long chunk = std::clamp(AskNumber(in, Format("Devide  length(%6d) : ", 0), 0), 0L, 0xFFFFL);
    if (chunk > 0) {
        opt.select |= TCP_OPT_CHUNK;
        opt.xpr1[0] = std::uint16_t(chunk);
    }
    const int rc = SimSendMessageAt(SIM_SEND_ONLY, MssgSFCode(hd), &hd, &opt, buf.data(), int(n), index);
    return rc < 0 ? rc : 0;
}

// Message selection: the code (given, or asked), SxF0 and S9Fx, the choice among the definitions of
// the code, then the send. 0 or a send failure.
int Console::SelectAndSend(int givenSf) {
    int sf = givenSf;
    int chosen = 0;  // message number typed with the code (1..), 0 none
    for (;;) {
        if (sf == 0) {
            Prompt("SCode,FCode,Mssg# : ");
            std::string line;
            if (!ReadLine(in, line)) return 0;
            int st = 0, fn = 0, no = 0;
            const int got = std::sscanf(line.c_str(), "%d ,%d ,%d", &st, &fn, &no);
            if (got >= 1 && st <= 0) return 0;  // stream 0 or less cancels
            if (got < 2 || st > 127 || fn < 0 || fn > 255) continue;
            const SimMessageRef last = SimLastPrimary();
            const bool dircheck = (SimGetOptions() & SIM_OPT_DIRCHECK) != 0;
            if (fn == 0 && dircheck && (last.sf == 0 || MssgSFStream(last.sf) != st)) continue;
            sf = (st << 8) | fn;
            chosen = got >= 3 ? no : 0;
        }
        if (MssgSFFunction(sf) == 0) {
            MessageHeader hd;
            return SimSendAbort(0, sf, &hd);
        }
        if (MssgSFStream(sf) == 9) {
            MessageHeader hd;
            const int rc = SimSendError(0, sf, &hd);
            return rc < 0 ? rc : 0;
        }
        std::vector<std::string> names;
        const bool anySide = (SimGetOptions() & SIM_OPT_DIRCHECK) == 0;
        std::vector<int> indexes;
        SimMessagesOfCode(sf, anySide, 100, names, &indexes);
        if (names.empty()) {
            sf = 0;  // nothing this side may send: ask for the code again
            continue;
        }
        std::size_t pick = 0;
        if (names.size() > 1) {
            if (chosen >= 1 && std::size_t(chosen) <= names.size()) {
                pick = std::size_t(chosen - 1);
            } else {
                std::string text = "Select message ---\n";
                for (std::size_t i = 0; i < names.size(); ++i) {
                    text += Format(" %2d:%-16s", int(i + 1), names[i].c_str());
                    if (i % 5 == 4 || i + 1 == names.size()) text += "\n";
                }
                SimDisplayFlush(1000);
                Emit(text);
                for (;;) {
                    Prompt("Message#  : ");
                    std::string line;
                    if (!ReadLine(in, line)) return 0;
                    long no = 0;
                    if (Decimal(line, no) && no >= 1 && std::size_t(no) <= names.size()) {
                        pick = std::size_t(no - 1);
                        break;
                    }
                }
            }
        }
        if (SimGetOptions() & SIM_OPT_TEST) return SendTestMode(sf, indexes[pick]);
        return SendSelected(sf, indexes[pick]);
    }
}

// Request 31: one raw control message of the communication test.
int Console::ControlMessage() {
    SimDisplayFlush(1000);
    Emit(
        "Select control message\n"
        " 1: Select   request    2: Select   response\n"
        " 3: Deselect request    4: Deselect response\n"
        " 5: LinkTest request    6: LinkTest response\n"
        " 7: Reject   message\n");
    Prompt("Message type        : ");
    std::string line;
    long type = 0;
    if (!ReadLine(in, line) || !Decimal(line, type) || type < 1 || type > 7) return 0;
    int status = 0;
    if (type == 2 || type == 4 || type == 7) status = int(AskNumber(in, "stat (0-254 or 255) : ", 0) & 0xFF);
    switch (type) {
        case 1:
            return SimTestSelect();
        case 2:
            return SimSelectResponse(status);
        case 3:
            return SimTestDeselect();
        case 4:
            return SimDeselectResponse(status);
        case 5:
            return SimLinktest();
        case 6:
            return SimLinktestResponse();
        default:
            return SimReject(status);
    }
}

// One request. Returns its result (negative: a send failure to report); `done` ends the loop with
// `result` as the simulation's result.
int Console::Request(int req, bool& done, int& result) {
    const int sm = Secsmode();
    const bool hsms = Hsms(sm), passive = hsms && !Active(sm);
    switch (req) {
        case 0:
            Stop(0, 20000);
            done = true;
            result = 0;
            return 0;
        case 1: {
            const SimMessageRef last = SimLastPrimary();
            if (last.sf == 0) break;
            return SelectAndSend(MssgSFNoWait(last.sf + 1));
        }
        case 2:
            return SelectAndSend(0);
        case 3:
            Toggle(SIM_OPT_AUTOREPLY, "Auto reply");
            return 0;
        case 4:
            Toggle(SIM_OPT_TEST, "Communication test mode");
            return 0;
        case 5:
            if (passive) break;
            return SimConnect();
        case 6:
            if (passive) break;
            return SimSelect();
        case 7:
            return SimDeselect();
        case 8: {
            const int reason = int(AskNumber(in, "stat (0-254 or 255) : ", 0) & 0xFF);
            return SimReject(reason);
        }
        case 9:
            return SimSeparate();
        case 10: {
            const int now = SimGetOptions() ^ SIM_OPT_DIRCHECK;
            SimSetOptions(now);
            Emit(Format("Message direction mode %s\n", OnOff((now & SIM_OPT_DIRCHECK) == 0)));
            return 0;
        }
        case 11: {
            const int dev = SimGetDeviceId();
            SimSetDeviceId(int(AskNumber(in, Format("DevID (0x%04x) : ", dev), dev)));
            return 0;
        }
        case 12: {
            const int lb = SimGetLengthBytes();
            SimSetLengthBytes(int(AskNumber(in, Format("LB Size   (%d) : ", lb), lb)));
            return 0;
        }
        case 14: {
            std::string list;
            const int n = CommErrorList(ConsoleEnglish(), list);
            SimDisplayFlush(1000);
            Emit(Format("Length=%d\n", n) + list);
            return 0;
        }
        case 15:
            Toggle(SIM_OPT_LIST, "List display");
            return 0;
        case 16:
            Toggle(SIM_OPT_HEX, "Hexa display");
            return 0;
        case 17: {
            int mode = 0;
            const int on = SimGetExTrace(&mode) ^ 1;
            SimSetExTrace(on, mode, nullptr);
            Emit(Format("Extra Trace  %s\n", OnOff(on != 0)));
            return 0;
        }
        case 18: {
            int mode = 0;
            const int on = SimGetExTrace(&mode);
            SimSetExTrace(on, int(AskNumber(in, Format("ExTrace Mode (0x%04x) : ", mode), mode)) & 0xFFFF,
                          nullptr);
            return 0;
        }
        case 20:
            SimDisplayFlush(1000);
            Emit(Format("Current status=%d\n", SimLinkStatus()));
            return 0;
        case 21:
            if (s.ssl.empty()) break;
            ConsoleScenarioRequest();
            return 0;
        case 98:
            ConsoleTokenTest();
            return 0;
        case 22: {
            ZQSSSAcb* sa = nullptr;
            SimAreas(nullptr, &sa);
            const int rc = SimReloadScenario(nullptr, nullptr);
            const std::string path = sa ? sa->path : "";
            if (rc < 0)
                Emit(Format("SECS Scenario file [%s] reload error (%d)\n", path.c_str(), rc));
            else
                Emit(Format("SECS Scenario file [%s] reload OK\n", path.c_str()));
            return 0;
        }
        case 23: {
            ZQSSCAcb* ca = nullptr;
            SimAreas(&ca, nullptr);
            const int rc = SimReloadMessages(nullptr, nullptr);
            const std::string path = ca ? ca->mdStart : "";
            SimDisplayFlush(1000);
            if (rc < 0)
                Emit(Format("SECS Message file [%s] reload error (%d)\n", path.c_str(), rc));
            else
                Emit(Format("SECS Message file [%s] reload OK\n", path.c_str()));
            return 0;
        }
        case 25:
            SimStatsClear();
            return 0;
        case 26:
            SimStatsShow();
            return 0;
        case 27:
            SimStatsTrace(Host() ? 1 : 0);
            return 0;
        case 28:
            return SimContinuousStart();
        case 29:
            return SimContinuousStop();
        case 30: {
            const int old = SimGetResponseMode();
            Prompt(Format("mode : 0x%02x --> 0x", old));
            std::string line;
            if (!ReadLine(in, line) || Trim(line).empty()) return 0;
            SimSetResponseMode(int(std::strtoul(Trim(line).c_str(), nullptr, 16) & 7));
            return 0;
        }
        case 31:
            return ControlMessage();
        case 95: {
            Stop(0, s.restartWaitMs);
            const int rc = Start();
            if (rc < 0) {
                done = true;
                result = rc + 10;
            }
            return 0;
        }
        case 99:
            Help();
            return 0;
        default:
            break;
    }
    Help();
    return 0;
}

// The result of a console that ended: after a signal 128 + its number, after the library's own end
// CONSOLE_EXIT_LIBRARY, else the request's.
int WakeResult(int result) {
    const int why = gWake.load();
    if (why == kWakeLibrary) {
        Emit(
            "The simulator ends: the communication library has stopped (see the line above and the trace "
            "files).\n");
        return CONSOLE_EXIT_LIBRARY;
    }
    return why > 0 ? 128 + why : result;
}

int Console::Loop() {
    for (;;) {
        std::string line;
        long req = -1;
        if (!ReadLine(in, line)) {
            req = 0;  // the end of the input ends the console as request 0 does
        } else if (Trim(line).empty()) {
            Menu();
            continue;
        } else if (!Decimal(line, req) || req < 0 || req > 0x7FFFFFFF) {
            req = -1;
        }
        bool done = false;
        int result = 0;
        const int rc = Request(int(req), done, result);
        if (done) return WakeResult(result);
        if (rc < 0) {
            SimDisplayFlush(1000);
            Emit(Format("SECS Message send error (%d)\n", rc));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------------------------

void ConsoleSetOutput(std::FILE* out) {
    std::lock_guard<std::mutex> lk(gOutMutex);
    std::fflush(Out());  // what the display thread gathered goes where it was meant to
    gOut.store(out);
}

void ConsolePrint(const std::string& text) {
    Emit(text);
}

void ConsoleSetInputFd(std::istream& in, int fd) {
    gWaitStream = &in;
    gWaitFd = fd;
}

void ConsoleSetEcho(bool on) {
    gEcho.store(on);
}

bool ConsoleAsk(const std::string& prompt, std::string& line) {
    if (!gIn) return false;
    Prompt(prompt);
    return ReadLine(*gIn, line);
}

std::string ConsoleProgramName(const char* argv0) {
    std::string p = argv0 && *argv0 ? argv0 : "pelkara-console";
    const std::size_t slash = p.find_last_of("/\\");
    if (slash != std::string::npos) p = p.substr(slash + 1);
    const std::size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && dot > 0) p = p.substr(0, dot);
    return p.empty() ? "pelkara-console" : p;
}

void ConsoleDefaults(ConsoleSettings& s, const std::string& program) {
    s = ConsoleSettings{};
    s.program = program;
    s.ini = program + ".ini";
    s.ssl = program + ".ssl";
}

namespace {
// A command-line value that names a file rather than a section: a folder separator or a known suffix.
bool LooksLikeFile(const std::string& v) {
    if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos) return true;
    const std::size_t dot = v.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = v.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == "ssl" || ext == "sml" || ext == "csv" || ext == "ini";
}
}  // namespace

int ConsoleParse(int argc, const char* const* argv, ConsoleSettings& s) {
    int i = 1;
    if (argc > 1 && argv[1]) {
        const std::string first = argv[1];
        if (first == "e" || first == "h") {
            s.options = first == "e" ? CONSOLE_OPTS_EQUIP : CONSOLE_OPTS_HOST;
            s.ini = "vemo.ini";
            s.typeFixed = true;
            i = 2;
        }
    }
    auto bad = [&](const std::string& what, const std::string& hint = "") {
        Emit(Format("[%s] %s\n", s.program.c_str(), what.c_str()));
        if (!hint.empty()) Emit(Format("[%s] %s\n", s.program.c_str(), hint.c_str()));
        ConsoleUsage(s);
        return CONSOLE_EXIT_USAGE;
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i] ? argv[i] : "";
        auto value = [&](std::string& out) {
            if (i + 1 >= argc || !argv[i + 1]) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-a") {
            s.options |= SIM_OPT_AUTOREPLY;
        } else if (a == "-c") {
            s.options |= SIM_OPT_AUTOCONNECT;
        } else if (a == "-h") {
            ConsoleUsage(s);
            return CONSOLE_EXIT_USAGE;
        } else if (a == "-i") {
            if (!value(s.ini)) return bad("Option -i needs a file name");
        } else if (a == "-l") {
            s.options |= SIM_OPT_LIST;
        } else if (a == "-m") {
            s.options &= ~SIM_OPT_DIRCHECK;
        } else if (a == "-s") {
            if (!value(v)) return bad("Option -s needs a section name");
            if (LooksLikeFile(v))
                Emit(
                    Format("[%s] -s %s: -s names a section of the .ini file, not a file: a scenario file is "
                           "given with +s, a definition file with +m, the .ini file with -i\n",
                           s.program.c_str(), v.c_str()));
            if (v.size() > std::size_t(CONSOLE_SECTION_MAX)) v.resize(std::size_t(CONSOLE_SECTION_MAX));
            s.section = v;
        } else if (a == "-t") {
            s.options |= SIM_OPT_TEST;
        } else if (a == "-v") {
            s.options |= SIM_OPT_VERBOSE;
        } else if (a == "-x") {
            s.options |= SIM_OPT_HEX;
        } else if (a == "+e") {
            s.options &= ~SIM_OPT_HOST;
            s.typeFixed = true;
        } else if (a == "+h") {
            s.options |= SIM_OPT_HOST;
            s.typeFixed = true;
        } else if (a == "+m") {
            if (!value(s.sml)) return bad("Option +m needs a file name");
        } else if (a == "+o") {
            if (!value(v)) return bad("Option +o needs a time in seconds");
            long t = 0;
            if (!Decimal(v, t) || t < 0 || t > 86400) return bad("Option +o needs a time in seconds");
            s.recvWait = int(t);
        } else if (a == "+s") {
            if (!value(s.ssl)) return bad("Option +s needs a file name");
        } else if (a == "+r") {
            if (!value(s.runProgram) || s.runProgram.empty()) return bad("Option +r needs a procedure name");
        } else if (a == "--lang") {
            if (!value(v) || !ConsoleSetLanguage(v)) return bad("Option --lang needs en or ja");
        } else if (a == "--help") {
            ConsoleUsage(s);
            return CONSOLE_PARSE_DONE;
        } else if (a == "--version") {
            return CONSOLE_PARSE_DONE;  // the banner line above names the version
        } else {
            std::string hint;
            if (a.rfind("--", 0) == 0)
                hint =
                    "The long options are --help, --version and --lang; the others are one letter after - or "
                    "+, as "
                    "listed below";
            else if (a.size() == 2 && (a[0] == '-' || a[0] == '+'))
                hint = "There is no option " + a + ": the options are listed below";
            else if (a == "e" || a == "h")
                hint = "The preset " + a + " must be the first argument";
            else if (LooksLikeFile(a))
                hint =
                    "A file is named after its option: -i for the .ini file, +m for definitions, +s for the "
                    "scenario";
            else
                hint = "Options start with - or +: they are listed below";
            return bad("Unknown argument [" + a + "]", hint);
        }
    }
    return 0;
}

void ConsoleBanner(const ConsoleSettings& s) {
    Emit(Format("[%s] Ver:%s (20%s00) (%dbit) .. Build:%s %s\n", s.program.c_str(), SimVersion(),
                SimVersionDate(), int(sizeof(void*) * 8), __DATE__, __TIME__));
}

void ConsoleUsage(const ConsoleSettings& s) {
    std::string t;
    t += Format("sizeof(ZQSSCBReply) =%8d\n", int(sizeof(ZQSSCBReply)));
    t += Format("sizeof(ZQSSItem)    =%8d\n", int(sizeof(ZQSSItem)));
    t += Format("sizeof(ZQSSInfo)    =%8d\n", int(sizeof(ZQSSInfo)));
    t += Format("sizeof(ZQSSCAcb)    =%8d\n", int(sizeof(ZQSSCAcb)));
    t += Format("sizeof(ZQSSSAcb)    =%8d\n", int(sizeof(ZQSSSAcb)));
    t += "\n";
    t += Format("Usage: %s [e|h] [options..]\n", s.program.c_str());
    t += "\n";
    t += "  e       : General 'Equip.' setting (-v -l -a -c +e -i vemo.ini)\n";
    t += "  h       : General 'Host'   setting (-v -l -a    +h -i vemo.ini)\n";
    t += "\n";
    t += "Options\n";
    t += "  -h      : Display usage message\n";
    t += "  -v      : Vorbose mode\n";
    t += "  -a      : Auto reply mode ON\n";
    t += "  -c      : Auto connect and select in case of 'EQUIP'\n";
    t += "  -l      : Display SECS Message List format\n";
    t += "  -x      : Display SECS Message Hexa format\n";
    t += "  -m      : Ignore message direction\n";
    t += "  -t      : Communication test mode ON\n";
    t += Format("  -i ini  : Specify .ini file                      [%s]\n", s.ini.c_str());
    t += "  -s sect : Specify .ini file section name\n";
    t += "\n";
    t += "  +e      : Simulator is 'EQUIP'\n";
    t += "  +h      : Simulator is 'HOST'\n";
    t += Format("  +m sml  : Message definition file                [%s]\n", s.sml.c_str());
    t += Format("  +s ssl  : Auto script file                       [%s]\n", s.ssl.c_str());
    t += Format("  +o to   : Script receive processing time out (s) [%d]\n", s.recvWait);
    t += "\n";
    t += "  +r proc : Run procedure proc of the scenario once, without prompts, and end\n";
    t += "            exit 0: it reached its end; 1: EXIT with a nonzero value; 3: no such procedure;\n";
    t += "            4: aborted (interrupt, termination or stop); 5: stopped by an error of the scenario\n";
    t += "\n";
    t += "  --help  : Display this text and end with exit code 0\n";
    t += "  --version : Display the version line and end\n";
    t += "  --lang en|ja : English or Japanese texts (default Japanese; PELKARA_LANG=en, ja or auto)\n";
    t += "\n";
    t += "Exit codes\n";
    t += "  0       : ended by request 0, the end of the input, --help or --version\n";
    t += "  2       : usage text (-h, an unknown argument, an option without its value)\n";
    t += "  6       : the communication library stopped by itself (listen or line open failed)\n";
    t += "  8, 9, ..: the start failed: its result plus 10 (8: a file not found, 9: HOST/EQUIP mismatch)\n";
    t += "  130, 143: interrupt (Ctrl-C) or termination signal (the simulation stopped first)\n";
    t += "\n";
    Emit(t);
}

std::vector<std::string> ConsoleMenuLines(int sm) {
    std::vector<std::string> l;
    l.emplace_back("Req 0:Exit        1:Reply       2:Send        3:Auto Reply  4:Comm. Test\n");
    if (Hsms(sm)) {
        if (Active(sm))
            l.emplace_back("    5:Connect     6:Select      7:Deselect    8:Reject      9:Separate\n");
        else if (GeneralSession(sm))
            l.emplace_back("    5:            6:            7:Deselect    8:Reject      9:Separate\n");
        else
            l.emplace_back("    5:            6:            7:            8:Reject      9:Separate\n");
    }
    l.emplace_back("   10:MsgDir     11:DevID      12:LB Size    13:           14:Error List\n");
    l.emplace_back("   15:Disp List  16:Disp Hexa  17:ExTrace    18:ExMode     19:\n");
    l.emplace_back("   20:Status     21:Scr Start  22:S-Reload   23:M-Reload   24:\n");
    l.emplace_back("   25:SInfoClear 26:SInfoList  27:SInfoOut   28:Start mssg 29:Stop mssg\n");
    l.emplace_back("   30:Stop Resp  31:Async Com  32:           33:           34:\n");
    l.emplace_back("   95:ReOpen     96:           97:           98:Scr. Test  99:Help\n");
    return l;
}

std::vector<std::string> ConsoleHelpLines(int sm, const ConsoleSettings& s) {
    const int o = SimGetOptions();
    int exMode = 0;
    const int exOn = SimGetExTrace(&exMode);
    auto bit = [&](int b) { return (o & b) ? 1 : 0; };
    std::vector<std::string> l;
    l.emplace_back(ConsoleText("Req 0: 終了\n"));
    l.emplace_back(ConsoleText("    1: 返信 (１次メッセージ受信時のみ)\n"));
    l.emplace_back(ConsoleText("    2: 送信\n"));
    l.push_back(
        Format(ConsoleText("    3: 自動返信機能               ON/OFF  [%d]\n"), bit(SIM_OPT_AUTOREPLY)));
    l.push_back(Format(ConsoleText("    4: 通信試験モード             ON/OFF  [%d]\n"), bit(SIM_OPT_TEST)));
    if (Hsms(sm)) {
        if (Active(sm)) {
            l.emplace_back(ConsoleText("    5: 接続     要求\n"));
            l.emplace_back(ConsoleText("    6: Select   要求\n"));
        }
        l.emplace_back(ConsoleText("    7: Deselect 要求\n"));
        l.emplace_back(ConsoleText("    8: Reject   要求\n"));
        l.emplace_back(ConsoleText("    9: 切断     要求\n"));
    }
    l.push_back(
        Format(ConsoleText("   10: 処理対象メッセージ限定解除 ON/OFF  [%d]\n"), bit(SIM_OPT_DIRCHECK) ^ 1));
    l.push_back(
        Format(ConsoleText("   11: １次メッセージのデバイスＩＤ指定   [0x%04x]\n"), SimGetDeviceId()));
    l.push_back(Format(ConsoleText("   12: 送信メッセージの LengthByte Size   [%d]\n"), SimGetLengthBytes()));
    l.emplace_back(ConsoleText("   14: エラー一覧表示\n"));
    l.push_back(Format(ConsoleText("   15: リスト形式表示             ON/OFF  [%d]\n"), bit(SIM_OPT_LIST)));
    l.push_back(Format(ConsoleText("   16: Hexa コードの表示          ON/OFF  [%d]\n"), bit(SIM_OPT_HEX)));
    l.push_back(Format(ConsoleText("   17: 拡張通信トレース出力       ON/OFF  [%d]\n"), exOn ? 1 : 0));
    l.push_back(Format(ConsoleText("   18: 拡張通信トレース出力モード         [0x%04x]\n"), exMode));
    l.emplace_back(ConsoleText("   20: 接続状態表示\n"));
    if (!s.ssl.empty())
        l.push_back(Format(ConsoleText("   21: 自動スクリプト実行                 [%s]\n"), s.ssl.c_str()));
    l.emplace_back(ConsoleText("   25: 統計情報初期化\n"));
    l.emplace_back(ConsoleText("   26: 統計情報表示\n"));
    l.emplace_back(ConsoleText("   27: 統計情報通信トレース出力\n"));
    l.emplace_back(ConsoleText("   28: 指定メッセージ定義連続送信開始\n"));
    l.emplace_back(ConsoleText("   29: 指定メッセージ定義連続送信停止\n"));
    if (Hsms(sm)) {
        l.emplace_back(ConsoleText("   30: 通信試験:制御応答メッセージ送信停止\n"));
        l.emplace_back(ConsoleText("   31: 通信試験:非同期 Select  .req 送信\n"));
        l.emplace_back(ConsoleText("   32: 通信試験:非同期 Select  .res 送信\n"));
        l.emplace_back(ConsoleText("   33: 通信試験:非同期 Deselect.req 送信\n"));
        l.emplace_back(ConsoleText("   34: 通信試験:非同期 Deselect.res 送信\n"));
        l.emplace_back(ConsoleText("   35: 通信試験:非同期 LinkTest.req 送信\n"));
        l.emplace_back(ConsoleText("   36: 通信試験:非同期 LinkTest.res 送信\n"));
        l.emplace_back(ConsoleText("   37: 通信試験:非同期 Reject Mess. 送信\n"));
    }
    l.emplace_back(ConsoleText("   95: Simulator 処理再起動\n"));
    return l;
}

int ConsoleSimulation(const ConsoleSettings& s, int options, std::istream& in) {
    Console c{s, in, options};
    std::istream* const before = gIn;
    gIn = &in;
    const bool headless = !s.runProgram.empty();
    ScrSetInput(headless ? nullptr : ScriptInput);
    SimSetItemEditor(headless ? nullptr : EditItems);
    int rc = c.Start();
    if (rc < 0) {
        rc += 10;
    } else if (headless) {
        rc = ConsoleScenarioHeadless(s.runProgram);
        c.Stop(0, 20000);
    } else {
        StopSignals signals;
        if (SimLibraryEnded()) Wake(kWakeLibrary);  // before the hook was in place
        rc = c.Loop();
    }
    SimSetItemEditor(nullptr);
    ScrSetInput(nullptr);
    gIn = before;
    return rc;
}

int ConsoleRun(const ConsoleSettings& s, std::istream& in) {
    gWake.store(0);
    for (;;) {
        int options = s.options;
        if (!s.typeFixed && s.runProgram.empty()) {
            long type = -1;
            for (;;) {
                Prompt("Type (0:Exit  1:Equip  2:Host)  : ");
                std::string line;
                if (!ReadLine(in, line)) return 0;
                if (Decimal(line, type) && type >= 0 && type <= 2) break;
            }
            if (type == 0) return 0;
            options = type == 1 ? (options & ~SIM_OPT_HOST) : (options | SIM_OPT_HOST);
        }
        const int rc = ConsoleSimulation(s, options, in);
        if (rc != 0) return rc;
        if (s.typeFixed || !s.runProgram.empty()) return 0;
    }
}

int ConsoleMain(int argc, const char* const* argv, std::istream& in) {
    ConsoleSettings s;
    ConsoleDefaults(s, ConsoleProgramName(argc > 0 ? argv[0] : nullptr));
    SimSetProgramName(s.program.c_str());
    ScrInstall();
    ConsoleBanner(s);
    if (!ConsoleSetLanguage("")) Emit(Format("[%s] PELKARA_LANG takes en, ja or auto\n", s.program.c_str()));
    const int rc = ConsoleParse(argc, argv, s);
    if (rc == CONSOLE_PARSE_DONE) return 0;
    if (rc != 0) return rc;
    return ConsoleRun(s, in);
}
