// ZQSAppS display lines: the output routine, event lines of messages and status events, the structure
// and hex listings of a message, script trace lines and the filter of the extended communication
// trace.
//
// Threads: any thread produces lines. A producer formats all lines of one event first (name lookup
// and listing may wait for the definition table's lock), then takes the display lock only to put them
// on the display queue in one piece. The display thread, owned by this file and joined at process
// exit, is the only caller of the front end's display and extended trace callbacks, so a callback may
// block without ever holding up a producer (see ZQSAppS.h, "Display rule").
//
// Lock order: the display lock is never taken while the definitions guard or the definition table's
// lock is held by the same thread; lines are formatted before the display lock is taken.
//
// Errors: output never fails towards the caller; lines for a missing callback are dropped. Extended
// trace lines beyond kExTraceBacklog waiting lines are dropped and counted in a later notice line.
//
// Validated input: body lengths and header presence; every formatted line is cut to its buffer; the
// listing follows the codec's depth, never more than MSSG_MAX_DEPTH levels.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include "ZQSAppSIn.h"
#include "ZQSCommErr.h"
#include "ZQSSml.h"
#include "ZQWCode.h"
#include "ZQWSleep.h"

// One display line waiting for the display thread.
struct QueuedLine {
    // Display or extended trace callback picked by Batch::Add when the line was made; the display
    // thread calls exactly this pointer later, and a null pointer is never queued because Add
    // drops such lines.
    SimDisplayFn fn;
    int highlight;
    // Marks a line that counts against kExTraceBacklog from Put until the display thread takes it
    // into a batch.
    bool extrace;
    std::string text;
};

namespace {

// Text items listed with their whole characters (SimSetTextChars): a front end that shows text.
std::atomic<bool> gTextChars{false};

// Put drops extended trace lines while this many wait, and reports the number dropped in a notice
// line before the next accepted one.
constexpr int kExTraceBacklog = 20000;  // extended trace lines waiting at most

// The display queue and its thread.
class DisplayQueue {
  public:
    // Runs at process exit (Queue's static object): stop_ is set under the lock so Run cannot miss
    // it, and Run still delivers every queued line before it leaves, so the join returns only
    // after the queue is drained.
    ~DisplayQueue() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (th_.joinable()) th_.join();
    }

    // Moves each line out of the caller's vector, leaving moved-from elements; every caller clears
    // the vector afterwards. After the destructor has set stop_, lines are discarded.
    void Put(std::vector<QueuedLine>& lines) {
        if (lines.empty()) return;
        bool wake;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (stop_) return;
            for (QueuedLine& l : lines) {
                if (l.extrace) {
                    // Only extended trace lines can be dropped; display lines are always queued.
                    if (exQueued_ >= kExTraceBacklog) {
                        ++exDropped_;
                        continue;
                    }
                    // The notice goes ahead of the first extended trace line accepted after a
                    // drop, through that line's callback, and counts in the backlog itself.
                    if (exDropped_ > 0) {
                        q_.push_back({l.fn, 0, true,
                                      SimFormat("# %lld extended trace lines dropped\r\n", exDropped_)});
                        ++exQueued_;
                        exDropped_ = 0;
                    }
                    ++exQueued_;
                }
                q_.push_back(std::move(l));
            }
            // The thread starts on the first Put, under the lock, so at most one display thread is
            // created.
            if (!th_.joinable()) th_ = std::thread([this] { Run(); });
            // Only a thread that sleeps needs a wake-up: a busy one takes these lines with its next batch.
            wake = sleeping_;
            sleeping_ = false;
        }
        if (wake) cv_.notify_one();
    }

    // Waits until the queue is empty and no batch is being delivered. A negative timeout becomes
    // 0, which only checks the current state.
    int Flush(int timeoutMs) {
        std::unique_lock<std::mutex> lk(m_);
        // Called from the display thread (from a callback or the idle hook) it returns at once:
        // that thread cannot drain its own queue, so waiting would deadlock.
        if (std::this_thread::get_id() == runner_) return 0;
        bool done = idle_.wait_for(lk, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                   [&] { return q_.empty() && !busy_; });
        return done ? 0 : E_TIMEDOUT;
    }

    void SetIdleHook(void (*fn)()) { idleHook_.store(fn); }

  private:
    // Takes every waiting line at once and hands them out in order; the front end's idle hook follows
    // the last line of each batch (the console writes what it gathered in one call there).
    void Run() {
        // The lock is held all the time except while callbacks and the idle hook run.
        std::unique_lock<std::mutex> lk(m_);
        runner_ = std::this_thread::get_id();
        std::deque<QueuedLine> batch;
        for (;;) {
            while (!stop_ && q_.empty()) {
                // Tells Put that this thread needs a notify; Put clears it and notifies only then.
                sleeping_ = true;
                cv_.wait(lk);
            }
            sleeping_ = false;
            // The queue can only be empty here when stop_ was set, so everything has been
            // delivered.
            if (q_.empty()) break;  // stop requested and everything delivered
            // batch is empty after the previous round's clear, so the swap leaves q_ empty and
            // takes every waiting line in one step.
            batch.swap(q_);
            // The backlog is decremented when lines are taken, so it measures lines still waiting,
            // not lines not yet shown.
            for (const QueuedLine& l : batch)
                if (l.extrace) --exQueued_;
            // busy_ keeps Flush waiting while this batch is delivered outside the lock.
            busy_ = true;
            lk.unlock();
            for (const QueuedLine& l : batch)
                if (l.fn) l.fn(l.highlight, l.text.c_str());
            batch.clear();
            // The hook runs once per batch, after its last line, outside the lock.
            if (void (*hook)() = idleHook_.load()) hook();
            lk.lock();
            busy_ = false;
            // Flush waiters are woken only when no new lines arrived during delivery; otherwise
            // the next round notifies.
            if (q_.empty()) idle_.notify_all();
        }
        // Wakes any Flush still waiting when the thread ends at stop.
        idle_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<QueuedLine> q_;
    bool busy_ = false, stop_ = false, sleeping_ = false;
    long long exQueued_ = 0, exDropped_ = 0;
    std::atomic<void (*)()> idleHook_{nullptr};
    std::thread th_;
    std::thread::id runner_;
};

