// zqstool replay: a recorded conversation (a pcap capture of HSMS) turned into a scenario that plays
// one side of it against a live peer.
//
//   zqstool replay FILE.pcap --play equipment|host [--defs FILE] [--speed X] [--strict]
//                  [--host-end ADDR:PORT] [--wait MS] [--bodies PREFIX]  >replay.ssl
//
// The scenario (program REPLAY) reserves every message, then goes through the data messages of the
// capture in order: a message the played side sent is sent with its recorded body (SEND SxFy
// @HEX=...; a reply answers the message taken last, so it carries the system bytes of the primary just
// received), after the recorded pause since the previous message divided by --speed; a message of the
// other side is waited for (the recorded pause divided by --speed, plus --wait milliseconds, 5000 by
// default) and checked by its S/F code, and with --strict by its body. A time-out, another message or
// another body ends the program with EXIT 3, 4 or 5 and a line that says which message and what
// differed; a send that fails ends it with EXIT 2. Run it headless: pelkara-console ... +s replay.ssl
// +r REPLAY; its exit value is the verdict (0 as recorded, 1 the program ended with a nonzero EXIT).
//
// Which end is the host: the end that sent the first Select.req (the active side), unless
// --host-end names it. Bodies longer than kInlineMax bytes are written to files PREFIX0001.bin ...
// (default "replay-") in the current folder and sent with @BODY=: keep them beside the scenario.
// --defs adds each message's definition name to its comment line.
//
// Exit codes: 0 written; 1 the capture cannot be read, has no data message, or no host end could be
// found; 2 usage error. Single-threaded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZQSCaptureRead.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "zqstool.h"

namespace {

const char kUsage[] =
    "usage: zqstool replay FILE.pcap --play equipment|host [--defs FILE] [--speed X] [--strict]\n"
    "                      [--host-end ADDR:PORT] [--wait MS] [--bodies PREFIX]  >replay.ssl\n"
    "  writes a scenario (program REPLAY) that plays one side of the recorded conversation\n"
    "  --speed: recorded pauses are divided by X (default 1; 0: no pauses)\n"
    "  --strict: the other side's messages must also have the recorded bodies\n"
    "  --host-end: the host's end in the capture (default: the end that sent Select.req)\n"
    "  --wait: milliseconds added to each recorded pause while waiting (default 5000)\n"
    "  --bodies: file name prefix of bodies too long for a scenario line (default replay-)\n";

constexpr std::size_t kInlineMax = 1500;  // body bytes written inline: 2 hex digits each on a 4095-byte line
constexpr int kFirstWaitMs = 60000;       // the first message of the peer: its side may start later
constexpr int kSelectTries = 50;          // our first message: tried every kSelectPauseMs until selected
constexpr int kSelectPauseMs = 200;

int Usage(const char* why) {
    return ZqsToolUsage("replay", kUsage, why);
}

std::string Hex(const std::vector<std::uint8_t>& b) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (std::uint8_t c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
    }
    return s;
}

std::string Code(const MessageHeader& h) {
    return "S" + std::to_string(h.stream & 0x7F) + "F" + std::to_string(h.function);
}

}  // namespace

