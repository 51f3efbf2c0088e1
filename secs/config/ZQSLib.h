// Communication configuration: the operating-condition file read into a configuration record, the
// re-read of the run-time keys, the configuration dump, device-ID lookup, transaction IDs, the queue
// and trace file names and the fallback log.
//
// Data model: LibConfig is a plain record, one field per key named after the key, plus the reader's
// own fields (xini, xdir, xsect, ndev, the device-ID list and the two device-state lists, xmtime). The
// communication control block embeds one. Numbers are read with TextToLong (32-bit); texts are cut to
// their field sizes (63 or 259 bytes). The file is an ini file (ZQWIni.h) read section by section:
// "DEFAULT", then "SECSCOMMON", then the given section, each overriding the one before.
//
// Ownership and threads: a LibConfig belongs to its control block. LibReadConfig and LibRereadConfig
// write it and must not run while another thread reads it; the owner serialises them (the control
// block's lock). The device-state lists are written by the controller under that same rule.
//
// Errors: -2 (E_NOENT) file not openable, -12 (E_NOMEM) lists not allocatable, -19 (E_NODEV) device
// not in the list. Validated input: every value of the file is cut or converted before use; the
// device-ID list never grows beyond XDEV, which is kept within 1..65536.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZQWTrace.h"

// Open mark of a control block ("ZQSW" in memory order).
constexpr std::uint32_t LIB_OPEN_MARK = 0x5753515Au;

constexpr std::size_t LIB_TEXT_MAX = 63;   // SDEVICE, HOST, TRCTHOST, xsect
constexpr std::size_t LIB_PATH_MAX = 259;  // xini, QUEDIR, TRCDIR, MDMSSG
constexpr int LIB_XDEV_MAX = 65536;        // more device IDs than 16-bit IDs cannot be useful

// Option words of the configuration. Every bit has exactly one name, here; code elsewhere tests the
// bits by these names only.

// SECSMODE: communication mode.
constexpr std::int32_t SECSMODE_HSMS = 0x00000001;        // HSMS over TCP (clear: SECS-I)
constexpr std::int32_t SECSMODE_SECS1TCP = 0x00000002;    // SECS-I byte stream over TCP (clear: serial)
constexpr std::int32_t SECSMODE_REUSE = 0x00000004;       // listen with address reuse
constexpr std::int32_t SECSMODE_IPV6 = 0x00000008;        // TCP connections use IPv6 (clear: IPv4)
constexpr std::int32_t SECSMODE_EQUIP = 0x00000010;       // this side is the EQUIPMENT (R-bit; clear: HOST)
constexpr std::int32_t SECSMODE_MASTER = 0x00000020;      // SECS-I master: keeps its bid when both sides bid
constexpr std::int32_t SECSMODE_ACTIVE = 0x00000040;      // active: connect to HOST:PORT (clear: listen)
constexpr std::int32_t SECSMODE_NAMES = 0x00000080;       // peer addresses as host names
constexpr std::int32_t SECSMODE_REPLACE = 0x00000100;     // passive: a new connection replaces the current
constexpr std::int32_t SECSMODE_HSMS15 = 0x00000200;      // HSMS device IDs are 15 bits with the R-bit
constexpr std::int32_t SECSMODE_CTLDEV = 0x00000400;      // control messages carry the device ID
constexpr std::int32_t SECSMODE_CTLWBIT = 0x00000800;     // W-bit on Select.req, Deselect.req, Linktest.req
constexpr std::int32_t SECSMODE_TURNAWAY = 0x00001000;    // a refused connection is answered for T7 seconds
constexpr std::int32_t SECSMODE_SEPEND = 0x00002000;      // per-device mode: a Separate ends the connection
constexpr std::int32_t SECSMODE_ENDIDLE = 0x00004000;     // per-device mode: end when no session is left
constexpr std::int32_t SECSMODE_PERDEV = 0x00008000;      // per-device sessions (HSMS-GS; clear: HSMS-SS)
constexpr std::int32_t SECSMODE_T5WAIT = 0x00010000;      // automatic connect waits T5 after a lost link
constexpr std::int32_t SECSMODE_SHAREPORT = 0x00020000;   // sessions of one process share a listening port
constexpr std::int32_t SECSMODE_KEEPVAL = 0x00040000;     // value of the keep-alive option
constexpr std::int32_t SECSMODE_KEEPSET = 0x00080000;     // set the keep-alive option
constexpr std::int32_t SECSMODE_INTERLEAVE = 0x10000000;  // SECS-I: the line is given free after each block
constexpr std::int32_t SECSMODE_ANYFIRST = 0x20000000;    // SECS-I: a first block without E-bit: any number
constexpr std::int32_t SECSMODE_NAKSEQ = 0x40000000;      // SECS-I: wrong block number: NAK, message goes on
// Bits taken over by a re-read.
constexpr std::int32_t SECSMODE_REREAD = SECSMODE_REPLACE | SECSMODE_HSMS15 | SECSMODE_CTLDEV |
                                         SECSMODE_CTLWBIT | SECSMODE_T5WAIT | SECSMODE_INTERLEAVE |
                                         SECSMODE_ANYFIRST | SECSMODE_NAKSEQ;