// Constructed on first use (thread-safe static initialisation) and destroyed at process exit,
// which joins the display thread.
DisplayQueue& Queue() {
    static DisplayQueue q;
    return q;
}

// The lines of an open display group of this thread (SimDisplayGroup), or null.
thread_local std::vector<QueuedLine>* tGroup = nullptr;

// Lines of one event, put on the queue together.
struct Batch {
    std::vector<QueuedLine> lines;

    // One line as SimOutput builds it.
    void Add(int flags, std::string text) {
        // Formatted text is cut to SIM_LINE_MAX - 1 characters, any text to SIM_TEXT_MAX; CR LF is
        // appended afterwards unless the text already ends in LF, e.g. "abc" becomes "abc\r\n", so
        // a line may be two characters longer than the cut.
        if (!(flags & SIM_OUT_LITERAL) && text.size() > SIM_LINE_MAX - 1) text.resize(SIM_LINE_MAX - 1);
        if (text.size() > SIM_TEXT_MAX) text.resize(SIM_TEXT_MAX);
        if (text.empty() || text.back() != '\n') text += "\r\n";
        ZQSSCAcb& ca = SimCA();
        const bool ex = (flags & SIM_OUT_EXTRACE) != 0;
        // With no callback set for the line's kind, the line is silently dropped and not counted.
        SimDisplayFn fn = ex ? ca.exCallback.load() : ca.display;
        if (!fn) return;
        lines.push_back({fn, flags & SIM_OUT_HIGHLIGHT, ex, std::move(text)});
    }

    void Emit() {
        if (lines.empty()) return;
        // Inside a SimDisplayGroup of this thread the lines wait in the group's vector and reach
        // the queue only when the group flushes.
        if (tGroup != nullptr) {
            for (QueuedLine& l : lines) tGroup->push_back(std::move(l));
            lines.clear();
            return;
        }
        // The recursive display lock orders this batch against other producers and against holders
        // of SimDisplayLock, so one event's lines stay together on the queue.
        std::lock_guard<std::recursive_mutex> lk(SimCA().displayLock);
        Queue().Put(lines);
        lines.clear();
    }
};

struct KindInfo {
    char c;
    const char* name;
};
// Mark character and blank-padded name of an event line's prefix; unknown kinds get '#' and blanks
// of the same width.
KindInfo Kind(int kind) {
    switch (kind) {
        case SIM_LINE_RECEIVE:
            return {'>', "RECEIVE "};
        case SIM_LINE_SEND:
            return {'<', "SEND    "};
        case SIM_LINE_CONTROL:
            return {'@', "CONTROL "};
        default:
            return {'#', "        "};
    }
}

// These values are link or session statuses shown as STATUS lines, not errors or lengths.
bool IsStatus(int v) {
    return (v <= -961 && v >= -999) || v == E_NODATA;
}

// SECS-I when the library is open and the HSMS bit of SECSMODE is clear; with the library closed,
// the HSMS header layout is used.
bool Secs1() {
    return SimIsOpen() && (SimKey(SimCfg().SECSMODE) & SECSMODE_HSMS) == 0;
}

int TraceType() {
    return SimIsOpen() ? SimKey(SimCfg().TRCTTYPE) : 0;
}

