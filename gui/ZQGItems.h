// ZQGItems: the rules of the message tree and its dialogs that need no window: the labels of message
// and item nodes (format names, counts, values), reading an edited value (tokens, radix, clamping to
// the element width and to the counts), and the candidate list of the reply dialog.
//
// All functions are pure: they read the rows and tables given and return texts and values. Bytes of
// texts are the system's (UTF-8 or Shift-JIS, as the definition file has them).
//
// Validated input: a row's value may be shorter than its count says (the missing elements read as
// 0); tokens may hold anything (a token that is no number reads as 0); the value text is cut to
// GUI_VALUE_MAX characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZQSAppS.h"

constexpr int GUI_LABEL_MAX = 1024;  // bytes of a node label
constexpr int GUI_VALUE_MAX = 4000;  // characters of the edit dialog's value
constexpr int GUI_TREE_DEPTH = 18;   // deepest item level shown

// Format name of a format word: "L ", "B ", "T ", "A ", "J ", "M2"/"M8"/"M9"/"M " by the character
// set of a two-byte item, "I8" ... "U4"; two blanks for any other code.
const char* GuiFormatName(int form);
// The largest count as written: "%d", or "" for "any number".
std::string GuiMaxText(int maxc);
// Text length of a text row: the bytes of its value once a two-byte value is in the system's text
// and every octal escape other than \000 counts as the one byte it stands for; a row without a value:
// its element count.
int GuiTextLength(const ZQSSItem& row);
// The element values in the forms of the tree (B, BOOLEAN "0x%02x"; I1-I4 "%d"; I8 "%lld"; U1-U4
// "%u"; U8 "%llu"; F4 "%13.5e"; F8 "%23.15Le") joined by ","; text and file rows: the text.
std::string GuiValueText(const ZQSSItem& row);
// Node labels.
std::string GuiMessageLabel(const char* name, bool sendable);
std::string GuiItemLabel(const ZQSSItem& row);
// The allowed counts of the edit dialog: "(%d)" for a fixed text row, "" for other fixed rows,
// "(%d..%s)" or "(%d|%s)" (list alternatives) for a variable count.
std::string GuiAllowedCounts(const ZQSSItem& row);
// A row can be edited unless it is a list with a fixed count.
bool GuiRowEditable(const ZQSSItem& row);
bool GuiRowIsText(const ZQSSItem& row);
bool GuiRowIsList(const ZQSSItem& row);
bool GuiRowFixed(const ZQSSItem& row);
// A count within the row's smallest and largest count.
int GuiClampCount(const ZQSSItem& row, long long count);

// An edited value as the edit dialog reads it.
struct GuiEditedValue {
    int count = 0;
    std::vector<std::uint8_t> bytes;  // text bytes, or count elements in the machine's order
    std::string text;                 // the value edit's normalised text
};
// Reads the value text of a row: text rows take the text (its length is the count; file rows keep
// `count`), numeric rows split it at "," into tokens ("x", "X", "0x", "0X": hexadecimal, else
// decimal; signed or unsigned by the format, cut to the element width; F4/F8 floating point), the
// count being the number of tokens held within the row's counts (missing elements 0).
GuiEditedValue GuiReadValue(const ZQSSItem& row, std::string_view text, int count);

// Entries of the reply dialog for a received primary: the defined messages of the reply code that
// this side may send ("%-8s : %s"), "S%dF0" of the received stream, "S9F1" ... "S9F11", and "Reject"
// on HSMS. `selected` is the entry whose name (or text) is the suggested reply name, else -1.
struct GuiReplyList {
    std::vector<std::string> entries;
    std::vector<int> messages;  // per entry: the message index of a definition entry, else -1
    // Per entry: the text shown; an entry whose text repeats (definitions that share a name) gets the
    // definition's number from 1 and its sending side ("H" host, "E" equipment) after it.
    std::vector<std::string> shown;
    int selected = -1;
};
GuiReplyList GuiReplyCandidates(const ZQSSInfo& info, int replyCode, int receivedStream, bool anySide,
                                bool host, bool hsms, const char* suggested);
// The message of a name that a side (1 host, 2 equipment) sends: several definitions may share a name
// (one per side). The first of that name and side, else the first of that name; -1 none.
int GuiMessageIndex(const ZQSSInfo& info, const char* name, int side);
// The reply name of an entry: the text two characters after its colon, or the whole text; at most
// 31 characters.
std::string GuiReplyName(const std::string& entry);
