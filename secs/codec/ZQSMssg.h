// ZQSMssg: SECS-II message codec (SEMI E5 bodies and the 10-byte message header).
//
// What it holds:
//  - MessageHeader: the header record the whole system passes around (16-bit words in the machine's
//    byte order) and its conversion to and from the HSMS and SECS-I wire forms; SF code and
//    transaction word.
//  - The format table (format codes, element sizes) and the format word (code in bits 0-7, the
//    character-set code of a 0o22 item in bits 16-31).
//  - MssgObject: one body being built (MssgPutOpen, MssgPut / MssgPutBounded / MssgPutText,
//    MssgPutClose) or parsed (MssgGetOpen, MssgGet / MssgGetList until E_NODATA, MssgGetClose).
//    Each operation exists on a caller-owned object and on a handle 1..64 of the process-wide
//    message-object table.
//  - The text forms of items (ZQSMssgText.cpp): item heads and values in the four listing styles,
//    whole listing lines with indentation, continuation lines and a hexadecimal column
//    (MssgGetList), and reading one item back from its text (MssgPutText).
//
// Ownership and threads: an object belongs to one thread at a time; the codec keeps no shared state
// besides the handle table (slot allocation under a lock) and the hooks, which are installed once
// at start-up before other threads use the codec.
//
// Errors: every operation returns 0 or a positive count/length/depth, or a negative result code of
// ZQWResult.h (E_BADF not open, E_INVAL format, E_NOSPC buffer, E_ILSEQ zero length bytes, E_2BIG
// item past the body or too long, E_NODATA no item left, E_NOMEM, E_PROTO lists nested deeper than
// the listing's 32 levels). Every negative result is also kept in the object's xerr.
//
// Validated input: the parser reads what the peer sent. Every length and count read from a body is
// checked against the body before use, all position arithmetic is done in 64 bits, and after a
// structural error the parser stays at the end of the body so that a caller looping until
// E_NODATA always ends. Allocations are bounded by the body or message size.
#pragma once

#include <cstdint>
#include <vector>

#include "ZQWResult.h"

struct CommControlBlock;  // ZQSComm.h
struct MDTable;           // ZQSMDMssg.h

// ---------------------------------------------------------------------------------------------
// Message header
// ---------------------------------------------------------------------------------------------

// The 10-byte header in the order of the wire, 16-bit words in the machine's byte order.
struct MessageHeader {
    uint16_t devid = 0;    // HSMS session id; SECS-I: bit 15 R-bit, bits 0-14 device id
    uint8_t stream = 0;    // bit 7 W-bit, bits 0-6 stream
    uint8_t function = 0;  // function
    uint8_t ptype = 0;     // HSMS P-type (0 for SECS-II); SECS-I: bytes 4-5 are the block word
    uint8_t stype = 0;     // HSMS S-type (0 data, 1 Select.req ... 9 Separate.req)
    uint16_t srcid = 0;    // upper half of the system bytes
    uint16_t xid = 0;      // lower half of the system bytes
};
static_assert(sizeof(MessageHeader) == 10, "MessageHeader must be the 10-byte record");

constexpr int MSSG_HEADER_SIZE = 10;
constexpr uint16_t MSSG_CONTROL_SESSION = 0xFFFF;  // HSMS control session id
constexpr uint8_t MSSG_WBIT = 0x80;                // in the stream byte
constexpr uint16_t MSSG_RBIT = 0x8000;             // in the SECS-I device-id word
constexpr uint16_t MSSG_EBIT = 0x8000;             // in the SECS-I block word
constexpr uint16_t MSSG_DEVID_MASK = 0x7FFF;       // device id without the R-bit
constexpr uint16_t MSSG_BLOCK_MASK = 0x7FFF;       // SECS-I block number without the E-bit
constexpr int MSSG_SF_WBIT = MSSG_WBIT << 8;       // W-bit in an SF code
constexpr int MSSG_SF_MASK = 0x7FFF;               // SF code without the W-bit

// Wire forms. HSMS: device id and both system-byte words big-endian, bytes 2-5 copied. SECS-I:
// in addition bytes 4-5 are one big-endian word (E-bit and block number).
void MssgHeaderToWire(const MessageHeader& hd, uint8_t wire[MSSG_HEADER_SIZE], bool secs1 = false);
MessageHeader MssgHeaderFromWire(const uint8_t wire[MSSG_HEADER_SIZE], bool secs1 = false);