// The TRCTTYPE bits that are listing options of the same value: continuation lines, style, names.
int ListOptions() {
    // The bits are passed straight through to the codec, so their values must match; the assertion
    // stops the build if they ever differ.
    static_assert(TRCTTYPE_CONT == MSSG_LIST_CONT && TRCTTYPE_STYLE == MSSG_STYLE_MASK &&
                  TRCTTYPE_NAMES == MSSG_LIST_NAMES);
    return TraceType() & (TRCTTYPE_CONT | TRCTTYPE_STYLE | TRCTTYPE_NAMES);
}

// The listing lines as SML text when TRCTSML asks for it; false otherwise or for a malformed body
// (whose listing then shows where it breaks).
bool SmlListed(Batch& b, const std::uint8_t* body, int len) {
    // Off when the library is closed or TRCTSML is 0; a malformed body falls back to the structure
    // listing, which shows where it breaks.
    if (!SimIsOpen() || SimKey(SimCfg().TRCTSML) == 0) return false;
    std::vector<std::string> lines;
    if (SmlListing(body, len < 0 ? 0 : std::size_t(len), lines) < 0) return false;
    for (const std::string& l : lines) b.Add(0, SimFormat("  %s", l.c_str()));
    return true;
}

// Structure listing lines of a message into the batch.
void ListInto(Batch& b, int flags, const std::uint8_t* body, int len, const MessageHeader* header) {
    ZQSSCAcb& ca = SimCA();
    const bool quiet = (SimUserControl() & UCW_QUIET) != 0;
    // The low two bits of flags carry the line kind (receive or send), which selects the
    // definition direction used for names.
    const int kind = flags & 3;
    int start = (kind == SIM_LINE_RECEIVE ? MD_DIR_RECV : MD_DIR_SENT) | MSSG_OPT_OCTAL;
    int callFlags = flags;
    // Quiet mode strips octal, names and the closing-bracket lines.
    if (quiet) {
        start &= ~(MSSG_OPT_OCTAL | MSSG_LIST_NAMES);
        callFlags &= ~(SIM_LIST_NOCLOSE | MSSG_LIST_NAMES);
    }
    const int ttype = TraceType();
    const int style = MssgStyle(callFlags);
    MssgObject mo;
    char name[SIM_NAMESZ] = {};
    int rc;
    {
        // The guard is held from open to close because the codec reads the definition table while
        // it names messages and items.
        SimMDRead guard;
        rc = MssgGetOpen(&mo, start, body, len < 0 ? 0 : len, SimIsOpen() ? &ca.cb : nullptr, 0, header, name,
                         sizeof name);
        if (rc < 0) {
            b.Add(0, SimFormat("SECS Message format error (%d)", rc));
            return;
        }
        if (!(flags & SIM_LIST_NONAME) && !quiet) {
            if (name[0])
                b.Add(0, SimFormat("  %s", name));
            else
                b.Add(0, SimFormat("  S%dF%d", header ? MssgHeaderStream(*header) : 0,
                                   header ? header->function : 0));
        }
        // A successful SML listing replaces the structure lines.
        if (!(flags & SIM_LIST_NOLINES) && SmlListed(b, body, len)) flags |= SIM_LIST_NOLINES;
        if (!(flags & SIM_LIST_NOLINES)) {
            constexpr int kPassed = MSSG_LIST_HEX | MSSG_LIST_NAMES | MSSG_STYLE_MASK | MSSG_LIST_CONT;
            const int opts =
                start | (callFlags & kPassed) | ((ttype & TRCTTYPE_OCTAL) ? MSSG_LIST_OCTAL : 0) |
                ((ttype & TRCTTYPE_ALTNAMES) ? MSSG_LIST_ALTNAMES : 0) |
                ((ttype & TRCTTYPE_FLAT) ? MSSG_LIST_HEXRIGHT : 0) |
                ((ttype & TRCTTYPE_WIDE) ? MSSG_LIST_HEX20 : 0) | (gTextChars.load() ? MSSG_LIST_CHARS : 0);
            // Styles 2 and 4 add a '>' line at the close of each list unless NOCLOSE is set.
            const bool closes = (style == 2 || style == 4) && !(flags & SIM_LIST_NOCLOSE);
            std::vector<int> open;  // levels of the lists still open
            char line[1024];
            for (;;) {
                // A continuation line of a long item (mo.lnx > 0 before the call) neither opens
                // nor closes a list.
                const bool cont = mo.lnx > 0;
                uint32_t form = 0;
                int count = 0;
                // rc is the nesting level of the listed item, or a negative code that ends the
                // loop.
                rc = MssgGetList(&mo, opts, &form, &count, line, sizeof line);
                if (rc < 0) break;
                if (closes && !cont) {
                    // Closes every open list at this item's level or deeper; e.g. with lists open
                    // at levels 0 and 1, an item at level 1 closes the level-1 list, printing '>'
                    // indented by 2 spaces.
                    while (!open.empty() && open.back() >= rc) {
                        b.Add(0, SimFormat("  %*s>", 2 * open.back(), ""));
                        open.pop_back();
                    }
                }
                b.Add(0, SimFormat("  %s", line));
                // A non-empty list stays open until a later item at its level or the end; an empty
                // list gets its '>' at once, indented one level deeper.
                if (closes && !cont && MssgFormCode(form) == MSSG_L) {
                    if (count > 0)
                        open.push_back(rc);
                    else
                        b.Add(0, SimFormat("  %*s>", 2 * (rc + 1), ""));
                }
            }
            // E_NODATA is the normal end of the body; any other code adds the codec's structure
            // error text, and the lists still open are then left unclosed.
            if (rc != E_NODATA) {
                char err[256];
                MssgStructureError(&mo, rc, false, err, sizeof err);
                b.Add(0, SimFormat("  %s", err));
            } else if (closes) {
                while (!open.empty()) {
                    b.Add(0, SimFormat("  %*s>", 2 * open.back(), ""));
                    open.pop_back();
                }
            }
        }
        MssgGetClose(&mo);
    }
}

