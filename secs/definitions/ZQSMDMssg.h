// ZQSMDMssg: SECS message definitions.
//
// What it holds:
//  - The loader of the message definition files (".sml" text, ".csv" spreadsheet) into a
//    message-definition table (ZQSMDMssgLoad.cpp).
//  - The table itself: item definitions, message definitions, message items and the value pool, plus
//    two working regions appended after the loaded part: the working message (one definition expanded
//    into concrete items that the operator edits and then encodes) and the received message (the
//    items of a body under examination). Lookup by name, selection, expansion, item setting, body
//    building with file and time items, the dump, the handle table of 64 tables, and the controller's
//    own table (ZQSMDMssgTable.cpp).
//  - Identification of a received body against the definitions, the automatic response (defined
//    reply, default reply, SxF0, S9F3/S9F5/S9F7), and access to the identified received items
//    (ZQSMDMssgMatch.cpp).
//
// Ownership and threads: a table belongs to its loader (the simulator, a control block or a handle
// slot). It may be used by several threads when it was loaded with MD_OPT_LOCK: a selection holds the
// table's lock until its build, an identification until MDMssgFindEnd. Callers that already hold it
// pass MD_OPT_LOCK to inner calls. The lock notes its owner thread, so a thread that selects twice
// without building keeps the lock instead of blocking on itself. Handle slots hold shared references,
// so an unload by handle never frees a table another thread is still inside.
//
// Errors: every operation returns 0 or a positive count/index/length, or a negative code of
// ZQWResult.h: E_BADF table not loaded or bad handle, E_NOENT unknown name or no match, E_NOSPC handle
// table full or body does not fit, E_NOMEM, E_DEFITEM / E_DEFMSSG / E_DEFMITEM / E_DEFDATA an area
// full, and the codec's errors (ZQSMssg.h) passed on.
//
// Validated input: definition files are untrusted text: every count, bound, number and name is
// checked and cut to its field; malformed lines are skipped (and can be reported through the load
// notes). Received bodies are untrusted: every length and count is bounded by the body and by the
// table's areas; expansion and matching never follow definitions nested deeper than MD_MAX_DEPTH.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ZQSMssg.h"
#include "ZQWResult.h"

struct CommControlBlock;  // ZQSComm.h
struct LibConfig;         // ZQSLib.h

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------

constexpr uint32_t MD_OPEN_MARK = 0x5A515357;  // "ZQSW"
constexpr int MD_NAMESZ = 32;                  // name fields: 31 characters and the NUL
constexpr int MD_PATHSZ = 260;                 // path fields: 259 characters and the NUL
constexpr int MD_NSETS = 6;                    // value sets per message item
constexpr int MD_MAX_DEPTH = 128;              // deepest list nesting expanded or matched
constexpr int32_t MD_ANY = 0x7FFFFFFF;         // largest count of "any number"
constexpr int MD_HANDLES = 64;                 // definition-table handles 1..64

// Option bits.
constexpr int MD_OPT_SYNTAX_MASK = 0x0003;  // load: 0 SML, 2 CSV
constexpr int MD_OPT_CSV = 0x0002;
constexpr int MD_OPT_SYNTAX_FIXED = 0x0004;  // load: bits 0-1 decide even when the extension differs
constexpr int MD_OPT_NODIR = 0x1000;         // MDMssgAutoRes: no direction evaluation
constexpr int MD_OPT_WIREHDR = 0x2000;       // MDMssgAutoRes: the received header is in wire order
constexpr int MD_OPT_DIR_MASK = 0x3000;      // identification: direction evaluation mode (bits 12-13)
constexpr int MD_DIR_SENT = 0x2000;          // the message was sent by this side
constexpr int MD_DIR_RECV = 0x3000;          // the message was received from the peer
constexpr int MD_OPT_LOCK = 0x4000;          // load: give the table a lock; other calls: the caller holds it;
                                             // MDGetRecvItem/MDGetRecvLine: convert 0o22 text
constexpr int MD_OPT_FLEX = 0x8000;          // identification: ranged lists take the received count;
                                             // MDGetRecvItem/MDGetRecvLine: octal-escape A and J text