// SECS-I block word of a record (bytes 4-5 as one 16-bit word in the machine's order).
uint16_t MssgHeaderBlock(const MessageHeader& hd);
void MssgHeaderSetBlock(MessageHeader& hd, uint16_t block);

// SF code: stream byte (W-bit included) x 256 + function.
inline constexpr int MssgSF(int stream, int function) {
    return stream << 8 | function;
}
// Stream (W-bit removed) and function of an SF code.
inline constexpr int MssgSFStream(int sf) {
    return (sf >> 8) & 0x7F;
}
inline constexpr int MssgSFFunction(int sf) {
    return sf & 0xFF;
}
// Whether the SF code asks for a reply (W-bit), and the code without it.
inline constexpr bool MssgSFWaits(int sf) {
    return (sf & MSSG_SF_WBIT) != 0;
}
inline constexpr int MssgSFNoWait(int sf) {
    return sf & MSSG_SF_MASK;
}
// A primary message has an odd function number; its reply the next even one.
inline constexpr bool MssgSFIsPrimary(int sf) {
    return (MssgSFFunction(sf) & 1) != 0;
}
// Stream of a header without the W-bit.
inline int MssgHeaderStream(const MessageHeader& hd) {
    return hd.stream & 0x7F;
}
inline int MssgSFCode(const MessageHeader& hd) {
    return hd.stream * 256 + hd.function;
}
inline void MssgSetSFCode(MessageHeader& hd, int sf) {
    hd.stream = uint8_t(sf >> 8);
    hd.function = uint8_t(sf);
}
// Transaction word: source id x 65536 + transaction id.
inline uint32_t MssgXidWord(const MessageHeader& hd) {
    return uint32_t(hd.srcid) << 16 | hd.xid;
}
// Its halves, for display.
inline constexpr unsigned MssgXidHigh(uint32_t w) {
    return w >> 16;
}
inline constexpr unsigned MssgXidLow(uint32_t w) {
    return w & 0xFFFFu;
}
inline void MssgSetXidWord(MessageHeader& hd, uint32_t w) {
    hd.srcid = uint16_t(w >> 16);
    hd.xid = uint16_t(w);
}

// Builds a wire header: device-id word R-bit x 0x8000 + (devid & 0x7FFF), stream byte
// W-bit x 0x80 + (stream & 0x7F), function, two zero bytes, source id, transaction id (big-endian).
void MssgMakeHeader(uint8_t wire[MSSG_HEADER_SIZE], int rbit, int wbit, int devid, int stream, int function,
                    int srcid, int xid);
// Splits a wire header into the same parts (any out pointer may be null).
void MssgSplitHeader(const uint8_t wire[MSSG_HEADER_SIZE], int* rbit, int* wbit, int* devid, int* stream,
                     int* function, int* srcid, int* xid);

// ---------------------------------------------------------------------------------------------
// Format table and format word
// ---------------------------------------------------------------------------------------------

// Format codes (octal, six bits).
constexpr int MSSG_L = 000;   // List: the length counts elements
constexpr int MSSG_B = 010;   // Binary
constexpr int MSSG_TF = 011;  // Boolean
constexpr int MSSG_A = 020;   // ASCII
constexpr int MSSG_J = 021;   // JIS-8
constexpr int MSSG_K = 022;   // 2-byte character string with character-set code
constexpr int MSSG_I8 = 030;
constexpr int MSSG_I1 = 031;
constexpr int MSSG_I2 = 032;
constexpr int MSSG_I4 = 034;
constexpr int MSSG_F8 = 040;
constexpr int MSSG_F4 = 044;
constexpr int MSSG_U8 = 050;
constexpr int MSSG_U1 = 051;
constexpr int MSSG_U2 = 052;
constexpr int MSSG_U4 = 054;

// Character-set codes of a 0o22 item. The system's own text is Shift-JIS.
constexpr int MSSG_CS_UTF8 = 2;
constexpr int MSSG_CS_SJIS = 8;
constexpr int MSSG_CS_EUCJP = 9;
constexpr int MSSG_CS_SYSTEM = MSSG_CS_SJIS;

