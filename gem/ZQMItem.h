// ZQMItem: SECS-II items as a small tree for the GEM model: one value of a variable, constant or
// message part (format, elements or children), its encoding into a body and decoding from one with the
// secs/ codec (ZQSMssg.h), the text of a value as a model file or a display line writes it, and the
// reading of such a text for a given format.
//
// Data model: GemItem is a plain value. Lists hold their children; text and binary items hold bytes;
// integer items (I1-I8, U1-U8, Boolean) hold 64-bit integers (U8 values above INT64_MAX keep their bit
// pattern); real items (F4, F8) hold doubles. `form` is the SECS-II format code (MSSG_*).
//
// Threads: pure functions on caller-owned values; no shared state.
//
// Errors: GemItemDecode returns false (and a reason) for a body the codec refuses, lists nested
// deeper than GEM_ITEM_DEPTH or more than GEM_ITEM_NODES items; GemItemEncode returns the body length
// or the codec's negative code (E_NOSPC when the buffer is too small).
//
// Validated input: bodies come from the wire; every count is the codec's, already checked against the
// body; the tree's depth and size are bounded so that a hostile body cannot exhaust the stack or memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr int GEM_ITEM_DEPTH = 16;      // nested lists a decoded body may hold
constexpr int GEM_ITEM_NODES = 100000;  // items a decoded body may hold
constexpr int GEM_BODY_MAX = 1 << 20;   // largest body the model builds

struct GemItem {
    int form = 0;                    // SECS-II format code (MSSG_L, MSSG_A, MSSG_U4, ...)
    std::vector<GemItem> list;       // children of a List
    std::string bytes;               // text (A, J, 0o22) or Binary bytes
    std::vector<std::int64_t> ints;  // integer and Boolean elements
    std::vector<double> reals;       // F4 and F8 elements

    bool IsList() const;
    bool IsText() const;
    bool IsInteger() const;  // I*, U*, Boolean, Binary (a Binary item also reads as integers)
    bool IsReal() const;
    // Element count (List: children; text: bytes).
    int Count() const;
    // The single number of a one-element numeric item (Binary: its one byte), false otherwise.
    bool Number(double& out) const;
    bool Integer(std::int64_t& out) const;
};

// Builders.
GemItem GemList(std::vector<GemItem> children = {});
GemItem GemText(std::string_view text);
GemItem GemBinary(int value);  // one-byte Binary (ACK codes)
GemItem GemBool(bool value);
GemItem GemInt(int form, std::int64_t value);
GemItem GemReal(int form, double value);
GemItem GemEmpty(int form);  // zero-length item of a format (an unknown id's value)

// Format from its name: L, B, BOOLEAN (or T), A, J, I1, I2, I4, I8, U1, U2, U4, U8, F4, F8 (upper
// or lower case). A text format may carry a length after its name ("A16": at most 16 characters,
// *length set; 0 otherwise). -1 when the name is none of these.
int GemFormOf(std::string_view name, int* length = nullptr);
// The short name of a format code ("U4"); "?" for an unknown code.
const char* GemFormName(int form);

// Reads a value text for a format: a number or blank-separated numbers (decimal, 0x hex), TRUE/FALSE
// for Boolean, any text for A/J. A List takes the element format after a slash in `form` when the
// caller built a list of that format (see GemModel), and an empty text gives an empty list. False with
// a reason when the text does not fit the format (not a number, outside the format's range).
bool GemItemFromText(int form, std::string_view text, GemItem& out, std::string& why);
// The value as a display line or model file writes it: numbers in decimal, text as it is (quoted when
// `quote`), lists as "[a, b]".
std::string GemItemText(const GemItem& item, bool quote = false);

// Encodes item into buf[0..size): the body length or a negative code.
int GemItemEncode(const GemItem& item, std::uint8_t* buf, int size);
// Encodes into a vector (grown as needed up to GEM_BODY_MAX): the length or a negative code.
int GemItemEncode(const GemItem& item, std::vector<std::uint8_t>& out);
// Decodes a whole body (exactly one item; an empty body gives an empty List with `empty` set). False
// with a reason for a body that is no well-formed item.
bool GemItemDecode(const std::uint8_t* body, int len, GemItem& out, std::string& why, bool* empty = nullptr);

// Two values equal as ids: integers by value whatever their format, texts by their bytes.
bool GemItemSameId(const GemItem& a, const GemItem& b);
