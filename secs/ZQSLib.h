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

// SECSMODE bits used by this module.
constexpr std::int32_t SECSMODE_HSMS = 0x00000001;
constexpr std::int32_t SECSMODE_EQUIP = 0x00000010;
constexpr std::int32_t SECSMODE_HSMS15 = 0x00000200;
constexpr std::int32_t SECSMODE_REREAD = 0x70010F00;  // bits taken over by a re-read
constexpr std::int32_t DEVMODE_REREAD = 0xDFC7;

// SECSMODE and DEVMODE bits of SECS-I.
constexpr std::int32_t SECSMODE_SECS1TCP = 0x00000002;       // the SECS-I byte stream runs over TCP
constexpr std::int32_t SECSMODE_MASTER = 0x00000020;         // master: keeps its bid when both sides bid
constexpr std::int32_t SECSMODE_BLOCKFREE = 0x10000000;      // the line is given free after each block
constexpr std::int32_t SECSMODE_ANYFIRSTBLOCK = 0x20000000;  // a first block without E-bit: any number
constexpr std::int32_t SECSMODE_NAKBLOCK = 0x40000000;       // a wrong block number: NAK, message goes on
constexpr std::int32_t DEVMODE_BLOCK1 = 0x0004;              // a single-block message is block 1 (clear: 0)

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
    std::string MDMSSG;
    std::int32_t MDMXITEM = 1024;
    std::int32_t MDMXMSSG = 512;
    std::int32_t MDMXMITEM = 10240;
    std::int32_t MDMXPOOL = 65536;
};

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
// the mode is HSMS and either SECSMODE 0x200 is clear or the ID is 0xFFFF.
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