struct MssgFormat {
    uint8_t code;      // format code
    uint8_t esize;     // element size in bytes (0 for a List)
    const char* name;  // SEMI E5 name
};
constexpr int MSSG_NFORMATS = 17;
// The system's format table, in its order; index 6 repeats 0o22 only for its alternative names.
extern const MssgFormat kMssgFormats[MSSG_NFORMATS];

// Format index of the first entry whose code is the low byte of the word; E_INVAL when none.
int MssgFormatIndex(uint32_t form);
// Element size of a format word (0 for a List or an unknown code).
int MssgElementSize(uint32_t form);
// One numeric element as an item's value area holds it (host byte order): a real as F4 or F8 by the
// format code, an integer cut to esize bytes (1, 2, 4 or 8; others store nothing).
void MssgStoreReal(uint32_t code, double value, uint8_t* out);
void MssgStoreInteger(int64_t value, int esize, uint8_t* out);

inline constexpr int MssgFormCode(uint32_t form) {
    return int(form & 0xFF);
}
inline constexpr int MssgFormCharset(uint32_t form) {
    return int(form >> 16);
}
inline constexpr uint32_t MssgMakeForm(int code, int charset = 0) {
    return uint32_t(code & 0xFF) | uint32_t(charset & 0xFFFF) << 16;
}
// Text formats: the codes 0o20, 0o21, 0o22 (bits 3-5 of the code equal binary 010).
inline constexpr bool MssgIsText(uint32_t form) {
    return (form & 0xFF) >> 3 == 2;
}

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

// Builder (MssgPutOpen, MssgPut, MssgPutBounded, MssgPutText).
constexpr int MSSG_OPT_LB_MASK = 0x0300;  // bits 8-9: smallest number of length bytes (0 auto, 2, 3)
inline constexpr int MssgLengthBytesOption(int n) {
    return (n & 3) << 8;
}
constexpr int MSSG_OPT_MAXLEN = 0x0800;      // open: the largest message length is given, not a block
constexpr int MSSG_OPT_CONVERT = 0x4000;     // put: system text -> item charset; get: item -> system
constexpr int MSSG_OPT_OCTAL = 0x8000;       // put: \ooo escapes in text; get: escape unprintable A/J bytes;
                                             // get-open: identify the message in the definitions
constexpr int MSSG_OPT_MATCH_MASK = 0x7000;  // get-open: match mode handed to the definition search

// Listing (MssgGetList, MssgPutText; style also for MssgItemHead/MssgItemValues).
constexpr int MSSG_STYLE_SHIFT = 4;  // bits 4-6: listing style 0, 1, 2 or 4
constexpr int MSSG_STYLE_MASK = 0x0070;
constexpr int MSSG_LIST_CONT = 0x0004;                // continuation lines for long values
constexpr int MSSG_LIST_NAMES = 0x0080;               // item names from the identified definition
constexpr int MSSG_LIST_HEX20 = 0x0200;               // hexadecimal column of 20 bytes instead of 16
constexpr int MSSG_LIST_HEXRIGHT = 0x0400;            // hexadecimal column two places further right
constexpr int MSSG_LIST_HEX = 0x0800;                 // add the hexadecimal column
constexpr int MSSG_LIST_ALTNAMES = MSSG_OPT_CONVERT;  // alternative 0o22 names and charset codes
constexpr int MSSG_LIST_OCTAL = MSSG_OPT_OCTAL;       // octal escapes of unprintable text bytes

// Listing style of an options word; values other than 0, 1, 2, 4 behave as style 0.
inline constexpr int MssgStyle(int options) {
    int s = (options & MSSG_STYLE_MASK) >> MSSG_STYLE_SHIFT;
    return (s == 1 || s == 2 || s == 4) ? s : 0;
}
inline constexpr int MssgStyleOption(int style) {
    return (style & 7) << MSSG_STYLE_SHIFT;
}

// ---------------------------------------------------------------------------------------------
// Message object
// ---------------------------------------------------------------------------------------------

