// ZQSAppS GEM host: the simulator's GEM host (gem/ZQMHost.h) inside a simulation of a host section
// that names a GEMMODEL. SimGemStart opens it; the receive handler gives it the equipment's primaries
// (S6F11, S5F1, S10F1, S1F13, S1F1: the host answers them) and the secondaries of what it sent, and
// the link events through SimGemLink; what it sends goes out through the scenario's send path
// (SimSendBody). The setup at link-up runs on the host's own thread; the scenario's host statements
// (ZQSAppSScrGemHost.cpp) run their transactions on the scenario thread.
//
// Ownership and threads: like the equipment model: made by the start (front-end thread), halted by
// the stop thread before the library closes, dropped after; users hold a shared reference while they
// use it. The receive thread never waits here.
#include <memory>
#include <mutex>

#include "ZQMHost.h"
#include "ZQSAppSIn.h"

namespace {

std::mutex gHostMutex;
std::shared_ptr<GemHost> gHost;

int Send(void*, int sfw, const std::uint8_t* body, int len) {
    std::vector<std::uint8_t> copy(body, body + len);
    const int rc = SimSendBody(-1, sfw, copy.data(), len);
    if (rc < 0)
        SimOutput(0, "GEM host message S%dF%d send error (%d)", MssgSFStream(sfw), MssgSFFunction(sfw), rc);
    return rc;
}

void Line(void*, const std::string& text) {
    SimOutputText(0, text);
}

}  // namespace

std::shared_ptr<GemHost> SimGemHost() {
    std::lock_guard<std::mutex> lk(gHostMutex);
    return gHost;
}

int SimGemHostOpen(const GemModel& model) {
    GemHostIo io;
    io.send = Send;
    io.line = Line;
    io.flush = [](void*) { SimDisplayGroupFlush(); };
    GemHost* h = GemHostOpen(model, io);
    if (!h) return E_NOMEM;
    std::lock_guard<std::mutex> lk(gHostMutex);
    gHost.reset(h, GemHostClose);
    return 0;
}

void SimGemHostHalt() {
    if (auto h = SimGemHost()) GemHostHalt(h.get());
}

void SimGemHostFree() {
    std::lock_guard<std::mutex> lk(gHostMutex);
    gHost.reset();
}

bool SimGemHostDecide(const CommCallbackRecord& rec, int sfn, int len, int* decision) {
    const std::shared_ptr<GemHost> h = SimGemHost();
    if (!h) return false;
    if (!(sfn & 1)) {
        GemHostSecondary(h.get(), sfn, rec.body, len);
        return false;
    }
    if (!(rec.header.stream & MSSG_WBIT)) return false;
    std::vector<std::uint8_t> reply;
    return SimGemReply(GemHostAnswer(h.get(), sfn, rec.body, len, reply), reply, decision);
}

void SimGemHostLink(int event, int sf) {
    if (auto h = SimGemHost()) GemHostLink(h.get(), event, sf);
}