int ZqsToolReplay(int argc, char** argv) {
    const char* file = nullptr;
    const char* defs = nullptr;
    std::string play, hostEnd, prefix = "replay-";
    double speed = 1;
    bool strict = false;
    int slack = 5000;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--play" && hasValue) {
            play = argv[++i];
            if (play != "equipment" && play != "host") return Usage("--play is equipment or host");
        } else if (a == "--defs" && hasValue) {
            defs = argv[++i];
        } else if (a == "--speed" && hasValue) {
            char* end = nullptr;
            speed = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(speed >= 0)) return Usage("--speed needs a number >= 0");
        } else if (a == "--strict") {
            strict = true;
        } else if (a == "--host-end" && hasValue) {
            hostEnd = argv[++i];
        } else if (a == "--wait" && hasValue) {
            slack = std::atoi(argv[++i]);
            if (slack < 0) return Usage("--wait needs milliseconds >= 0");
        } else if (a == "--bodies" && hasValue) {
            prefix = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("unknown option or missing value: " + a).c_str());
        } else if (!file) {
            file = argv[i];
        } else {
            return Usage("one capture file only");
        }
    }
    if (!file) return Usage("no capture file");
    if (play.empty()) return Usage("--play equipment or --play host is needed");

    std::vector<CapturedMessage> msgs;
    CaptureReadStats stats;
    std::string error;
    if (CaptureRead(file, msgs, stats, error) < 0) {
        std::fprintf(stderr, "zqstool replay: %s: %s\n", file, error.c_str());
        return 1;
    }
    if (hostEnd.empty())
        for (const CapturedMessage& m : msgs)
            if (CaptureIsSelectRequest(m)) {
                hostEnd = m.from;
                break;
            }
    if (hostEnd.empty()) {
        std::fprintf(
            stderr,
            "zqstool replay: %s: no Select.req tells which end is the host: give --host-end ADDR:PORT\n",
            file);
        return 1;
    }
    MDTable t;
    bool named = false;
    if (defs) {
        MDLoadConfig cfg;
        if (MDMssgLoad(&t, 0, &cfg, defs) < 0) {
            std::fprintf(stderr, "zqstool replay: %s: the definitions do not load\n", defs);
            return 1;
        }
        named = true;
    }
    const bool playHost = play == "host";
    const std::string other = playHost ? "equipment" : "host";
    std::string out = "// Replay of " + std::string(file) + ": this program plays the " + play +
                      " side (written by zqstool replay).\n// Run: pelkara-console " +
                      (playHost ? "+h -c" : "+e") +
                      " -i FILE.ini +s THIS.ssl +r REPLAY\nPROG REPLAY\n    RESV S0F0\n";
    double last = -1;
    int n = 0, bodies = 0;
    bool sentAny = false, waitedAny = false;
    for (const CapturedMessage& m : msgs) {
        if (m.secs1 || !CaptureIsData(m)) continue;
        ++n;
        const double at = double(m.sec) + m.usec / 1e6;
        const int gap = last < 0 || speed == 0 ? 0 : int((at - last) * 1000 / speed);
        last = at;
        const bool mine = (m.from == hostEnd) == playHost;
        const std::string code = Code(m.header);
        const bool wbit = (m.header.stream & MSSG_WBIT) != 0;
        std::string name;
        if (named) {
            char found[MD_NAMESZ] = {};
            if (MDMssgFind(&t, 0, m.body.data(), int(m.body.size()),
                           MssgSF(m.header.stream & 0x7F, m.header.function), found, sizeof found) >= 0) {
                name = std::string("  ") + found;
                MDMssgFindEnd(&t, 0);
            }
        }
        char head[160];
        std::snprintf(head, sizeof head, "    // %d: %s%s from the %s, %zu bytes%s\n", n, code.c_str(),
                      wbit ? " W" : "", mine ? play.c_str() : other.c_str(), m.body.size(), name.c_str());
        out += head;
        std::string body;
        if (m.body.size() <= kInlineMax) {
            body = "@HEX=" + Hex(m.body);
        } else {
            char path[512];
            std::snprintf(path, sizeof path, "%s%04d.bin", prefix.c_str(), ++bodies);
            FILE* f = std::fopen(path, "wb");
            if (!f || std::fwrite(m.body.data(), 1, m.body.size(), f) != m.body.size()) {
                if (f) std::fclose(f);
                std::fprintf(stderr, "zqstool replay: %s cannot be written\n", path);
                return 1;
            }
            std::fclose(f);
            body = std::string("@BODY=") + path;
        }
        const std::string where = "message " + std::to_string(n) + " (" + code + ")";
        if (mine) {
            if (((m.header.function & 1) != 0) != wbit)
                out +=
                    "    // the recording's W-bit differs: SEND sets it on primaries (odd functions) only\n";
            if (!sentAny && !waitedAny) {
                // The link may still be coming up: the first message is tried until it goes.
                out += "    SET %1 = 0\n    WHILE %1 < " + std::to_string(kSelectTries) +
                       " DO\n        SEND " + code + " " + body +
                       "\n        IF !ER == 0 THEN BREAK\n        SLEEP " + std::to_string(kSelectPauseMs) +
                       "\n        SET %1 = %1 + 1\n    ENDWHILE\n";
            } else {
                if (gap > 0) out += "    SLEEP " + std::to_string(gap) + "\n";
                out += "    SEND " + code + " " + body + "\n";
            }
            out += "    IF !ER != 0 THEN\n        PRINT \"replay: " + where +
                   " could not be sent\"\n        EXIT 2\n"
                   "    ENDIF\n";
            sentAny = true;
            continue;
        }
        const int wait = waitedAny || sentAny ? gap + slack : kFirstWaitMs + gap;
        waitedAny = true;
        out += "    WAIT " + std::to_string(wait) +
               "\n    IF !ER != 0 THEN\n        PRINT \"replay: " + where + ": nothing from the " + other +
               " within " + std::to_string(wait) + " ms\"\n        EXIT 3\n    ENDIF\n    IF !CD != " + code +
               " THEN\n        PRINT \"replay: " + where + ": the " + other +
               " sent \"!CD\" instead\"\n        EXIT 4\n    ENDIF\n";
        if (strict)
            out += "    RECV " + code + " " + body +
                   "\n    IF !ER != 0 THEN\n        PRINT \"replay: " + where +
                   ": the body differs from the recording\"\n        EXIT 5\n    ENDIF\n";
    }
    out += "    PRINT \"replay: " + std::to_string(n) + " messages as recorded\"\nEND\n";
    if (named) MDMssgUnload(&t, 0);
    if (n == 0) {
        std::fprintf(stderr, "zqstool replay: %s: no data messages in this capture\n", file);
        return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}