constexpr uint32_t MSSG_OPEN_MARK = 0x5A515357;  // "ZQSW"
constexpr int MSSG_MAX_DEPTH = 32;               // open lists a listing follows
constexpr int MSSG_DEFAULT_MSGSIZE = 65536;      // largest message without a block setting
constexpr int MSSG_MAX_ITEM_LENGTH = 0xFFFFFF;   // largest length three length bytes hold
constexpr int MSSG_TEXT_OWN_LENGTH = -1;         // MssgPut count: a text item as long as its text
constexpr int MSSG_NO_LIMIT = -1;                // MssgPutBounded: no largest count

struct MssgListLevel {
    int count = 0;  // elements of the list
    int seen = 0;   // elements listed so far
};

// One message body being built or parsed. Field names follow the object's dump.
struct MssgObject {
    uint32_t op = 0;                 // MSSG_OPEN_MARK while open
    CommControlBlock* cb = nullptr;  // the block the object belongs to, or none
    int xmsgsize = 0;                // largest message (never less than the buffer length)
    int xerr = 0;                    // last negative result
    int xeps = 0;                    // step reached (diagnostic marker)
    int opts = 0;                    // options given at open
    int mkind = 0;                   // 1 builder, 2 parser
    // Builder.
    uint8_t* mbuf = nullptr;  // caller's buffer
    int mbl = 0;              // its length
    int mbp = 0;              // bytes written so far
    // Parser.
    const uint8_t* mpbody = nullptr;  // body (caller-owned, must outlive the parse)
    int mpl = 0;                      // body length
    int mpp = 0;                      // position of the next item
    int mitem = 0;                    // items read so far (the failing item's number after an error)
    int mcode = 0;                    // format code of the item last read (also after an error)
    // Listing.
    int mpd = 0;  // open lists
    MssgListLevel lstack[MSSG_MAX_DEPTH];
    uint32_t lform = 0;             // format word of the item being listed
    int lnop = 0;                   // its element count
    int lnx = 0;                    // elements still to be listed (continuation pending when > 0)
    int lnp = 0;                    // element to continue from
    int lhead = 0;                  // line length before its values (indentation and head)
    int lusz = 0;                   // size of the value work buffer
    int llen = 0;                   // its fill
    const uint8_t* lval = nullptr;  // values of the item being listed (work or scratch buffer)
    std::vector<uint8_t> lwork;     // value work buffer (kept across opens to avoid reallocation)
    std::vector<uint8_t> lscratch;  // text conversions and escapes
    // Definitions (MssgGetOpen with MSSG_OPT_OCTAL and a block).
    MDTable* mdref = nullptr;  // table holding the match, released by MssgGetClose
    int mdsf = 0;              // result of the identification (SF code, or negative)
};

// ---- Builder --------------------------------------------------------------------------------

// Opens a builder on buf[0..buflen). The largest message is `maxsize` with MSSG_OPT_MAXLEN, else
// the block's XMSGSIZE; 65536 when neither gives one; never less than buflen. Result 0.
int MssgPutOpen(MssgObject* mo, int options, uint8_t* buf, int buflen, CommControlBlock* cb, int maxsize = 0);

// Appends one item. List: count = element count, data unused; the elements follow as items.
// Numbers: `count` elements of the format in the machine's byte order at `data` (null only for
// count 0). Text (A, J, 0o22): `data` is a NUL-terminated text (null = empty); count
// MSSG_TEXT_OWN_LENGTH gives the text's own length, count >= 0 makes the item exactly `count`
// characters (cut, or padded with blanks). A 0o22 word without charset code takes MSSG_CS_SYSTEM.
// Options: length-byte bits 8-9, MSSG_OPT_CONVERT, MSSG_OPT_OCTAL.
// Results: 0; E_BADF, E_INVAL (format, missing data, negative count), E_NOSPC (does not fit the
// buffer), E_2BIG (more than 0xFFFFFF data bytes), E_NOMEM. A failed put leaves the body as it was.
int MssgPut(MssgObject* mo, int options, uint32_t form, int count, const void* data);

// Appends one item whose length lies in a range (the definition layer's items).
// Text: `datalen` bytes of text at `data` (any bytes; conversion and escapes apply first); the item
// is as long as the text, at least `mincount`, at most `maxcount` characters (MSSG_NO_LIMIT: no
// largest), padded with blanks. Numbers: `datalen` elements at `data`, held within the range; the
// elements beyond datalen are zero. List: datalen held within the range is the element count.
int MssgPutBounded(MssgObject* mo, int options, uint32_t form, const void* data, int datalen, int mincount,
                   int maxcount);

