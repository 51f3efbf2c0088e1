// ZQSSml: SML message text, the readable form that SECS libraries and tools print: a header
// ("S1F3 W"), a body of nested items ("<L [2] <U4 1> <A "PELKARA">>") and an optional "." end.
//
// Data model: an SmlMessage is one message as text gives it: an optional name, stream, function,
// W-bit and an optional body; its body is an SmlItem tree (format code, optional item name, values
// parsed into numbers or text bytes). SmlRead turns text into messages, SmlWrite writes the common
// dialect, SmlToBody/SmlFromBody convert an item tree to and from SECS-II bytes through the codec,
// and SmlToDefinition writes one message as a definition of our definition file.
//
// Dialects read: double- or single-quoted text (pieces and character codes such as 0x0D may follow
// each other); "W" after the header (also "[W]" or glued: "S1F3W"); "/* */" and "//" comments; ">."
// and "." endings, or none (the next header ends a message); a name before the header ("Name:
// 'S1F1' W", "Name: S1F1 W"); type spellings in any case (L/LIST, B/BINARY, BOOLEAN/BOOL,
// A/ASCII, J/JIS8, I1..I8, U1..U8, F4, F8, also INT1.. UINT1.. FLOAT4..); counts in brackets
// ("[2]", "[0..4]"), after the type ("L 2") or none; an item name before the values ("<U4 SVID 1>",
// "<L[2] STATUS").
//
// Threads: plain functions on the caller's data; no state of their own.
//
// Errors and validated input: nothing from the text is trusted. Every number is range-checked for its
// format, nesting is limited to SML_MAX_DEPTH, a message to SML_MAX_ITEMS items; what cannot be taken
// is reported as an SmlProblem (line and text) and left out: an unknown item type skips that item with
// its elements, a value that does not fit skips that value, a header that is not S<1..127>F<0..255>
// skips up to the next header. SmlFromBody returns the codec's error for a malformed body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr int SML_MAX_DEPTH = 64;         // nested lists followed
constexpr int SML_MAX_ITEMS = 1 << 20;    // items of one message
constexpr std::size_t SML_NAME_MAX = 31;  // definition names (message and item)

struct SmlItem {
    int code = 0;                     // format code (MSSG_L, MSSG_A, ...)
    int charset = 0;                  // 0o22 items: character-set code
    std::string name;                 // item name as the text gives it ("" : none)
    std::vector<SmlItem> items;       // List elements
    std::string text;                 // A, J, 0o22: the bytes
    std::vector<std::uint64_t> ints;  // B, Boolean, I*, U*: elements (signed ones two's complement)
    std::vector<double> reals;        // F4, F8
    int line = 0;                     // line of its "<" in the text read
};

struct SmlMessage {
    std::string name;  // name before the header ("" : none)
    int stream = 0;    // 0..127
    int function = 0;  // 0..255
    bool wbit = false;
    bool hasBody = false;
    SmlItem body;
    int line = 0;  // line of the header
};

struct SmlProblem {
    int line = 0;
    std::string text;
};

// Reads every message of the text. Returns the number of messages read; problems are appended.
int SmlRead(std::string_view text, std::vector<SmlMessage>& messages, std::vector<SmlProblem>& problems);

// Options of the writers.
constexpr int SML_W_NAMES = 0x01;  // item names before the values ("<U4 SVID 1>")
constexpr int SML_W_NOEND = 0x02;  // no "." line after the message
// Writes one message in the common dialect: the header line, the body with two blanks per level, a
// ">" line closing each non-empty list, and a "." line. Lines end with "\n".
std::string SmlWrite(const SmlMessage& message, int options = 0);
// Writes one item tree the same way, each line prefixed by `indent` blanks.
void SmlWriteItem(const SmlItem& item, int options, int indent, std::string& out);

// The listing of a body as SML lines (common dialect, two blanks per level, no line ends; none for an
// empty body): the SML listing style of the trace and the display. 0 or SmlFromBody's error.
int SmlListing(const std::uint8_t* body, std::size_t length, std::vector<std::string>& lines);

// The SECS-II bytes of an item tree. 0; the codec's error (E_2BIG, E_NOSPC ...) when it cannot be
// built; E_INVAL for an unknown format code.
int SmlToBody(const SmlItem& item, std::vector<std::uint8_t>& body);
// The item tree of a body (empty body: false in *any). 0; the codec's error for a malformed body;
// E_PROTO lists nested deeper than SML_MAX_DEPTH; E_2BIG bytes left after the first item.
int SmlFromBody(const std::uint8_t* body, std::size_t length, SmlItem& item, bool* any);

// One message as a message definition of our definition file (".sml" syntax): header with the
// message's name ("S1F1" or "S1F1:NAME"), "W" when the W-bit is set, no direction letters (either
// side); every item with its exact element count and its values as value set 1, named by the text
// or else by position (ITEM1, ITEM1_2, ...). What the definition syntax cannot hold is appended to
// problems with the message's line (control characters in text are written as blanks).
std::string SmlToDefinition(const SmlMessage& message, std::vector<SmlProblem>& problems);
