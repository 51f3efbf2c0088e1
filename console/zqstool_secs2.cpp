// zqstool secs2: SECS-II bodies from the command line.
//
//   zqstool secs2 decode [--style N] [--hex-column] [HEX]   listing lines of a body (hex from the
//                                                          argument or stdin; blanks ignored)
//   zqstool secs2 encode [--style N] [--lb N]               item lines in style N from stdin (one
//                                                          item per line) -> the body in hex
//
// The listing escapes unprintable text bytes as \ooo and shows 0o22 character-set codes, and
// encode reads both back, so a decode listing encodes to the same body. In styles 2 and 4 decode
// closes each list with a ">" line, which encode skips.
// decode also checks what the codec lets pass: a list announcing more elements than follow
// ("STRUCTURE:" lines with the byte offset). A body of several items one after the other is listed
// item by item.
// "--help" prints the usage text. Exit codes: 0 done; 1 malformed body (the listing up to the fault, then the
// structure-error line) or an item line that cannot be encoded; 2 usage or hex errors. Single-threaded; input
// sizes are bounded only by memory, every buffer is sized from the input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ZQSMssg.h"
#include "zqstool.h"

namespace {

const char kUsage[] =
    "usage: zqstool secs2 decode [--style N] [--hex-column] [HEX]\n"
    "       zqstool secs2 encode [--style N] [--lb N]\n"
    "  N of --style: 0 display, 1 compact, 2 SML, 4 table; N of --lb: 0 (automatic), 1, 2, 3\n";

int Usage(const char* why) {
    return ZqsToolUsage("secs2", kUsage, why);
}

std::string ReadAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CloseLists(std::vector<int>& open, int depth) {
    while (!open.empty() && open.back() >= depth) {
        std::printf("%*s>\n", 2 * open.back(), "");
        open.pop_back();
    }
}

// What the flat codec lets pass: a list that announces more elements than the body holds, and bytes
// after the end of the body's item. Each finding as one line with its byte offset; false when any.
bool CheckStructure(const std::vector<uint8_t>& body) {
    struct Open {
        size_t offset;
        uint32_t count, left;
    };
    constexpr unsigned kLengthBytesMask = 0x03;
    constexpr unsigned kFormatShift = 2;
    std::vector<Open> open;
    size_t p = 0;
    bool ok = true;
    // A body may hold several items one after the other; bytes after the last whole item that do not
    // form one are the codec's to report.
    while (p < body.size()) {
        const size_t at = p;
        const unsigned head = body[p];
        const unsigned nlb = head & kLengthBytesMask;
        if (nlb == 0 || p + 1 + nlb > body.size()) break;  // the codec reports these
        uint32_t len = 0;
        for (unsigned i = 0; i < nlb; ++i) len = len << 8 | body[p + 1 + i];
        p += 1 + nlb;
        const bool list = int(head >> kFormatShift) == MSSG_L;
        if (!list) p += len;
        if (!open.empty()) --open.back().left;
        if (list && len > 0) open.push_back({at, len, len});
        while (!open.empty() && open.back().left == 0) open.pop_back();
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        std::printf("STRUCTURE: the list at offset %zu announces %u element%s, but the body ends after %u\n",
                    it->offset, it->count, it->count == 1 ? "" : "s", it->count - it->left);
        ok = false;
    }
    return ok;
}

int Decode(int style, bool hex, const std::string& text) {
    std::vector<uint8_t> body;
    std::string why;
    if (!ZqsToolParseHex(text, body, &why)) return Usage(("the body is not hexadecimal: " + why).c_str());
    if (body.size() > size_t(0x7FFFFFFF) / 8) return Usage("the body is too long");
    const int options =
        MssgStyleOption(style) | MSSG_LIST_ALTNAMES | MSSG_LIST_OCTAL | (hex ? MSSG_LIST_HEX : 0);
    // One whole item per line: every byte of an item takes at most six characters.
    std::vector<char> line(body.size() * 6 + 4096);
    MssgObject mo;
    int rc = MssgGetOpen(&mo, 0, body.data(), int(body.size()), nullptr);
    const bool closes = style == 2 || style == 4;
    std::vector<int> open;
    int itemAt = 0;  // where the item being listed starts
    while (rc >= 0) {
        uint32_t form = 0;
        int count = 0;
        itemAt = mo.mpp;
        rc = MssgGetList(&mo, options, &form, &count, line.data(), int(line.size()));
        if (rc < 0) break;
        if (closes) CloseLists(open, rc);
        std::printf("%s\n", line.data());
        if (closes && MssgFormCode(form) == MSSG_L) {
            if (count > 0) {
                open.push_back(rc);
            } else {
                std::printf("%*s>\n", 2 * rc, "");
            }
        }
    }
    int result = 0;
    if (rc == E_NODATA) {
        if (closes) CloseLists(open, 0);
        if (!CheckStructure(body)) result = 1;
    } else {
        char err[160];
        MssgStructureError(&mo, rc, false, err, sizeof err);
        std::printf("%s\n", err);
        std::printf("STRUCTURE: the item at byte offset %d of the %zu-byte body\n", itemAt, body.size());
        result = 1;
    }
    MssgGetClose(&mo);
    std::fflush(stdout);
    return result;
}

int Encode(int style, int lb) {
    std::string input = ReadAll(std::cin);
    if (input.size() > size_t(0x7FFFFFFF) / 16) return Usage("the input is too long");
    // A line never encodes to more than eight bytes per character (one-digit U8/F8 fields).
    std::vector<uint8_t> body(input.size() * 8 + 1024);
    MssgObject mo;
    MssgPutOpen(&mo, 0, body.data(), int(body.size()), nullptr);
    const int options = MssgStyleOption(style) | MssgLengthBytesOption(lb) | MSSG_OPT_OCTAL;
    size_t pos = 0;
    int lineno = 0;
    while (pos < input.size()) {
        size_t nl = input.find('\n', pos);
        if (nl == std::string::npos) nl = input.size();
        std::string item = input.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineno;
        while (!item.empty() && (item.back() == '\r' || item.back() == ' ' || item.back() == '\t'))
            item.pop_back();
        if (item.find_first_not_of(" \t") == std::string::npos) continue;
        int rc = MssgPutText(&mo, options, item.c_str());
        if (rc < 0) {
            std::fprintf(stderr, "zqstool secs2 encode: line %d: error %d: %s\n", lineno, rc, item.c_str());
            return 1;
        }
    }
    int n = MssgPutClose(&mo);
    for (int i = 0; i < n; ++i) std::printf(i ? " %02x" : "%02x", body[size_t(i)]);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

bool Number(const char* s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < 0 || v > 7) return false;
    out = int(v);
    return true;
}

}  // namespace