// Appends the item written as one listing line (no indentation, no hexadecimal column) in the style
// of option bits 4-6; see ZQSMssgText.cpp. A style 2 or 4 line beginning with ">" adds nothing.
// Results as MssgPut; E_INVAL for an unknown format name.
int MssgPutText(MssgObject* mo, int options, const char* text);

// Ends building: the body length (bytes written). E_BADF when not open.
int MssgPutClose(MssgObject* mo);

// ---- Parser ---------------------------------------------------------------------------------

// Opens a parser on body[0..len); the body must stay valid until MssgGetClose. Largest message as
// for MssgPutOpen (len counts as the buffer length). Obtains the value work buffer of 65536 bytes,
// or xmsgsize when larger (E_NOMEM). With MSSG_OPT_OCTAL and a block, the block's definitions
// identify the message from the body and the stream/function of `hd` (W-bit removed): its name is
// written to name[0..namesz) ("" when none). Result 0.
int MssgGetOpen(MssgObject* mo, int options, const uint8_t* body, int len, CommControlBlock* cb,
                int maxsize = 0, const MessageHeader* hd = nullptr, char* name = nullptr, int namesz = 0);

// Reads the next item in document order. Out: format word (charset code in bits 16-31), element
// size, element count delivered (List: its element count; any out pointer may be null); the data
// into buf[0..buflen): numbers in the machine's order; text ended by a NUL byte (at buflen - 1 at
// most), converted (MSSG_OPT_CONVERT, 0o22) or octal-escaped (MSSG_OPT_OCTAL, A and J).
// Results: 0; E_NODATA no item left; E_NOSPC buffer missing (nothing advances) or shorter than the
// item (the position still advances past it); E_INVAL unknown format code; E_ILSEQ zero length
// bytes; E_2BIG the item runs past the body (or a 0o22 item too short for its charset code).
// After E_INVAL, E_ILSEQ or E_2BIG the parse is over: further calls give E_NODATA.
int MssgGet(MssgObject* mo, int options, uint32_t* form, int* esize, int* count, void* buf, int buflen);

// Lists the next line of the body into line[0..linesz) (NUL-terminated): indentation of two
// blanks per open list, item head, values, optional hexadecimal column; or the next continuation
// line of the item listed last. Options: style bits 4-6 and the MSSG_LIST_* bits. Result: the list
// depth of the line; E_NODATA when the body is done; E_NOSPC no line buffer; the MssgGet errors;
// E_PROTO lists nested deeper than MSSG_MAX_DEPTH (the listing ends there).
int MssgGetList(MssgObject* mo, int options, uint32_t* form, int* count, char* line, int linesz);

// Ends parsing; releases the definition match. Result 0.
int MssgGetClose(MssgObject* mo);

// ---- Handle forms (process-wide table of 64 message objects) ---------------------------------

constexpr int MSSG_HANDLES = 64;

// Allocate a slot and open it: the handle 1..64; E_NOSPC table full, E_NOMEM, or the open's error.
int MssgPutOpenH(int options, uint8_t* buf, int buflen, CommControlBlock* cb, int maxsize = 0);
int MssgGetOpenH(int options, const uint8_t* body, int len, CommControlBlock* cb, int maxsize = 0,
                 const MessageHeader* hd = nullptr, char* name = nullptr, int namesz = 0);
// The same operations by handle; E_BADF for a handle outside 1..64 or an empty slot. The close
// operations free the slot.
int MssgPut(int h, int options, uint32_t form, int count, const void* data);
int MssgPutBounded(int h, int options, uint32_t form, const void* data, int datalen, int mincount,
                   int maxcount);
int MssgPutText(int h, int options, const char* text);
int MssgPutClose(int h);
int MssgGet(int h, int options, uint32_t* form, int* esize, int* count, void* buf, int buflen);
int MssgGetList(int h, int options, uint32_t* form, int* count, char* line, int linesz);
int MssgGetClose(int h);
// The object behind a handle (null when none), for dumps and inspection. The pointer stays valid until
// the handle is closed; under the single-user rule (an object and its handle belong to one thread at
// a time, and the thread that opened a handle closes it) only the owner of the handle uses it.
MssgObject* MssgObjectOf(int h);

