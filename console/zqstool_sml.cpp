// zqstool sml: message definition files (".sml" / ".csv") from the command line.
//
//   zqstool sml FILE [--sml|--csv] [--lint]         every message: name, SxFy, letters and its item
//                                                   tree (SML listing style, with bounds and values),
//                                                   then the table usage against its limits; --lint
//                                                   also lists each skipped line and each value the
//                                                   load takes other than written, with the reason
//   zqstool sml FILE [--sml|--csv] --build NAME [--lb N]
//                                                   the body NAME builds to, in hex and as a listing
//   zqstool sml FILE [--sml|--csv] --match [--host|--equip] [--nodir] [--lb N] SxFy[W] [HEX]
//                                                   the name the definitions give the received body
//                                                   (or why none does: exit 1) and the automatic reply
//                                                   they choose
//   zqstool sml FILE [--sml|--csv] --export [--names]
//                                                   every body as SML message text (zqstool_smltext.cpp)
//   zqstool sml import FILE.sml                     SML message text as definitions (zqstool_smltext.cpp)
//
// The syntax follows the extension unless --sml or --csv forces it. A load failure prints the file,
// the result code and its text. Exit codes: 0 done; 1 load, build or match failure, a file without
// messages, or findings with --lint; 2 usage error. Single-threaded; buffers are sized from the table's
// XMSGSIZE and the arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZQSCommErr.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQWSystem.h"
#include "zqstool.h"

// Loads a message definition file and then does one of several jobs: lists every message with its
// item tree and the table usage, builds one named message's body, identifies a received body and
// shows the automatic reply, or hands the table to the SML export; "import" is handed off before
// any loading. ZqsToolSml parses the arguments, loads the table with MDMssgLoadEx, which collects
// load notes only under --lint, and then runs the first that applies of Build, export, Match or
// List. Build and Match both end in PrintBody, which prints the hex and then either the named
// lines read from the table after a successful MDMssgFind, or the plain codec listing. Every
// successful MDMssgFind is closed with MDMssgFindEnd once its lines have been read. The listing
// helpers share one scheme: a stack of open lists, each closed with its own ">" line.
int ZqsToolSml(int argc, char** argv);