int ZqsToolSecs2(int argc, char** argv) {
    for (int k = 0; k < argc; ++k) {
        if (std::strcmp(argv[k], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // The action follows the command name ("secs2", or the program and "secs2").
    int i = 0;
    while (i < argc && i < 2 && std::strcmp(argv[i], "decode") != 0 && std::strcmp(argv[i], "encode") != 0)
        ++i;
    if (i >= argc) return Usage(nullptr);
    const std::string verb = argv[i++];
    if (verb != "decode" && verb != "encode") return Usage("unknown action");
    int style = 0, lb = 0;
    bool hex = false;
    std::string text;
    bool haveText = false;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--style") == 0 && i + 1 < argc) {
            if (!Number(argv[++i], style) || (style != 0 && style != 1 && style != 2 && style != 4))
                return Usage("--style takes 0, 1, 2 or 4");
        } else if (std::strcmp(a, "--lb") == 0 && i + 1 < argc && verb == "encode") {
            if (!Number(argv[++i], lb) || lb > 3) return Usage("--lb takes 0 to 3");
        } else if (std::strcmp(a, "--hex-column") == 0 && verb == "decode") {
            hex = true;
        } else if (verb == "decode" && a[0] != '-') {
            text += a;
            text += ' ';
            haveText = true;
        } else {
            return Usage("unknown argument");
        }
    }
    if (verb == "encode") return Encode(style, lb);
    if (!haveText) text = ReadAll(std::cin);
    return Decode(style, hex, text);
}