void HexInto(Batch& b, const MessageHeader* header, const std::uint8_t* body, int len) {
    // The header is turned into wire bytes in the SECS-I or HSMS layout of the current mode.
    std::uint8_t wire[MSSG_HEADER_SIZE] = {};
    if (header) MssgHeaderToWire(*header, wire, Secs1());
    std::vector<std::string> lines;
    SimHexLines(header ? wire : nullptr, body, len, (TraceType() & TRCTTYPE_WIDE) != 0, lines);
    // Hex lines go in as literals, so only the SIM_TEXT_MAX cut applies to them.
    for (std::string& l : lines) b.Add(SIM_OUT_LITERAL, std::move(l));
}

// Name of a sent or received message as the definitions identify it ("" when none).
std::string MessageName(int kind, const MessageHeader* header, const std::uint8_t* body, int len) {
    // Empty when the library is closed or quiet is set; if the codec cannot open the body, name
    // stays empty too.
    if (!SimIsOpen() || (SimUserControl() & UCW_QUIET)) return {};
    MssgObject mo;
    char name[SIM_NAMESZ] = {};
    const int flags = (kind == SIM_LINE_RECEIVE ? MD_DIR_RECV : MD_DIR_SENT) | MSSG_OPT_OCTAL | ListOptions();
    SimMDRead guard;
    if (MssgGetOpen(&mo, flags, body, len, &SimCA().cb, 0, header, name, sizeof name) >= 0) MssgGetClose(&mo);
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Formatters
// ---------------------------------------------------------------------------------------------

std::string SimFormatV(const char* format, va_list ap) {
    char buf[SIM_LINE_MAX];
    // vsnprintf returns the full length it would have written, so the result is limited to what
    // fits in buf (SIM_LINE_MAX - 1 characters); an encoding error gives an empty string.
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) return {};
    return std::string(buf, std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}

std::string SimFormat(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = SimFormatV(format, ap);
    va_end(ap);
    return s;
}

void SimNow(int* hhmmss, int* msec) {
    int t = 0, ms = 0;
    TimeStamp(nullptr, &t, &ms);
    if (hhmmss) *hhmmss = t;
    if (msec) *msec = ms;
}

std::string SimEventPrefix(int kind, int hhmmss, int msec) {
    KindInfo k = Kind(kind);
    // E.g. a send at 12:34:56.007 gives "< 123456.007: SEND    : ", 24 characters.
    return SimFormat("%c %06d.%03d: %s: ", k.c, hhmmss, msec, k.name);
}

std::string SimStatusText(int status, int devid, int function, std::uint32_t sysbytes) {
    // Only the low 16 bits of devid are shown; higher flag bits such as SIM_DEV_SEPARATED are
    // tested on devid itself.
    const int dev = std::uint16_t(devid);
    switch (status) {
        case -951:
            return "No data";
        case -961:
            return "Connect error";
        case -980:
            return "Illegal block#";
        case -989:
            return "Retry over";
        case -990:
            return "No message time out";
        case -991:
            return "Connected";
        case -992:
            return SimFormat("Selected   (0x%04x)", dev);
        case -996:
            return SimFormat("Separated  (0x%04x)", dev);
        case -997:
            // The reject reason is the low byte of the function field.
            return SimFormat("Rejected (%d) XId=0x%04x.%04x", function & 0xFF, MssgXidHigh(sysbytes),
                             MssgXidLow(sysbytes));
        case -998:
            return SimFormat("Deselected (0x%04x)", dev);
        case -999:
            // -999 with the separated flag reads as a separation; a device-less control session
            // gives no number.
            if (devid & SIM_DEV_SEPARATED)
                return dev == MSSG_CONTROL_SESSION ? std::string("Separated")
                                                   : SimFormat("Separated  (0x%04x)", dev);
            return "Not connected";
        default:
            // -981 .. -988 are reply timers T1 .. T8: -983 gives "T3 Timeout occur".
            if (status <= -981 && status >= -988) return SimFormat("T%d Timeout occur", -status - 980);
            return "Other error";
    }
}

// *second tells SimEventLine to add a line with the message part for the codes that refer to a
// message.
const char* SimErrorDetail(int code, bool* second) {
    bool two = false;
    const char* text = "";
    switch (code) {
        case -238:
            text = " : Sending time out", two = true;
            break;
        case -61:
            text = " : Illegal protocol sequence", two = true;
            break;
        case -28:
            text = " : No space on queue";
            break;
        case -19:
            text = " : No such device ID", two = true;
            break;
        case -14:
            text = " : Unexpected message receive", two = true;
            break;
        case -12:
            text = " : Memmory allocation";
            break;
        case -8:
            text = " : SECS-1 illegal check sum", two = true;
            break;
        case -7:
            text = " : Data size too large", two = true;
            break;
        default:
            break;
    }
    if (second) *second = two;
    return text;
}

void SimSetTextChars(bool on) {
    gTextChars.store(on);
}

std::string SimResultWords(int code) {
    // Non-negative codes have no text; HSMS wording is assumed while the library is closed; codes
    // not listed fall back to the library's text, or "" when it has none.
    if (code >= 0) return "";
    const bool hsms = !SimIsOpen() || (SimKey(SimCfg().SECSMODE) & SECSMODE_HSMS) != 0;
    switch (code) {
        case E_NOEXEC:
            return hsms ? "the link is not selected: not connected yet, no Select yet, or it was separated"
                        : "the SECS-I line is not open, or a block had a bad check sum";
        case E_ILSEQ:
            return hsms ? "not possible in this link state (not connected, or not selected)"
                        : "not possible in this line state";
        case E_BADF:
            return "the simulation or the link is not open";
        case E_NOENT:
            return "not found";
        case E_IO:
            return "input/output error of the line or file";
        case E_INVAL:
            return "invalid argument or setting";
        case E_NOSPC:
            return "a queue or table is full";
        case E_NODEV:
            return "the device ID is not one of DEVID of the .ini file";
        case E_NOMEM:
            return "out of memory";
        case E_2BIG:
            return "the message is larger than XMSGSIZE";
        case E_TIMEDOUT:
            return "timed out";
        case E_NOTCONNECT:
            return "not connected";
        default:
            break;
    }
    const char* text = CommErrorText(code, true);
    return text ? text : "";
}

std::string SimResultLine(int code) {
    const std::string words = SimResultWords(code);
    return SimFormat("  error %d: %s", code, words.empty() ? "no text for this code" : words.c_str());
}

// States 0 .. 4 of the link; state 3 is worded for HSMS or SECS-I.
std::string SimLinkStateWords(int state) {
    const bool hsms = !SimIsOpen() || (SimKey(SimCfg().SECSMODE) & SECSMODE_HSMS) != 0;
    switch (state) {
        case 0:
            return "not connected";
        case 1:
            return "connected, not selected";
        case 2:
            return "Select in progress";
        case 3:
            return hsms ? "selected: messages can be sent" : "line open: messages can be sent";
        case 4:
            return "Deselect in progress";
        default:
            return "unknown";
    }
}

std::string SimMessagePart(int len, int devid, int sf, std::uint32_t sysbytes) {
    // Lengths from 10000 up use a shorter label to keep the width: 42 gives "LEN:  42", 12345
    // gives "L: 12345"; a negative devid is shown in decimal.
    std::string s = len >= 10000 ? SimFormat("L:%6d", len) : SimFormat("LEN:%4d", len);
    s += devid < 0 ? SimFormat(" DEV:   %3d", devid)
                   : SimFormat(" DEV:0x%04x", unsigned(std::uint16_t(devid)));
    std::string sfText = SimFormat("S%dF%d", MssgSFStream(sf), MssgSFFunction(sf));
    s += SimFormat(" %c %-8s XID:0x%04x.%04x : ", (sf & MSSG_SF_WBIT) ? 'W' : ' ', sfText.c_str(),
                   MssgXidHigh(sysbytes), MssgXidLow(sysbytes));
    return s;
}

void SimHexLines(const std::uint8_t* wireHeader, const std::uint8_t* body, int len, bool wide,
                 std::vector<std::string>& lines) {
    // 16 bytes per row (20 when wide); column(i) starts at 8, steps 3 per byte and adds a blank
    // after every quarter and another at half: for 16, byte 4 is at 21 and byte 8 at 35, and byte
    // 15 ends at 59, the colon column.
    const int n = wide ? 20 : 16;
    const int colon = wide ? 71 : 59;
    auto column = [n](int i) { return 8 + 3 * i + i / (n / 4) + i / (n / 2); };
    auto trim = [](std::string& s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
    };
    if (wireHeader) {
        std::string s = "  Head:";
        for (int i = 0; i < MSSG_HEADER_SIZE; ++i) {
            s.resize(std::size_t(column(i)), ' ');
            s += SimFormat("%02x", wireHeader[i]);
        }
        trim(s);
        lines.push_back(std::move(s));
    }
    if (!body || len <= 0) return;
    for (int off = 0; off < len; off += n) {
        const int cnt = std::min(n, len - off);
        std::string s = SimFormat("%6d:", off);
        for (int i = 0; i < cnt; ++i) {
            s.resize(std::size_t(column(i)), ' ');
            s += SimFormat("%02x", body[off + i]);
        }
        // Short last rows are padded so the character column lines up with the full rows.
        s.resize(std::size_t(colon), ' ');
        s += ':';
        for (int i = 0; i < cnt; ++i) {
            // The character column has a gap at half the row, like the hex part.
            if (i == n / 2) s += ' ';
            const std::uint8_t c = body[off + i];
            s += (c >= 0x20 && c <= 0x7E) ? char(c) : '.';
        }
        trim(s);
        lines.push_back(std::move(s));
    }
}

// Returns 0 when mode lacks the bit of this trace kind, which makes SimExTraceHandler drop the
// record.
char SimExTraceChar(int kind, int mode) {
    int bit;
    char c;
    switch (kind) {
        case TRACE_CONTROL:
            bit = SIM_XT_COMMENT, c = '!';
            break;
        case TRACE_RECEIVE:
        case TRACE_SEND:
            bit = SIM_XT_MESSAGE, c = kind == TRACE_RECEIVE ? '>' : '<';
            break;
        case TRACE_LISTING + TRACE_RECEIVE:
        case TRACE_LISTING + TRACE_SEND:
            bit = SIM_XT_LISTING, c = kind == TRACE_LISTING + TRACE_RECEIVE ? '>' : '<';
            break;
        case TRACE_DUMP + TRACE_RECEIVE:
        case TRACE_DUMP + TRACE_SEND:
            bit = SIM_XT_DUMP, c = kind == TRACE_DUMP + TRACE_RECEIVE ? '>' : '<';
            break;
        case TRACE_SECS1_RECV:
        case TRACE_SECS1_SEND:
            bit = SIM_XT_SECS1, c = kind == TRACE_SECS1_RECV ? '>' : '<';
            break;
        case TRACE_NOTCONNECT:
        case TRACE_NOMSSG_TO:
        case TRACE_CONN_ERR:
            bit = SIM_XT_CONTROL, c = '@';
            break;
        case TRACE_SELECT:
            bit = SIM_XT_SESSION, c = 'S';
            break;
        case TRACE_ILL_BLOCK:
        case TRACE_RETRY_OVER:
            bit = SIM_XT_ERROR, c = 'E';
            break;
        default:
            // Ranges of trace kinds not named above; anything outside all of them counts as other
            // ('#').
            if (kind >= TRACE_INITIALIZE && kind <= TRACE_CONNECTED)
                bit = SIM_XT_CONTROL, c = '@';
            else if (kind >= 15 && kind <= TRACE_DESELECT)  // 15, SEPARATE, REJECT, DESELECT
                bit = SIM_XT_SESSION, c = 'S';
            else if (kind >= TRACE_SEND_S9F1 && kind <= TRACE_SEND_S9F9)
                bit = SIM_XT_S9, c = 'A';
            else if (kind >= TRACE_T1TIMEOUT && kind <= TRACE_T8TIMEOUT)
                bit = SIM_XT_TIMEOUT, c = 'T';
            else if (kind >= TRACE_ILL_DEVICE && kind <= TRACE_PROTOCOL)
                bit = SIM_XT_ERROR, c = 'E';
            else
                bit = SIM_XT_OTHER, c = '#';
            break;
    }
    return (mode & bit) ? c : 0;
}

// ---------------------------------------------------------------------------------------------
// Output operations
// ---------------------------------------------------------------------------------------------

int SimOutput(int flags, const char* format, ...) {
    // Returns the length of the queued line including CR LF, or 0 when it was dropped for lack of
    // a callback.
    if (!format) return 0;
    Batch b;
    std::string text;
    if (flags & SIM_OUT_LITERAL) {
        // A literal format is the text itself, with no formatting and no arguments read.
        text.assign(format, strnlen(format, SIM_TEXT_MAX));
    } else {
        va_list ap;
        va_start(ap, format);
        text = SimFormatV(format, ap);
        va_end(ap);
    }
    b.Add(flags, std::move(text));
    const int n = b.lines.empty() ? 0 : int(b.lines.back().text.size());
    // This path skips Emit, so it neither takes the display lock nor joins an open display group.
    if (flags & (SIM_OUT_EXTRACE | SIM_OUT_NOLOCK)) {
        // Extended trace and link lines come from the controller's threads: no display lock.
        Queue().Put(b.lines);
    } else {
        b.Emit();
    }
    return n;
}

int SimOutputText(int flags, const std::string& text) {
    Batch b;
    b.Add(flags | SIM_OUT_LITERAL, text);
    const int n = b.lines.empty() ? 0 : int(b.lines.back().text.size());
    // Same routing as SimOutput; the text is always literal and cut only to SIM_TEXT_MAX.
    if (flags & (SIM_OUT_EXTRACE | SIM_OUT_NOLOCK))
        Queue().Put(b.lines);
    else
        b.Emit();
    return n;
}

void SimEventLine(int kind, int devid, int sf, std::uint32_t sysbytes, const MessageHeader* header,
                  const std::uint8_t* body, int lenOrStatus) {
    int hhmmss, msec;
    SimNow(&hhmmss, &msec);
    Batch b;
    if (IsStatus(lenOrStatus)) {
        // E_NODATA keeps the caller's kind; every other status is shown as a control line.
        const int k = lenOrStatus == E_NODATA ? kind : SIM_LINE_CONTROL;
        std::string line = SimEventPrefix(k, hhmmss, msec) + SimFormat("STATUS:%4d : ", -lenOrStatus) +
                           SimStatusText(lenOrStatus, devid, MssgSFFunction(sf), sysbytes);
        // A reply time-out names the primary that got no reply.
        if (lenOrStatus == E_T3TIMEDOUT && (sf & MSSG_SF_MASK) != 0)
            line += SimFormat(" .. no reply to S%dF%d XID:0x%04x.%04x", MssgSFStream(sf), MssgSFFunction(sf),
                              MssgXidHigh(sysbytes), MssgXidLow(sysbytes));
        b.Add(0, std::move(line));
    } else if (lenOrStatus < 0) {
        bool second = false;
        const char* detail = SimErrorDetail(lenOrStatus, &second);
        int xerr = 0, step = 0;
        // The library's error and step numbers fill the bracket; both stay 0 while it is closed.
        if (SimIsOpen()) xerr = CommGetError(SimCA().cb, &step);
        std::string line = SimEventPrefix(kind, hhmmss, msec) +
                           SimFormat("ERROR  [%d.%d.%d]", lenOrStatus, xerr, step) + detail;
        // The text of -8 is SECS-I's; on HSMS the code means that the link is not selected.
        if (lenOrStatus == E_NOEXEC && SimIsOpen() && (SimKey(SimCfg().SECSMODE) & SECSMODE_HSMS))
            line += " (on HSMS: the link is not selected)";
        b.Add(0, std::move(line));
        // 24 blanks is the width of the event prefix, so the message part lines up under that of
        // message lines.
        if (second)
            b.Add(0, std::string(24, ' ') + SimMessagePart(SimCA().lastSendLen.load(), devid, sf, sysbytes));
    } else {
        std::string line =
            SimEventPrefix(kind, hhmmss, msec) + SimMessagePart(lenOrStatus, devid, sf, sysbytes);
        // Only receive and send lines get a name and, per the options, a listing and hex dump in
        // the same batch.
        const bool message = kind == SIM_LINE_RECEIVE || kind == SIM_LINE_SEND;
        if (message) {
            std::string name;
            // Without a name from the definitions, the line shows the bare SxFy.
            if (!(SimUserControl() & UCW_QUIET)) name = MessageName(kind, header, body, lenOrStatus);
            line += name.empty() ? SimFormat("S%dF%d", MssgSFStream(sf), MssgSFFunction(sf)) : name;
        }
        b.Add(0, std::move(line));
        if (message) {
            const int opts = SimCA().options.load();
            if (opts & SIM_OPT_LIST) {
                const int flags = kind | ListOptions() | SIM_LIST_NONAME |
                                  ((opts & SIM_OPT_LISTDETAIL) ? MSSG_LIST_HEX : 0);
                ListInto(b, flags, body, lenOrStatus, header);
            }
            if (opts & SIM_OPT_HEX) HexInto(b, header, body, lenOrStatus);
        }
    }
    b.Emit();
}

// One batch, so the listing reaches the display in one piece.
void SimListMessage(int flags, const std::uint8_t* body, int len, const MessageHeader* header) {
    Batch b;
    ListInto(b, flags, body, len, header);
    b.Emit();
}

void SimHexMessage(const MessageHeader* header, const std::uint8_t* body, int len) {
    Batch b;
    HexInto(b, header, body, len);
    b.Emit();
}

void SimScriptLine(int flags, const char* text) {
    ZQSSCAcb& ca = SimCA();
    ZQSSSAcb& sa = SimSA();
    // Nothing is shown while the scenario's display is off; without the verbose option only lines
    // with flag 0x80 pass.
    if (!sa.displayOn.load()) return;
    if (!(ca.options.load() & SIM_OPT_VERBOSE) && !(flags & 0x80)) return;
    const int kindBits = flags & 3;
    // Kind bits 1 give '!', 3 a blank, anything else '#'.
    const char c = kindBits == 1 ? '!' : kindBits == 3 ? ' ' : '#';

    // Separator bytes become blanks (outside double-byte characters); trailing blanks go.
    std::string t = text ? std::string(text, strnlen(text, SIM_LINE_MAX - 1)) : std::string();
    const TextCode code = CodeResolve(TextCode::Auto, t);
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t n = CodeCharLen(t, i, code);
        // Only single-byte 0xFF characters become blanks; a 0xFF inside a multibyte character is
        // left alone.
        if (n == 1 && static_cast<unsigned char>(t[i]) == 0xFF) t[i] = ' ';
        i += n;
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();

    // Throttle: a burst longer than half the receive queue pauses for INTER0.
    if (SimIsOpen()) {
        const int inter0 = SimInter0();
        const std::int64_t now = TimeNowMs();
        // After a pause longer than INTER0 the burst count is halved; once it exceeds half of
        // QUEREC the caller sleeps INTER0 and the count restarts, e.g. with QUEREC 100 the 51st
        // line in a burst sleeps.
        if (now - ca.scriptLast.load() > inter0) ca.scriptLines.store(ca.scriptLines.load() / 2);
        ca.scriptLast.store(now);
        if (ca.scriptLines.fetch_add(1) + 1 > SimKey(SimCfg().QUEREC) / 2) {
            SysSleep(inter0);
            ca.scriptLines.store(0);
        }
    }

    // Flag 0x10 takes the recursive display lock before the line and 0x20 releases it after, so a
    // caller can keep the lock across several script lines.
    if ((flags >> 4) & 1) ca.displayLock.lock();
    int hhmmss, msec;
    SimNow(&hhmmss, &msec);
    Batch b;
    b.Add(0, SimFormat("%c %06d.%03d: ", c, hhmmss, msec) + t);
    b.Emit();
    if ((flags >> 4) & 2) ca.displayLock.unlock();

    if (SimIsOpen()) {
        // The same text, with its mark character, also goes to the library as a trace comment
        // while it is open.
        std::string comment = std::string(1, c) + " " + t;
        CommSendComment(ca.cb, 0, comment.c_str(), "ZQSAppS", __LINE__);
    }
}

void SimExTraceHandler(void* argument, const TraceRecord& record) {
    // argument is the control block given at registration; records are dropped while the extended
    // trace is off or when the mode filters their kind.
    ZQSSCAcb* ca = static_cast<ZQSSCAcb*>(argument);
    if (!ca || !ca->exTrace.load()) return;
    const char c = SimExTraceChar(record.kind, ca->exMode.load());
    if (!c) return;
    SimOutput(SIM_OUT_EXTRACE, "%c %06d.%03d:%2d:%s", c, record.time, record.msec, record.kind,
              record.text ? record.text : "");
}

int SimDisplayFlush(int timeoutMs) {
    // 0 once every queued line has been delivered, or E_TIMEDOUT.
    return Queue().Flush(timeoutMs);
}

SimDisplayGroup::SimDisplayGroup() {
    // Only the outermost group on a thread owns the vector; nested groups add to it and flush
    // nothing themselves.
    if (tGroup == nullptr) {
        tGroup = &lines_;
        owner_ = true;
    }
}

SimDisplayGroup::~SimDisplayGroup() {
    Flush();
    // The owner flushes first, then clears tGroup, so lines emitted afterwards go straight to the
    // queue.
    if (owner_) tGroup = nullptr;
}

void SimDisplayGroup::Flush() {
    if (!owner_ || lines_.empty()) return;
    std::lock_guard<std::recursive_mutex> lk(SimCA().displayLock);
    Queue().Put(lines_);
    lines_.clear();
}

void SimDisplayGroupFlush() {
    // Flushes whichever group is open on this thread, without ending it, so its lines so far are
    // shown before the caller goes on.
    if (!tGroup || tGroup->empty()) return;
    std::lock_guard<std::recursive_mutex> lk(SimCA().displayLock);
    Queue().Put(*tGroup);
    tGroup->clear();
}

// The hook runs on the display thread after each batch.
void SimSetDisplayIdleHook(void (*fn)()) {
    Queue().SetIdleHook(fn);
}

void SimDisplayLock() {
    // Holding this lock holds back every producer that emits through Batch::Emit or a group;
    // SimOutput with EXTRACE or NOLOCK still queues.
    SimCA().displayLock.lock();
}

void SimDisplayUnlock() {
    SimCA().displayLock.unlock();
}

void SimShowSend(int devid, int sf, std::uint32_t sysbytes, const MessageHeader* header,
                 const std::uint8_t* body, int lenOrStatus) {
    // A send result is shown as an ordinary send event line, status or error codes included.
    SimEventLine(SIM_LINE_SEND, devid, sf, sysbytes, header, body, lenOrStatus);
}