namespace {

// Printed to stdout for --help, and passed to ZqsToolUsage together with the reason on every usage
// error.
const char kUsage[] =
    "usage: zqstool sml FILE [--sml|--csv] [--lint]\n"
    "       zqstool sml FILE [--sml|--csv] --build NAME [--lb N]\n"
    "       zqstool sml FILE [--sml|--csv] --match [--host|--equip] [--nodir] [--lb N] SxFy[W] [HEX]\n"
    "       zqstool sml FILE [--sml|--csv] --export [--names]\n"
    "       zqstool sml import FILE.sml\n"
    "  FILE: message definition file; the extension .sml or .csv decides the syntax\n"
    "  --build: the body of message NAME (hex and listing); --lb: length bytes 0, 2 or 3\n"
    "  --match: this side is the equipment (default) or the host; the received message SxFy with\n"
    "           W for the W-bit and its body in hex (none: empty); --nodir: no direction check\n"
    "  --export: every message's body as SML text; --names: with the item names\n"
    "  import: an SML message file (common dialects) as message definitions on standard output\n";

int Usage(const char* why) {
    return ZqsToolUsage("sml", kUsage, why);
}

// "S<stream>F<function>[W]" (case ignored): true with the stream byte (W-bit included) and function.
bool ParseCode(const char* s, int* stream, int* function) {
    int st = 0, fn = 0;
    char w = 0;
    int n = 0;
    // %*[sS] skips the S letters, each %3d reads up to three digits, and %n records how many
    // characters were taken. For "s6f11W": st=6, fn=11, n=5, and s[5] is 'W'. %n does not add to
    // the count that sscanf returns, so 2 means both numbers were read.
    if (std::sscanf(s, "%*[sS]%3d%*[fF]%3d%n", &st, &fn, &n) != 2) return false;
    // w first holds the character after the function, then becomes the W-bit byte: 0x80 or 0.
    w = s[n];
    if (w == 'w' || w == 'W') {
        n++;
        w = 0x80;
    } else {
        w = 0;
    }
    // Anything left after the optional W rejects the code, so "S1F1x" fails. The stream is capped
    // at 127 because bit 7 carries the W-bit; "s6f11W" gives stream 0x86 and function 11.
    if (s[n] != '\0' || st < 0 || st > 127 || fn < 0 || fn > 255) return false;
    *stream = st | uint8_t(w);
    *function = fn;
    return true;
}

const char* ErrorText(int rc) {
    // E_NOENT gets its own text. Otherwise CommErrorText is used, and an empty string replaces a
    // null result so that callers can pass it straight to %s.
    if (rc == E_NOENT) return "Specified message definition file is abnormal";
    const char* t = CommErrorText(rc, true);
    return t ? t : "";
}

std::string Letters(int attr) {
    std::string s;
    // The letters come in the fixed order W H E D, separated by single spaces; an attr with W and
    // E set gives "W E".
    if (attr & MD_ATTR_W) s += "W ";
    if (attr & MD_ATTR_H) s += "H ";
    if (attr & MD_ATTR_E) s += "E ";
    if (attr & MD_ATTR_D) s += "D ";
    if (!s.empty()) s.pop_back();
    return s;
}

std::string Bound(int32_t v) {
    // MD_ANY means no upper bound and is shown as N, as in [0..N].
    return v == MD_ANY ? "N" : std::to_string(v);
}

// One definition item in the SML listing style with its bounds: <FORMAT[m..n]NAME values>.
std::string ItemLine(const MDTable& t, const MDMssgItem& it) {
    const MDItemDef& d = t.items[size_t(it.def)];
    uint32_t form = uint32_t(d.form);
    int idx = MssgFormatIndex(form);
    std::string line = "<";
    // The format name comes from listing style 2, and an unknown format index falls back to index
    // 1.
    line += MssgFormatName(2, idx < 0 ? 1 : idx);
    if (MssgFormCode(form) == MSSG_K && MssgFormCharset(form)) line += std::to_string(MssgFormCharset(form));
    if (MssgFormCode(form) == MSSG_L) {
        // A plain list item shows only its element count; it has no bounds and no name.
        if (it.def == MD_DEF_LIST) return line + "[" + std::to_string(it.count) + "]";
        // Alternative counts are joined with "|" and ranges with "..": minc 1 and maxc 3 give
        // [1|3] or [1..3].
        const char* sep = (d.flags & MD_IF_ALT) ? "|" : "..";
        // A list from 0 to any number of elements is shortened to [N].
        if (d.minc == 0 && d.maxc == MD_ANY) return line + "[N]" + d.name;
        return line + "[" + std::to_string(d.minc) + sep + Bound(d.maxc) + "]" + d.name;
    }
    // When both bounds are equal a single number is shown (minc=maxc=4 gives [4]); otherwise a
    // range, with N for MD_ANY.
    line += "[" +
            (d.minc == d.maxc ? std::to_string(d.minc) : std::to_string(d.minc) + ".." + Bound(d.maxc)) + "]";
    line += d.name;
    line += " ";
    std::vector<char> buf(size_t(it.vsz[0]) * 8 + 256);
    for (int s = 0; s < MD_NSETS; s++) {
        // Set 0 is always written, even when empty; later value sets appear only when they hold
        // bytes, each one after a space.
        if (s > 0 && it.vsz[s] <= 0) continue;
        const uint8_t* v = t.pool.data() + it.vref[s];
        int count = it.vsz[s];
        if (s > 0) line += " ";
        // For a file item the stored value is a file name; it is written quoted as @FILENAME=name
        // and is not decoded as values.
        if (d.flags & MD_IF_FILE) {
            line += "\"@FILENAME=" + std::string(reinterpret_cast<const char*>(v), size_t(count)) + "\"";
            continue;
        }
        // vsz counts bytes, so numeric formats divide by the element size: 8 bytes of a 4-byte
        // format give 2 values. Text keeps the byte count.
        if (!MssgIsText(form)) count = d.size > 0 ? count / d.size : count;
        // The buffer is sized again for each set, at 8 characters per byte plus 256.
        buf.assign(size_t(it.vsz[s]) * 8 + 256, '\0');
        int n = MssgItemValues(buf.data(), int(buf.size()), 0, form, 2, count, v, nullptr);
        std::string vals(buf.data(), size_t(n));
        if (!vals.empty() && vals.back() == '>') vals.pop_back();  // the item's own closing mark follows
        // Several numeric values are separated by commas and get wrapped in quotes, so the list
        // reads as a single value.
        if (!MssgIsText(form) && vals.find(',') != std::string::npos) vals = "\"" + vals + "\"";
        // An empty numeric set is written as "" so that the value slot is still visible.
        if (count == 0 && !MssgIsText(form)) vals = "\"\"";
        line += vals;
    }
    // This drops the space added after the name when no value text followed it.
    if (line.back() == ' ') line.pop_back();
    return line + ">";
}

void PrintTree(const MDTable& t, const MDMssgDef& m) {
    // Unlike PrintListing, this stack holds the number of elements each open list still expects,
    // not depths.
    std::vector<int> open;  // elements left per open list
    for (int k = m.first; k < m.first + m.nitem; k++) {
        const MDMssgItem& it = t.mitems[size_t(k)];
        // Lists that have received all their elements are closed before the next item is printed,
        // innermost first. Example: L[2] followed by two U1 items pushes 2, each U1 decrements it,
        // and the ">" is printed before the next item or at the end.
        while (!open.empty() && open.back() == 0) {
            open.pop_back();
            std::printf("  %*s>\n", int(2 * open.size()), "");
        }
        int depth = int(open.size());
        if (!open.empty()) open.back()--;
        std::printf("  %*s%s\n", 2 * depth, "", ItemLine(t, it).c_str());
        if (MssgFormCode(uint32_t(t.items[size_t(it.def)].form)) == MSSG_L) {
            if (it.count > 0) {
                open.push_back(it.count);
            } else {
                // A list with no elements is closed right away, one level deeper than the list
                // line itself.
                std::printf("  %*s>\n", 2 * depth + 2, "");
            }
        }
    }
    // Lists still open after the message's last item are closed here, innermost first, including
    // lists whose definition has fewer items than its count.
    while (!open.empty()) {
        open.pop_back();
        std::printf("  %*s>\n", int(2 * open.size()), "");
    }
}

void PrintHex(const uint8_t* p, int n) {
    // 16 bytes per row, each row prefixed with the six-digit hex offset of its first byte.
    for (int i = 0; i < n; i += 16) {
        std::printf("  %06x:", i);
        for (int k = i; k < n && k < i + 16; k++) std::printf(" %02x", p[k]);
        std::printf("\n");
    }
}

void PrintListing(const uint8_t* body, int len) {
    MssgObject mo;
    int rc = MssgGetOpen(&mo, 0, body, len, nullptr);
    // Each byte of the body takes at most six characters in a listing line, so one item always
    // fits in this buffer.
    std::vector<char> line(size_t(len) * 6 + 4096);
    std::vector<int> open;
    while (rc >= 0) {
        int depth = MssgGetList(&mo, MssgStyleOption(2) | MSSG_LIST_OCTAL, nullptr, nullptr, line.data(),
                                int(line.size()));
        if (depth < 0) {
            // E_NODATA is the normal end of the body; any other negative value ends the listing
            // with a structure-error line.
            if (depth != E_NODATA)
                std::printf("  MESSAGE STRUCTURE ERROR (%d) [%s]\n", depth, MssgErrorText(depth));
            break;
        }
        // The stack holds the depth of each open list. An item at depth d closes every open list
        // at depth d or deeper, since it must belong to a shallower list.
        while (!open.empty() && open.back() >= depth) {
            std::printf("  %*s>\n", 2 * open.back(), "");
            open.pop_back();
        }
        std::printf("  %s\n", line.data());
        // The form and element count of the item just listed are read from mo.
        if (MssgFormCode(mo.lform) == MSSG_L) {
            if (mo.lnop > 0) {
                open.push_back(depth);
            } else {
                std::printf("  %*s>\n", 2 * depth + 2, "");
            }
        }
    }
    while (!open.empty()) {
        std::printf("  %*s>\n", 2 * open.back(), "");
        open.pop_back();
    }
    MssgGetClose(&mo);
}

// The received items of the identified message, with their names, lists closed by ">" lines.
void PrintRecvLines(MDTable& t, int len) {
    std::vector<char> line(size_t(len) * 6 + 4096);
    std::vector<int> open;
    int depth, form = 0, count = 0;
    // The lines come from the message the table identified last, so this must run after a
    // successful MDMssgFind and before MDMssgFindEnd.
    while ((depth = MDGetRecvLine(&t, MssgStyleOption(2) | MD_OPT_FLEX, &form, &count, line.data(),
                                  int(line.size()))) >= 0) {
        while (!open.empty() && open.back() >= depth) {
            std::printf("  %*s>\n", 2 * open.back(), "");
            open.pop_back();
        }
        std::printf("  %s\n", line.data());
        if (MssgFormCode(uint32_t(form)) == MSSG_L) {
            if (count > 0) {
                open.push_back(depth);
            } else {
                std::printf("  %*s>\n", 2 * depth + 2, "");
            }
        }
    }
    while (!open.empty()) {
        std::printf("  %*s>\n", 2 * open.back(), "");
        open.pop_back();
    }
}

// The listing of a body this side sends, with the item names of its definition when the definitions
// identify it; else the plain listing.
void PrintBody(MDTable& t, const char* what, const char* name, int sf, const uint8_t* body, int len) {
    std::printf("%s: %s S%dF%d, %d bytes\n", what, name, MssgSFStream(sf), MssgSFFunction(sf), len);
    // An empty body prints only the header line.
    if (len <= 0) return;
    PrintHex(body, len);
    char found[MD_NAMESZ];
    // The body is identified as one this side sends, with the code's W-bit removed. If that fails,
    // the plain listing without item names is printed instead.
    if (MDMssgFind(&t, MD_DIR_SENT, body, len, MssgSFNoWait(sf), found, sizeof found) < 0) {
        PrintListing(body, len);
        return;
    }
    PrintRecvLines(t, len);
    MDMssgFindEnd(&t, 0);
}

int List(const MDTable& t, const char* file, bool csv) {
    // The CSV/SML label here reflects the caller's csv flag, which the extension sets when no
    // syntax option was given.
    std::printf("%s (%s): %d messages\n", file, csv ? "CSV" : "SML", t.nmssg);
    for (int i = 0; i < t.nmssg; i++) {
        const MDMssgDef& m = t.mssgs[size_t(i)];
        char code[16];
        std::snprintf(code, sizeof code, "S%dF%d", m.sf >> 8, MssgSFFunction(m.sf));
        std::printf("%-24s %-9s %s\n", m.name, code, Letters(m.attr).c_str());
        PrintTree(t, m);
    }
    // Each pair is used/maximum for one table of the loaded definitions.
    std::printf(
        "table usage: item definitions %d/%d, messages %d/%d, message items %d/%d, value pool %d/%d bytes\n",
        t.litem, t.mxitem, t.nmssg, t.mxmssg, t.lmitem, t.mxmitem, t.lpool, t.mxpool);
    return 0;
}

int Build(MDTable& t, const char* name, int lb) {
    // The body is built in a buffer of the table's maximum message size; a positive rc from
    // MDMssgBuild is the body length.
    std::vector<uint8_t> buf(size_t(t.xmsgsize));
    int rc = MDMssgSelect(&t, 0, buf.data(), int(buf.size()), name);
    if (rc >= 0) rc = MDMssgBuild(&t, MssgLengthBytesOption(lb), buf.data());
    if (rc < 0) {
        // In this context E_NOENT means no message with that name exists, not the file text that
        // ErrorText gives for E_NOENT.
        const char* text = rc == E_NOENT ? "The corresponding message does not exist" : ErrorText(rc);
        std::fprintf(stderr, "zqstool sml: %s: build error %d: %s\n", name, rc, text);
        return 1;
    }
    // The copy keeps the name and code fixed even if the MDMssgFind inside PrintBody changes
    // t.wdef.
    MDMssgDef def = t.wdef;
    PrintBody(t, "message", def.name, def.sf, buf.data(), rc);
    return 0;
}

int Match(MDTable& t, int options, int stream, int function, const std::vector<uint8_t>& body) {
    // The lookup code is built without the W-bit; the W shown on success comes from the bit in
    // MDMssgFind's result.
    int sf = (stream & 0x7F) << 8 | function;
    char name[MD_NAMESZ];
    // Without --nodir only definitions that this side receives are considered.
    int rc = MDMssgFind(&t, (options & MD_OPT_NODIR) ? 0 : MD_DIR_RECV, body.data(), int(body.size()), sf,
                        name, sizeof name);
    if (rc >= 0) {
        std::printf("received: %s S%dF%d%s\n", name, stream & 0x7F, function,
                    (rc & MSSG_SF_WBIT) ? " W" : "");
        PrintRecvLines(t, int(body.size()));
        MDMssgFindEnd(&t, 0);
    } else {
        std::printf("received: not identified (%d) S%dF%d\n", rc, stream & 0x7F, function);
        std::printf("why: %s\n", MDMssgExplain(&t, (options & MD_OPT_NODIR) ? 0 : MD_DIR_RECV, body.data(),
                                               int(body.size()), sf)
                                     .c_str());
    }
    // An unidentified body still makes exit code 1, but the automatic reply is attempted anyway.
    const int result = rc >= 0 ? 0 : 1;
    MessageHeader hd;
    hd.devid = 1;
    hd.stream = uint8_t(stream);
    hd.function = uint8_t(function);
    // The reply is built in the same buffer that holds the received body, so the buffer takes the
    // larger of the maximum message size and the body size.
    std::vector<uint8_t> buf(std::max<size_t>(size_t(t.xmsgsize), body.size()));
    std::copy(body.begin(), body.end(), buf.begin());
    char rname[MD_NAMESZ], sname[MD_NAMESZ];
    int ssf = 0;
    rc = MDMssgAutoRes(&t, options, &hd, buf.data(), int(body.size()), int(buf.size()), rname, sizeof rname,
                       sname, sizeof sname, &ssf);
    // No W-bit or an even function means no reply is due; the exit code then reflects only the
    // identification.
    if (rc == MD_E_NOWBIT || rc == MD_E_EVENFUNC) {
        std::printf("reply: none (%s)\n", rc == MD_E_NOWBIT ? "no W-bit" : "even function");
        return result;
    }
    if (rc < 0) {
        // A failure to build the reply returns 1 even when the received body was identified.
        std::printf("reply: creation error (%d) %s\n", rc, ErrorText(rc));
        return 1;
    }
    PrintBody(t, "reply", sname, ssf, buf.data(), rc);
    return result;
}

}  // namespace