// Message attribute bits (header letters).
constexpr int MD_ATTR_H = 0x01;  // sent by the HOST
constexpr int MD_ATTR_E = 0x02;  // sent by the EQUIPMENT
constexpr int MD_ATTR_D = 0x04;  // default reply for unidentified primaries
constexpr int MD_ATTR_W = 0x08;  // a reply is expected

// Item definition flags.
constexpr int MD_IF_FILE = 0x01;  // value sets are file names
constexpr int MD_IF_ALT = 0x80;   // list count alternatives (smallest | largest)

// Fixed item definitions.
constexpr int MD_DEF_LIST = 0;    // List of fixed count
constexpr int MD_DEF_BINARY = 1;  // Binary, element size 1 (unknown CSV item name)
constexpr int MD_DEF_FIRST = 2;   // first loaded definition

// Lock states.
constexpr int MD_LOCK_SELECT = 1;  // selection until build
constexpr int MD_LOCK_FIND = 2;    // identification until MDMssgFindEnd
constexpr int MD_LOCK_PARSE = 3;   // identification for the codec's parser

// MDMssgDump: what.
constexpr int MD_DUMP_ALL = 0;
constexpr int MD_DUMP_WORK = 1;
constexpr int MD_DUMP_RECV = 2;

// MDMssgTable requests.
constexpr int MD_TABLE_START = 0;
constexpr int MD_TABLE_HOUSEKEEP = 1;
constexpr int MD_TABLE_END = 9;

// Trace switches (MDMssgSetTrace).
constexpr int MD_TRACE_FIND = 1;     // "MDMssgFind"
constexpr int MD_TRACE_AUTORES = 2;  // "MDMssgAutoRes"

// Results of MDMssgAutoRes that tell the caller no reply is due.
constexpr int MD_E_NOWBIT = -930;    // the W-bit is clear
constexpr int MD_E_EVENFUNC = -931;  // the function is even

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

struct MDItemDef {
    char name[MD_NAMESZ];  // upper case; may be empty
    int32_t index;         // own index
    int32_t flags;         // MD_IF_*
    int32_t form;          // format word (ZQSMssg.h)
    int32_t size;          // element size (0 for a List)
    int32_t minc;          // smallest count
    int32_t maxc;          // largest count (MD_ANY for "any")
};

struct MDMssgDef {
    char name[MD_NAMESZ];  // upper case
    int32_t sf;            // stream x 256 + function (no W-bit)
    int32_t attr;          // MD_ATTR_*
    int32_t nitem;         // number of message items
    int32_t first;         // index of the first message item
};

struct MDMssgItem {
    int32_t def;             // item definition index
    int32_t omit;            // 1: beyond the chosen count of its list
    int32_t depth;           // nesting level (0 = top)
    int32_t count;           // element count (List: elements)
    int32_t vsz[MD_NSETS];   // value sizes in bytes (List: vsz[0] = 1 marks a count set by the operator)
    int32_t vref[MD_NSETS];  // value offsets in the pool
};

// Settings a table takes at load (from the communication control block's configuration).
struct MDLoadConfig {
    int secsmode = 0x00000001;       // SECSMODE (SECSMODE_EQUIP: this side is the EQUIPMENT)
    int devmode = 0;                 // DEVMODE
    int xmsgsize = 65536;            // XMSGSIZE
    int trcttype = 1;                // TRCTTYPE (TRCTTYPE_NAMES: controller loads; TRCTTYPE_MDCSV)
    int mdmxitem = 1024;             // MDMXITEM
    int mdmxmssg = 512;              // MDMXMSSG
    int mdmxmitem = 10240;           // MDMXMITEM
    int mdmxpool = 65536;            // MDMXPOOL
    std::string mdmssg;              // MDMSSG: the file used when no path is given
    CommControlBlock* cb = nullptr;  // the block, kept for traces (may be null)
};

// The settings of a configuration read by ZQSLib (SECSMODE, DEVMODE, XMSGSIZE, TRCTTYPE, MDMSSG and
// the MDMX sizes), for the block `cb`.
MDLoadConfig MDConfigFromLib(const LibConfig& lib, CommControlBlock* cb = nullptr);

// One finding of a definition file (MDMssgLoadEx): a line that added nothing (skipped), or a line
// that was loaded, but not as it is written (a value that does not fit its format, a list whose
// count disagrees with its elements, a stray '>', an open double quote).
struct MDLoadNote {
    int line = 0;         // physical line number, from 1
    std::string reason;   // why the line added nothing, or what the load made of it
    std::string text;     // the prepared line
    bool skipped = true;  // the line added nothing
};