// DEVMODE: protocol options.
constexpr std::int32_t DEVMODE_NODEVCHK = 0x0001;   // any device ID is accepted
constexpr std::int32_t DEVMODE_ANYREPLY = 0x0002;   // an unmatched reply is delivered as a message
constexpr std::int32_t DEVMODE_BLOCK1 = 0x0004;     // SECS-I: a single-block message is block 1 (clear: 0)
constexpr std::int32_t DEVMODE_NODATATX = 0x0010;   // no transaction entries for data messages (no T3)
constexpr std::int32_t DEVMODE_NOCTLTX = 0x0020;    // no entries for control requests (no T6/T7)
constexpr std::int32_t DEVMODE_S9KEEPTX = 0x0040;   // a received S9 does not close the transaction
constexpr std::int32_t DEVMODE_REJKEEPTX = 0x0080;  // a received Reject.req does not close its transaction
constexpr std::int32_t DEVMODE_NOS9F9 = 0x0100;     // no S9F9 on T3
constexpr std::int32_t DEVMODE_NOS9F1 = 0x0200;     // no S9F1 for an unknown device ID
constexpr std::int32_t DEVMODE_NOS9F11 = 0x0400;    // no S9F11 for a too-long message
constexpr std::int32_t DEVMODE_REJECT3 = 0x0800;    // unmatched reply: Reject.req reason 3, not S9F7
constexpr std::int32_t DEVMODE_NOREJECT = 0x1000;   // no Reject.req is ever sent
constexpr std::int32_t DEVMODE_DATALINK = 0x4000;   // a received data message restarts the link test
constexpr std::int32_t DEVMODE_NOT6SEP = 0x8000;    // no Separate.req after T6
// Bits taken over by a re-read: all but 0x0008, NODATATX, NOCTLTX and 0x2000.
constexpr std::int32_t DEVMODE_REREAD = 0xDFC7;

// TRCTTYPE: what a message trace contains, and how the message definitions are found.
constexpr std::int32_t TRCTTYPE_LIST = 0x0001;      // list the body item by item
constexpr std::int32_t TRCTTYPE_HEXDUMP = 0x0002;   // hex dump of header and body
constexpr std::int32_t TRCTTYPE_CONT = 0x0004;      // long values continue on further lines
constexpr std::int32_t TRCTTYPE_WIDE = 0x0008;      // 20 bytes a line in hex columns and dumps
constexpr std::int32_t TRCTTYPE_STYLE = 0x0070;     // listing style (bits 4-6)
constexpr std::int32_t TRCTTYPE_NAMES = 0x0080;     // message names from the definitions, which the
                                                    // controller then loads itself (MDMSSG)
constexpr std::int32_t TRCTTYPE_MDSYNTAX = 0x0300;  // definition file syntax when the name is silent:
constexpr std::int32_t TRCTTYPE_MDCSV = 0x0200;     //   ".csv" (0: ".sml")
constexpr std::int32_t TRCTTYPE_FLAT = 0x0400;      // no indentation
constexpr std::int32_t TRCTTYPE_NAMELINE = 0x0800;  // an extra line with the message name
constexpr std::int32_t TRCTTYPE_HEXCOL = 0x1000;    // a hexadecimal column beside the listing
constexpr std::int32_t TRCTTYPE_ALTNAMES = 0x4000;  // listing option: other item names
constexpr std::int32_t TRCTTYPE_OCTAL = 0x8000;     // unprintable text bytes as octal escapes

// The TRCTATTR, TRCPATTR and TRCUATTR words are the line layout of ZQWTrace.h (LOG_L_*; LOG_L_CRLF
// also makes the empty lines written by the library end in CR LF); the TRC*OUT words carry its output
// modes (LOG_CONSOLE, LOG_FILE, LOG_DATEMASK, LOG_ROTATE).