int ZqsToolSml(int argc, char** argv) {
    const char* file = nullptr;
    const char* build = nullptr;
    bool match = false, lint = false, csv = false, forced = false, host = false, nodir = false;
    bool exportSml = false, names = false;
    int lb = 0;
    // "import" must come right after the command name, and it takes its own arguments.
    if (argc > 1 && std::strcmp(argv[1], "import") == 0) return ZqsToolSmlImport(argc - 1, argv + 1);
    std::vector<const char*> rest;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--csv" || a == "--sml") {
            // When both --csv and --sml are given, the last one wins; --host and --equip work the
            // same way.
            csv = a == "--csv";
            forced = true;
        } else if (a == "--lint") {
            lint = true;
        } else if (a == "--build") {
            if (++i >= argc) return Usage("--build needs a message name");
            build = argv[i];
        } else if (a == "--match") {
            match = true;
        } else if (a == "--host" || a == "--equip") {
            host = a == "--host";
        } else if (a == "--export" || a == "--names") {
            (a == "--export" ? exportSml : names) = true;
        } else if (a == "--nodir") {
            nodir = true;
        } else if (a == "--lb") {
            if (++i >= argc) return Usage("--lb needs 0, 2 or 3");
            // atoi returns 0 for text that is not a number, which is accepted as automatic length
            // bytes.
            lb = std::atoi(argv[i]);
            if (lb != 0 && lb != 2 && lb != 3) return Usage("--lb needs 0, 2 or 3");
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else if (!file) {
            file = argv[i];
        } else {
            // Positional arguments after the file are kept for --match: the code first, then the
            // optional hex body.
            rest.push_back(argv[i]);
        }
    }
    if (!file) return Usage("no definition file");
    if (build && match) return Usage("--build and --match exclude each other");
    if (!match && !rest.empty()) return Usage("unexpected arguments");
    int stream = 0, function = 0;
    std::vector<uint8_t> body;
    if (match) {
        if (rest.empty() || rest.size() > 2)
            return Usage("--match needs SxFy[W] and an optional body in hex");
        if (!ParseCode(rest[0], &stream, &function)) return Usage("the message code is not SxFy or SxFyW");
        std::string why;
        if (rest.size() == 2 && !ZqsToolParseHex(rest[1], body, &why))
            return Usage(("the body is not hexadecimal: " + why).c_str());
    }

    MDLoadConfig cfg;
    cfg.secsmode = host ? 0x01 : 0x11;
    MDTable t;
    std::vector<MDLoadNote> notes;
    // Without --sml or --csv no syntax option is passed, and the load makes its own choice.
    int options = forced ? ((csv ? MD_OPT_CSV : 0) | MD_OPT_SYNTAX_FIXED) : 0;
    int rc = MDMssgLoadEx(&t, options, &cfg, file, lint ? &notes : nullptr);
    if (rc < 0) {
        std::fprintf(stderr, "zqstool sml: %s: load error %d: %s\n", file, rc, ErrorText(rc));
        if (rc == E_NOENT) std::fprintf(stderr, "zqstool sml: %s: %s\n", file, SysFileProblem(file).c_str());
        return 1;
    }
    if (!forced) {
        std::string f = file;
        size_t dot = f.rfind('.');
        // Only ".csv" and ".CSV" count as CSV, so ".Csv" is labelled SML in the output.
        csv = dot != std::string::npos && (f.substr(dot) == ".csv" || f.substr(dot) == ".CSV");
    }
    if (build) return Build(t, build, lb);
    if (exportSml) return ZqsToolSmlExport(t, names);
    if (match) {
        int opts = MssgLengthBytesOption(lb) | (nodir ? MD_OPT_NODIR : 0);
        return Match(t, opts, stream, function, body);
    }
    List(t, file, csv);
    // notes is filled only under --lint, so without it nothing is printed here.
    for (const MDLoadNote& n : notes) {
        if (n.skipped)
            std::printf("%s:%d: skipped: %s: %s\n", file, n.line, n.reason.c_str(), n.text.c_str());
        else
            std::printf("%s:%d: %s\n", file, n.line, n.reason.c_str());
    }
    // This check runs after the listing and notes have been printed, so even a file without
    // messages gets its usage line first.
    if (t.nmssg == 0) {
        std::fprintf(stderr, "zqstool sml: %s: no message definitions in this file (is it a %s file?)\n",
                     file, csv ? "CSV definition" : "SML definition");
        return 1;
    }
    return lint && !notes.empty() ? 1 : 0;
}
