// ZQSAppS GEM: the simulator's GEM equipment model (gem/ZQMEquip.h) inside a simulation. The start
// loads the model named by the section's GEMMODEL key; the receive handler offers it every received
// primary after the scenario's reservations and before the definitions' automatic reply, and tells it
// the link events and the secondaries of what it sent; what the model sends goes out through the
// scenario's send path (SimSendBody) with a line that names its event, report and variables.
//
// Ownership and threads: the model belongs to the simulation. SimGemStart makes it (front-end thread,
// inside ZQSProc); the stop thread halts it before the library closes (no more sends, its clock
// thread joined) and drops it after. Users (receive thread, scenario thread, console requests) hold a
// shared reference while they use it, so the last of them frees it.
//
// Errors: a model file that cannot be read fails the start (SimStartDetail names the file); a model
// with findings starts with the declarations that loaded and a line that counts the findings.
#include <memory>
#include <mutex>

#include "ZQMEquip.h"
#include "ZQSAppSIn.h"
#include "ZQWIni.h"

namespace {

std::mutex gGemMutex;
std::shared_ptr<GemEquip> gGem;

int Send(void*, int sfw, const std::uint8_t* body, int len, const std::string& note) {
    std::vector<std::uint8_t> copy(body, body + len);
    const int rc = SimSendBody(-1, sfw, copy.data(), len);
    if (rc < 0)
        SimOutput(0, "GEM message S%dF%d send error (%d)", MssgSFStream(sfw), MssgSFFunction(sfw), rc);
    else if (!note.empty())
        SimOutputText(0, note);
    return rc;
}

void Line(void*, const std::string& text) {
    SimOutputText(0, text);
}

bool Serving(void*) {
    return SimSA().running.load() != 0;
}

}  // namespace

std::shared_ptr<GemEquip> SimGem() {
    std::lock_guard<std::mutex> lk(gGemMutex);
    return gGem;
}

int SimGemStart(const std::string& iniFile, const char* section, std::string* report, std::string* detail) {
    report->clear();
    detail->clear();
    std::string given;
    if (IniGetValue(iniFile, section, "GEMMODEL", given) < 0 || given.empty()) return 0;
    std::string path = given;
    StrSlashes(path);
    path = StrJoinPath(SimCfg().xdir, path);
    GemModel model;
    std::vector<GemNote> notes;
    const int rc = GemModelLoadFile(path, model, notes);
    if (rc < 0) {
        *detail = "The GEM model (GEMMODEL=" + given + ") tried: " + path +
                  (rc == E_2BIG ? " is larger than the loader takes." : " cannot be read.");
        return rc;
    }
    if (!(SimKey(SimCfg().SECSMODE) & SECSMODE_EQUIP)) {
        // A host reads the model as what it expects of its equipment (ZQSAppSGemHost.cpp).
        if (SimGemHostOpen(model) < 0) return E_NOMEM;
    } else {
        GemEquipIo io;
        io.send = Send;
        io.line = Line;
        io.serving = Serving;
        GemEquip* g = GemEquipOpen(model, io);
        if (!g) return E_NOMEM;
        std::lock_guard<std::mutex> lk(gGemMutex);
        gGem.reset(g, GemEquipClose);
    }
    int counts[4] = {0, 0, 0, 0};
    for (const GemVar& v : model.vars) ++counts[v.kind];
    *report = SimFormat(
        "GEM model: %d SV, %d DV, %d EC, %zu CE, %zu alarms, %zu remote commands from %s, %zu "
        "finding%s",
        counts[GEM_SV], counts[GEM_DV], counts[GEM_EC], model.events.size(), model.alarms.size(),
        model.commands.size(), path.c_str(), notes.size(), notes.size() == 1 ? "" : "s");
    if (!notes.empty()) *report += ": see 'zqstool gem --lint " + path + "'";
    return 0;
}

void SimGemHalt() {
    if (auto g = SimGem()) GemEquipHalt(g.get());
    SimGemHostHalt();
}

void SimGemFree() {
    SimGemHostFree();
    std::lock_guard<std::mutex> lk(gGemMutex);
    gGem.reset();
}

bool SimGemDecide(const CommCallbackRecord& rec, int sfn, int len, int* decision) {
    if (SimGemHostDecide(rec, sfn, len, decision)) return true;
    const std::shared_ptr<GemEquip> g = SimGem();
    if (!g) return false;
    if (!(sfn & 1)) {
        GemEquipSecondary(g.get(), sfn, rec.body, len);
        return false;
    }
    if (!(rec.header.stream & MSSG_WBIT)) return false;
    std::vector<std::uint8_t> reply;
    return SimGemReply(GemEquipAnswer(g.get(), sfn, rec.body, len, reply), reply, decision);
}

bool SimGemReply(int rc, const std::vector<std::uint8_t>& reply, int* decision) {
    if (rc == GEM_REPLY_PASS) return false;
    ZQSSCAcb& ca = SimCA();
    if (rc > int(ca.rbuf.size())) {
        *decision = E_2BIG;  // "Auto reply message creation error"
    } else {
        if (rc > 0) std::memcpy(ca.rbuf.data(), reply.data(), std::size_t(rc));
        *decision = rc;
    }
    return true;
}

void SimGemReplied() {
    if (auto g = SimGem()) GemEquipReplied(g.get());
}

void SimGemLink(int status, int sf) {
    const bool hsms = (SimKey(SimCfg().SECSMODE) & SECSMODE_HSMS) != 0;
    int event = 0;
    if (status == E_SELECT || (!hsms && status == E_CONNECT))
        event = GEM_LINK_UP;
    else if (status == E_NOTCONNECT || status == E_SEPARATE || status == E_DESELECT)
        event = GEM_LINK_DOWN;
    else if (status == E_T3TIMEDOUT)
        event = GEM_LINK_TIMEOUT;
    if (event == 0) return;
    if (const std::shared_ptr<GemEquip> g = SimGem()) GemEquipLink(g.get(), event, sf);
    SimGemHostLink(event, sf);
}