// User control word of a session (ContUserBlock::acbuo, CommGetInfo 130).
constexpr int UCW_QUIET = 0x0001;        // no diagnostic-log or trace line at all
constexpr int UCW_STATCLEAR = 0x0010;    // clear the statistics (the control thread clears the bit first)
constexpr int UCW_STATTEXT = 0x0040;     // write the statistics into the trace as text
constexpr int UCW_STATCSV = 0x0080;      // ... as CSV lines
constexpr int UCW_NOSELECTRSP = 0x0100;  // do not send Select.rsp (communication test)
constexpr int UCW_NODESELRSP = 0x0200;   // do not send Deselect.rsp
constexpr int UCW_NOLINKRSP = 0x0400;    // do not send Linktest.rsp
constexpr int UCW_RESPONSE_SHIFT = 8;    // the three as one 3-bit value (bits 8-10)
constexpr int UCW_RESPONSE = UCW_NOSELECTRSP | UCW_NODESELRSP | UCW_NOLINKRSP;

struct LibConfig {
    // Reader's own fields.
    std::string xini;                 // file path as given ('\' turned into '/')
    std::string xdir;                 // absolute directory of the file
    std::string xsect;                // section name as given
    int ndev = 0;                     // device IDs in use
    std::vector<std::int32_t> devid;  // XDEV entries, zero-filled; the first ndev are used
    std::vector<std::uint8_t> devst;  // per-device session states (XDEV entries)
    std::vector<std::uint8_t> devss;  // previous copy of devst
    std::int64_t xmtime = 0;          // modification time of the file at the last (re-)read

    // Keys.
    std::int32_t SECSMODE = 0x00000001;
    std::int32_t DEVMODE = 0x00001800;
    std::int32_t XDEV = 16;
    std::int32_t XMSGSIZE = 65536;
    std::int32_t XTRANX = 1024;
    std::int32_t SRCID0 = 0x0000;
    std::int32_t SRCID1 = 0x7FFF;
    std::int32_t XIDMIN = 0x0001;
    std::int32_t XIDMAX = 0xFFFF;
    std::int32_t INTER0 = 300;
    std::int32_t INTER1 = 1000;
    std::int32_t INTER2 = 100;
    std::int32_t INTER3 = 60;
    std::string SDEVICE;
    std::int32_t SSPEED = 9600;
    std::int32_t SCSIZE = 8;
    std::int32_t SPARITY = 0;
    std::int32_t SSTOP = 1;
    std::string HOST;
    std::int32_t PORT = 0;
    std::int32_t LINKINT = 0;
    std::int32_t XRETRY = 3;
    std::int32_t T1 = 100;
    std::int32_t T2 = 10;
    std::int32_t T3 = 45;
    std::int32_t T4 = 45;
    std::int32_t T5 = 10;
    std::int32_t T6 = 5;
    std::int32_t T7 = 10;
    std::int32_t T8 = 10;
    std::int32_t TORECV = 0;
    std::string QUEDIR;
    std::int32_t QUESIZE = 1024;
    std::int32_t QUEREC = 1024;
    std::int32_t QUEMODE = 0x00B0;
    std::int32_t THSTACKUSR = 0;
    std::int32_t THSTACKSYS = 0;
    std::int32_t STATISINFO = 0;
    std::string TRCDIR;
    std::string TRCTHOST;
    std::int32_t TRCTPORT = 0;
    std::int32_t TRCTTYPE = 1;
    std::int32_t TRCTOUT = 2;
    std::int32_t TRCTLEVEL = 5;
    std::int32_t TRCTATTR = 0x810F;
    std::int32_t TRCTSIZE = 5000000;
    std::int32_t TRCTXDUMP = 0;
    std::int32_t TRCPOUT = 0;
    std::int32_t TRCPLEVEL = 5;
    std::int32_t TRCPATTR = 0x812F;
    std::int32_t TRCPSIZE = 5000000;
    std::int32_t TRCPPRINT = 0;
    std::int32_t TRCUOUT = 0;
    std::int32_t TRCULEVEL = 5;
    std::int32_t TRCUATTR = 0x812F;
    std::int32_t TRCUSIZE = 5000000;
    std::int32_t TRCUPRINT = 0;
    std::int32_t TRCDELTIME = 0;
    std::int32_t TRCDELDAY = 0;
    std::int32_t TRCKEEP = 0;         // size-rotated trace files kept per stream, the oldest removed (0: all)
    std::int32_t TRCTSML = 0;         // 1: message listings as SML text
    std::string PCAPFILE;             // packet capture file ("" : none)
    std::int32_t PCAPSIZE = 5000000;  // bytes per capture file before rotation
    std::int32_t PCAPFILES = 10;      // capture files kept, the current one included
    std::string MDMSSG;
    std::int32_t MDMXITEM = 1024;
    std::int32_t MDMXMSSG = 512;
    std::int32_t MDMXMITEM = 10240;
    std::int32_t MDMXPOOL = 65536;
};

