// zqstool sml import / --export: SML message text to and from our message definition files.
//
//   zqstool sml import FILE.sml          every message of an SML text (any common dialect) as one
//                                        definition of our ".sml" definition syntax on standard
//                                        output; what could not be taken on standard error as
//                                        "FILE:LINE: what"
//   zqstool sml DEFS --export [--names]  every definition's body (value set 1) as SML text
//
// The import checks itself: the definitions it wrote are loaded again and each one must build the
// same body as the SML text; a difference is reported like any other problem. Exit codes: 0 all
// taken; 1 something was left out or differs (the rest is still written), or the file cannot be
// read; 2 usage error. Single-threaded; the SML text is read whole (the reader bounds depth and
// item count).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQSSml.h"
#include "ZQWSystem.h"
#include "zqstool.h"

namespace {

const char kUsage[] =
    "usage: zqstool sml import FILE.sml\n"
    "  writes each message of the SML text as a message definition on standard output;\n"
    "  what could not be taken goes to standard error with its line\n";

// Table sizes of the self-check: generous, as the SML text decides how much there is.
constexpr int kCheckItems = 1 << 16;
constexpr int kCheckMessages = 1 << 14;
constexpr int kCheckMessageItems = 1 << 20;
constexpr int kCheckPool = 1 << 26;

// Builds definition `index` of the table; the body or an empty vector with *rc < 0.
std::vector<std::uint8_t> BuildIndex(MDTable& t, int index, int* rc) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(t.xmsgsize));
    *rc = MDMssgSelectIndex(&t, 0, buf.data(), static_cast<int>(buf.size()), index);
    if (*rc >= 0) *rc = MDMssgBuild(&t, 0, buf.data(), static_cast<int>(buf.size()));
    if (*rc < 0) return {};
    buf.resize(static_cast<std::size_t>(*rc));
    return buf;
}

// Loads the written definitions and compares each message's body with the SML text's.
void Check(const std::string& defs, const std::vector<SmlMessage>& msgs, std::vector<SmlProblem>& problems) {
    MDLoadConfig cfg;
    cfg.mdmxitem = kCheckItems;
    cfg.mdmxmssg = kCheckMessages;
    cfg.mdmxmitem = kCheckMessageItems;
    cfg.mdmxpool = kCheckPool;
    std::size_t largest = 0;
    std::vector<std::vector<std::uint8_t>> bodies(msgs.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].hasBody && SmlToBody(msgs[i].body, bodies[i]) < 0) {
            problems.push_back({msgs[i].line, "the body cannot be encoded (too long for SECS-II)"});
            bodies[i].clear();
        }
        largest = std::max(largest, bodies[i].size());
    }
    cfg.xmsgsize = static_cast<int>(std::max<std::size_t>(largest + 1024, 65536));
    MDTable t;
    const int rc = MDMssgLoadText(&t, 0, &cfg, defs, nullptr);
    if (rc < 0) {
        problems.push_back({0, "the definitions written do not load (" + std::to_string(rc) + ")"});
        return;
    }
    for (std::size_t i = 0; i < msgs.size() && i < static_cast<std::size_t>(t.nmssg); ++i) {
        int brc = 0;
        const std::vector<std::uint8_t> built = BuildIndex(t, static_cast<int>(i), &brc);
        if (brc < 0 || built != bodies[i])
            problems.push_back(
                {msgs[i].line, "the definition written does not build the same body" +
                                   (brc < 0 ? " (build error " + std::to_string(brc) + ")" : "")});
    }
    MDMssgUnload(&t, 0);
}

}  // namespace

int ZqsToolSmlImport(int argc, char** argv) {
    const char* file = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return ZqsToolUsage("sml import", kUsage, "unknown option");
        if (file) return ZqsToolUsage("sml import", kUsage, "one SML file only");
        file = argv[i];
    }
    if (!file) return ZqsToolUsage("sml import", kUsage, "no SML file");
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zqstool sml import: %s: %s\n", file, SysFileProblem(file).c_str());
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<SmlMessage> msgs;
    std::vector<SmlProblem> problems;
    SmlRead(ss.str(), msgs, problems);
    std::string defs =
        "// Message definitions imported from " + std::string(file) + " by zqstool sml import.\n";
    for (const SmlMessage& m : msgs) defs += SmlToDefinition(m, problems);
    std::fputs(defs.c_str(), stdout);
    Check(defs, msgs, problems);
    std::stable_sort(problems.begin(), problems.end(),
                     [](const SmlProblem& a, const SmlProblem& b) { return a.line < b.line; });
    for (const SmlProblem& p : problems) std::fprintf(stderr, "%s:%d: %s\n", file, p.line, p.text.c_str());
    if (msgs.empty()) std::fprintf(stderr, "zqstool sml import: %s: no SML messages in this file\n", file);
    std::fprintf(stderr, "zqstool sml import: %s: %zu messages, %zu problems\n", file, msgs.size(),
                 problems.size());
    return problems.empty() && !msgs.empty() ? 0 : 1;
}

int ZqsToolSmlExport(MDTable& t, bool names) {
    int failures = 0;
    for (int i = 0; i < t.nmssg; i++) {
        const MDMssgDef& d = t.mssgs[static_cast<std::size_t>(i)];
        int rc = 0;
        const std::vector<std::uint8_t> body = BuildIndex(t, i, &rc);
        SmlMessage m;
        m.stream = MssgSFStream(d.sf);
        m.function = MssgSFFunction(d.sf);
        m.wbit = (d.attr & MD_ATTR_W) != 0;
        const char* colon = std::strchr(d.name, ':');
        if (colon != nullptr && colon[1] != '\0') m.name = colon + 1;
        if (rc < 0 || SmlFromBody(body.data(), body.size(), m.body, &m.hasBody) < 0) {
            std::fprintf(stderr, "zqstool sml: %s: build error %d\n", d.name, rc);
            ++failures;
            continue;
        }
        // Item names of the definition, in document order, when each built item has its entry.
        if (names) {
            std::vector<SmlItem*> order;
            std::vector<SmlItem*> todo{&m.body};
            while (m.hasBody && !todo.empty()) {
                SmlItem* it = todo.back();
                todo.pop_back();
                order.push_back(it);
                for (auto c = it->items.rbegin(); c != it->items.rend(); ++c) todo.push_back(&*c);
            }
            if (order.size() == static_cast<std::size_t>(d.nitem))
                for (std::size_t k = 0; k < order.size(); ++k) {
                    const MDMssgItem& mi = t.mitems[static_cast<std::size_t>(d.first) + k];
                    order[k]->name = t.items[static_cast<std::size_t>(mi.def)].name;
                }
        }
        std::fputs(("// " + std::string(d.name) + "\n" + SmlWrite(m, names ? SML_W_NAMES : 0)).c_str(),
                   stdout);
    }
    return failures ? 1 : 0;
}