// Owner-tracked table lock: held across calls by one thread; taking it again on the owning thread
// only updates the state.
struct MDLock {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    int state = 0;
};

// Per-instance settings of the working message, keyed by the instance's path in the expansion.
struct MDOverride {
    int listCount = -1;     // List: count set by the operator or taken from a received list
    bool received = false;  // listCount comes from a received list (0 allowed)
    bool hasValue = false;  // data item: value set 1 replaced
    int32_t vref = 0, vsz = 0, count = 0;
};

// Per working item bookkeeping (parallel to the working message items).
struct MDWorkInfo {
    std::string key;  // instance path
    int32_t orig;     // loaded item definition index
    int32_t nchild;   // child subtrees present (List)
    int32_t end;      // index after its subtree
};

struct MDTable {
    uint32_t op = 0;  // MD_OPEN_MARK while loaded
    CommControlBlock* cb = nullptr;
    int secsmode = 0, devmode = 0, xmsgsize = 0;
    int mxitem = 0, mxmssg = 0, mxmitem = 0, mxpool = 0;
    char path[MD_PATHSZ] = {};
    bool sjis = false;  // the file was not valid UTF-8: Shift-JIS double-byte rule for names

    std::vector<MDItemDef> items;
    std::vector<MDMssgDef> mssgs;
    std::vector<MDMssgItem> mitems;
    std::vector<uint8_t> pool;
    int nitem = 0, nmssg = 0, nmitem = 0, npool = 0;  // fills
    int litem = 0, lmitem = 0, lpool = 0;             // loaded marks

    // Working message.
    int wsel = -1;  // selected message index
    MDMssgDef wdef{};
    int wfirst = 0, wcount = 0;
    int witem0 = 0, wmitem0 = 0;  // fills where the working message starts (defs, items)
    int wbuflen = 0;
    std::vector<MDWorkInfo> winfo;
    std::unordered_map<std::string, MDOverride> wover;

    // Received message.
    int rfirst = 0, rcount = 0;
    int ritem0 = 0, rmitem0 = 0, rpool0 = 0;  // fills before it
    int rpos = 0;                             // read position for MDGetRecvLine
    int rdepth = 0;
    std::vector<int32_t> rstack;  // MDGetRecvLine: elements left per open list
    int rsf = 0, rattr = 0, ridx = -1;
    char rname[MD_NAMESZ] = {};

    std::unique_ptr<MDLock> lock;  // made at load with MD_OPT_LOCK
};

// Controller's own table with its failure memory (embedded in the controller's control block). The
// table is published whole once loaded, so threads naming messages for the trace (MDCtlTableGet)
// never see a table half loaded or freed under them.
struct MDCtlTable {
    std::mutex m;
    std::shared_ptr<MDTable> table;  // null until loaded
    int lastErr = 0;                 // last failure reported
    std::string lastFile;            // and its file
};