// A number of the configuration that a re-read (ContConfigRefresh) may change while other threads run.
inline std::int32_t LibLiveKey(const std::int32_t& field) {
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(field)).load(std::memory_order_relaxed);
}

// Reads the configuration: defaults, then the sections DEFAULT, SECSCOMMON and `section` (default
// "ZQS") of `path` (default "zqs.ini"), then the device-ID list. 0; E_NOENT; E_NOMEM. On failure the
// record keeps the defaults read so far and has no lists.
int LibReadConfig(LibConfig& cfg, std::string_view path, std::string_view section);

// Re-reads the run-time keys (SECSMODE and DEVMODE only in their re-readable bits) from the same file
// and sections. 0; E_NOENT (fields read up to then stay changed).
int LibRereadConfig(LibConfig& cfg);

// The operating-condition file of cfg as an absolute path (its directory and its last component).
std::string LibIniPath(const LibConfig& cfg);

// The dump lines: "%s [%s]" with xini and xsect, one line per key, a line of 100 '-'.
void LibDumpConfigLines(const LibConfig& cfg, std::vector<std::string>& lines);

// The keys of the operating-condition file the library reads, in dump order, and whether each holds a
// number (DEVID, a list of numbers, counts as one).
struct LibKeyInfo {
    const char* name;
    bool number;
};
std::vector<LibKeyInfo> LibKeyTable();

// Where LibDumpConfig writes. A stream that is null is not open.
struct LibDumpOutput {
    LogStream* trace = nullptr;                  // communication trace "t"
    LogStream* diagnostic = nullptr;             // this side's diagnostic trace
    std::vector<std::string>* header = nullptr;  // header-line list of the communication trace
};

constexpr std::uint32_t LIBDUMP_TRACE = 0x80;              // selection: the communication trace
constexpr std::uint32_t LIBDUMP_NOFALLBACK = 0x80000000u;  // selection: no fallback log

// Writes the dump lines to the chosen stream at level 1 with tag "IN" (to the fallback log when that
// stream is not open, unless LIBDUMP_NOFALLBACK), and copies each line, cut to 255 bytes, into the
// header list from its second entry on (the first holds the library banner).
void LibDumpConfig(const LibConfig& cfg, std::uint32_t selection, const LibDumpOutput& out);

// Index of the device ID in the list, or E_NODEV. 15 bits are compared (the R-bit ignored) unless
// the mode is HSMS and either SECSMODE_HSMS15 is clear or the ID is the control session 0xFFFF.
int LibFindDevice(const LibConfig& cfg, std::int32_t deviceId);

// Next transaction ID after `last`: XIDMIN, XIDMIN + 1, ..., XIDMAX, XIDMIN, ...
std::int32_t LibNextTransactionId(const LibConfig& cfg, std::int32_t last);

// 0 when the mark is the open mark; E_BADF otherwise.
int LibCheckOpen(std::uint32_t mark);

// File names. Queue kinds: 0 receive "r", 1 send "s", 2 send result "c". Trace kinds: 0
// communication "t", 1 second communication trace "e", 2 controller diagnostic "p", 3 application
// diagnostic "u". "q%s%04x%s.zqq" / "t%s%04x%s.trc" with side "e" or "h", joined to the directory.
std::string LibQueueFileName(int kind, bool equipment, std::int32_t firstDevice, std::string_view directory);
std::string LibTraceFileName(int kind, bool equipment, std::int32_t firstDevice, std::string_view directory);
// The same for a configuration (side from SECSMODE, first device ID, QUEDIR or TRCDIR).
std::string LibQueueFileName(const LibConfig& cfg, int kind);
std::string LibTraceFileName(const LibConfig& cfg, int kind);

// Fallback log output bits.
constexpr int LIBLOG_STDOUT = 0x01;
constexpr int LIBLOG_FILE = 0x02;
constexpr int LIBLOG_LITERAL = 0x10;

// Writes one line "%06d.%06d.%03d:%s" (yymmdd, hhmmss, milliseconds, text; at most 4139 bytes) to
// standard output and/or the fallback file: "ZQSTrace.trc" in the current directory without a
// configuration (or with an empty xdir), else "ZQSTraceE.trc" / "ZQSTraceH.trc" in xdir. The first write
// of the process to a file creates it anew; later writes append.
void LibFallbackLog(const LibConfig* cfg, int output, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Path of the fallback file for a configuration (or none).
std::string LibFallbackPath(const LibConfig* cfg);
// Writes `text` as it is (the literal form of LibFallbackLog).
void LibFallbackText(const LibConfig* cfg, int output, std::string_view text);