// ---- Hooks installed by the layers above ------------------------------------------------------

// The communication API installs the reader of a block's XMSGSIZE (0 when the block has none).
using MssgBlockSizeFn = int (*)(const CommControlBlock* cb);
void MssgSetBlockSizeHook(MssgBlockSizeFn fn);

// The definition layer installs the identification used by MssgGetOpen with MSSG_OPT_OCTAL.
struct MssgDefinitionHooks {
    // Identifies body[0..len) with SF code `sf` (W-bit removed) in the block's definitions, with
    // the open's options (MSSG_OPT_MATCH_MASK). Writes the name (NUL-terminated, namesz bytes at most)
    // and the table that holds the match (kept locked until release). Result: >= 0 matched (the
    // definition's SF code), negative no match or error.
    int (*identify)(CommControlBlock* cb, int options, const uint8_t* body, int len, int sf, char* name,
                    int namesz, MDTable** table);
    // Name of received item number `item` (0-based, document order) of that match; null or "" none.
    const char* (*itemName)(MDTable* table, int item);
    // Ends the match (releases the table's lock).
    void (*release)(MDTable* table);
};
void MssgSetDefinitionHooks(const MssgDefinitionHooks& hooks);
// Name of item `item` (0-based) in the definition match of a parser; null when there is none.
const char* MssgDefinitionItemName(const MssgObject* mo, int item);

// ---------------------------------------------------------------------------------------------
// Text forms (ZQSMssgText.cpp)
// ---------------------------------------------------------------------------------------------

// Format name of a style (0, 1, 2, 4) and format index 0..16; "" for anything else.
const char* MssgFormatName(int style, int index);

// Appends the head of an item to line (current length len, buffer size limit; kept NUL-terminated):
// format name, element count, item name (may be null or empty); 0o22 with MSSG_LIST_ALTNAMES and a
// charset code shows the alternative name and the code. Result: the new line length.
int MssgItemHead(char* line, int limit, int len, const char* name, uint32_t form, int options, int style,
                 int count);

// Appends the values of a data item (count elements, or count text bytes, at data in the machine's
// order). next == null: all values, "..." when the line runs out. next != null (continuation
// mode): at most 20 elements or 100 text characters from *next on, and *next advances. Style 2
// closes the item with ">" after its last element. Result: the new line length.
int MssgItemValues(char* line, int limit, int len, uint32_t form, int style, int count, const void* data,
                   int* next);

// Text of a parser result in the structure-error line: "Illegal format code appeared" (E_INVAL),
// "Length byte size = 0" (E_ILSEQ), "Item size exceed total message size" (E_2BIG; with trace =
// true "Data size exceed total message size"), "Data access buffer allocate error" (E_NOSPC),
// "Any message structure error" (others).
const char* MssgErrorText(int rc, bool trace = false);
// Writes "MESSAGE STRUCTURE ERROR (%d) [%s]  form=%03o #item=%d" (no indentation) for the parser's
// failing item. Result: the line length.
int MssgStructureError(const MssgObject* mo, int rc, bool trace, char* line, int linesz);

// ---------------------------------------------------------------------------------------------
// Text helpers shared with the definition layer
// ---------------------------------------------------------------------------------------------

// Writes src[0..len) with every byte outside 0x20..0x7E (for JIS-8 also 0xA0..0xDF printable) as a
// backslash and three octal digits; stops before a byte whose text does not fit out[0..outsz - 1).
// Always NUL-terminates (outsz > 0). Result: the text length; *consumed = source bytes written.
int MssgEscapeText(const uint8_t* src, int len, bool jis8, char* out, int outsz, int* consumed = nullptr);
// Replaces, in place, each backslash followed by three octal digits (first 0-3) by that byte.
// Result: the new length.
int MssgUnescapeText(uint8_t* text, int len);
// Converts text between character-set codes 2, 8 and 9 (others, and equal codes, are copied).
// An unconvertible byte becomes '?'. Writes at most outsz bytes, never half a character; the
// result is the length written, *cut tells whether the output was cut short.
int MssgConvertText(int fromCode, int toCode, const uint8_t* src, int len, uint8_t* out, int outsz,
                    bool* cut = nullptr);