// A table named by pointer or by handle 1..64 (as LogRef does for log streams).
struct MDRef {
    MDRef(int handle) : handle(handle) {}     // NOLINT: implicit by design
    MDRef(MDTable* table) : table(table) {}   // NOLINT
    MDRef(MDTable& table) : table(&table) {}  // NOLINT
    int handle = 0;
    MDTable* table = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Loading (ZQSMDMssgLoad.cpp)
// ---------------------------------------------------------------------------------------------

// Loads `path` (empty or null: cfg->mdmssg in the format of TRCTTYPE bits 8-9) into the table.
// Syntax: option bits 0-1 (0 SML, 2 CSV); a file extension ".sml" or ".csv" decides. MD_OPT_LOCK
// gives the table a lock. cfg null: defaults. A loaded table is unloaded first. Results: 0; E_NOENT
// file cannot be opened; E_NOMEM; E_DEFITEM, E_DEFMSSG, E_DEFMITEM, E_DEFDATA an area full (the
// table is then freed).
int MDMssgLoad(MDTable* t, int options, const MDLoadConfig* cfg, const char* path);
int MDMssgLoadSML(MDTable* t, int options, const MDLoadConfig* cfg, const char* path);
int MDMssgLoadCSV(MDTable* t, int options, const MDLoadConfig* cfg, const char* path);
// As MDMssgLoad, also reporting every skipped line, and every line loaded other than as written, into
// `notes` (may be null). The load itself is the same with or without notes.
int MDMssgLoadEx(MDTable* t, int options, const MDLoadConfig* cfg, const char* path,
                 std::vector<MDLoadNote>* notes);
// Loads definitions from memory in the syntax of option bits 0-1; `path` (may be null) is the
// file's name, used to resolve file items.
int MDMssgLoadText(MDTable* t, int options, const MDLoadConfig* cfg, std::string_view text, const char* path,
                   std::vector<MDLoadNote>* notes = nullptr);
// Frees the table (it answers E_BADF afterwards). Result 0.
int MDMssgUnload(MDTable* t, int options);

// Handle forms: load into a new slot (the handle 1..64; E_NOSPC table full), unload and free it.
int MDMssgLoadH(int options, const MDLoadConfig* cfg, const char* path);
int MDMssgUnloadH(int handle, int options);

// ---------------------------------------------------------------------------------------------
// Table, working message, build (ZQSMDMssgTable.cpp)
// ---------------------------------------------------------------------------------------------

// Index of the first message of that name (compared in upper case); E_NOENT none.
int MDMssgFindName(MDRef t, const char* name);

// Selects a message: takes the lock (unless MD_OPT_LOCK), clears the working regions, expands the
// message, remembers buflen. Results: 0; E_NOENT unknown; E_DEFITEM, E_DEFMITEM region full;
// E_INVAL definition nested deeper than MD_MAX_DEPTH. On failure the lock is released.
int MDMssgSelect(MDRef t, int options, uint8_t* buf, int buflen, const char* name);
// The same for the message definition at `index` (messages of one name are told apart by it); a
// negative index selects by name as MDMssgSelect does.
int MDMssgSelectIndex(MDRef t, int options, uint8_t* buf, int buflen, int index, const char* name = nullptr);

// Sets the first working item named `name`: List: its count (the value's first 32-bit word when
// value is given, else count); text: the value text (valuelen < 0: its NUL-terminated length);
// file item: a new file name; numbers: `count` elements (0: the smallest count; ranged definitions
// held within their bounds), zero-filled, the first valuelen / element size taken from value.
// Results: 0; E_NOENT no such item; E_DEFDATA pool full; E_DEFITEM/E_DEFMITEM region full.
int MDMssgSetItem(MDRef t, int options, uint8_t* buf, const char* name, int count, const void* value,
                  int valuelen);

// Encodes the working message into buf: the length remembered at selection, or buflen when it is
// given (>= 0) and smaller. Options: length-byte bits 8-9, MSSG_OPT_CONVERT, MSSG_OPT_OCTAL,
// MD_OPT_LOCK keeps the lock. Result: the body length or the codec's error (E_NOSPC does not fit).
int MDMssgBuild(MDRef t, int options, uint8_t* buf, int buflen = -1);

// Writes the table listing (what: MD_DUMP_ALL, MD_DUMP_WORK, MD_DUMP_RECV). Result 0.
int MDMssgDump(MDRef t, int what, FILE* out);
int MDMssgDumpText(MDRef t, int what, std::string& out);

// Information: 10 selected message index; 105 number of working items; 106 first working item;
// 300 item definition `index`: name into buf; 303 its format word; 304 its element size; 501 message
// item `index`: its definition index; other codes 0. E_BADF not loaded.
int MDMssgInfo(MDRef t, int code, char* buf, int buflen, int index);

// Controller's own table: requests MD_TABLE_START and MD_TABLE_HOUSEKEEP load cfg->mdmssg (TRCTTYPE
// bit 7 set, table not loaded) in the format of TRCTTYPE bits 8-9; MD_TABLE_END unloads. Each trace
// line goes to `trace` (tag "CT"; may be null); a failure is reported only when its code or file
// differs from the last one reported. Result: the load's result, 0 when nothing was due.
using MDTraceLineFn = void (*)(void* arg, const char* tag, const char* line);
int MDMssgTable(int request, MDCtlTable* ct, const MDLoadConfig* cfg, MDTraceLineFn trace, void* arg);
// The controller's table once loaded (null before), kept alive while the result is held.
std::shared_ptr<MDTable> MDCtlTableGet(MDCtlTable* ct);

// Trace switches of identification and automatic response (process-wide), and the sink of their
// lines (tag "MD"; the communication API installs one that writes to the block's trace).
void MDMssgSetTrace(int which, bool on);
bool MDMssgTraceOn(int which);
using MDTraceSinkFn = void (*)(CommControlBlock* cb, const char* tag, const char* line);
void MDMssgSetTraceSink(MDTraceSinkFn fn);

// ---------------------------------------------------------------------------------------------
// Identification and automatic response (ZQSMDMssgMatch.cpp)
// ---------------------------------------------------------------------------------------------

// Identifies body[0..len) with SF code sf (W-bit removed; 0: any). Options: direction mode bits
// 12-13, MD_OPT_FLEX, MD_OPT_LOCK. Writes the name into name[0..namesz). Result: the definition's SF
// code (+MSSG_SF_WBIT with attribute W) with the lock held (unless MD_OPT_LOCK) until MDMssgFindEnd;
// E_NOENT no match; E_DEFITEM/E_DEFMITEM/E_DEFDATA region full; codec errors.
int MDMssgFind(MDRef t, int options, const uint8_t* body, int len, int sf, char* name, int namesz);
// Why the body is not identified as SF `sf` (options and direction as for MDMssgFind): the first
// received item that matched no candidate, with its value and what the candidate that came furthest
// accepts there; or that the SF is not defined for the peer. "" when the body is identified. Leaves
// the working regions clear and the lock as it found it.
std::string MDMssgExplain(MDRef t, int options, const uint8_t* body, int len, int sf);
// Releases the lock taken by MDMssgFind (unless MD_OPT_LOCK) and clears the working regions.
int MDMssgFindEnd(MDRef t, int options);

// Classifies a received message: the index of the matched definition; -3 no definition of the
// stream, -5 the stream but not the function, -7 stream and function but not the body.
int MDSearchRecv(MDRef t, int options, const uint8_t* body, int len, char* name, int namesz, int sf);

// Automatic response to the received header hd and body buf[0..len) (buf[0..buflen) receives the
// reply body). Options: MD_OPT_NODIR, MD_OPT_WIREHDR, MD_OPT_LOCK, length-byte bits 8-9.
// Result: reply length (0: empty body), with rname (received), sname (reply) and *ssf (reply SF);
// MD_E_NOWBIT, MD_E_EVENFUNC no reply due; selection or build errors (E_NOSPC reply too long). A body
// too large for the received region (E_DEFITEM, E_DEFMITEM, E_DEFDATA, given in *why, else 0) is
// answered as unidentified: S9F3, S9F5 or S9F7 by its header.
int MDMssgAutoRes(MDRef t, int options, const MessageHeader* hd, uint8_t* buf, int len, int buflen,
                  char* rname, int rnamesz, char* sname, int snamesz, int* ssf, int* why = nullptr);

// Copies the first received item named `name` (upper case) into buf[0..bufsize): at most `limit`
// elements (0: all) and never more than fit. Text is NUL-terminated when room is left; 0o22 text
// converted to the system's text with MD_OPT_LOCK, A/J text octal-escaped with MD_OPT_FLEX. A List
// writes its element count as one 32-bit word and gives 1. Result: the elements copied; E_NOENT no
// such item; E_BADF no received message.
int MDGetRecvItem(MDRef t, int options, const char* name, int limit, void* buf, int bufsize, int* form,
                  int* esize);

// Lists the next received item: its depth, with the listing line (indentation, head, values) in
// line[0..linesz); style bits 4-6, MD_OPT_LOCK, MD_OPT_FLEX. E_NODATA after the last.
int MDGetRecvLine(MDRef t, int options, int* form, int* count, char* line, int linesz);

// ---------------------------------------------------------------------------------------------
// Codec hooks
// ---------------------------------------------------------------------------------------------

// The communication API names the table of a control block (null: none). MDInstallCodecHooks then
// lets MssgGetOpen identify messages in that table (lock state MD_LOCK_PARSE until MssgGetClose).
using MDBlockTableFn = MDTable* (*)(CommControlBlock* cb);
void MDSetBlockTableHook(MDBlockTableFn fn);
void MDInstallCodecHooks();
