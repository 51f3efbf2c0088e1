// ZQGBridge: the core-to-window paths (see ZQGBridge.h).
//
// Blocking calls: each call has a state record shared by the caller and the posted function. The
// posted function marks it running under the mutex before it runs the caller's function (and does
// not run it once the bridge is closed or the caller has left); the caller waits until the record is
// done, or until the bridge is closed and the function is not running, and then marks it abandoned. So a
// caller never leaves while its function may still touch the caller's data, and never waits for a window
// thread that no longer serves calls.
#include "ZQGBridge.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "ZQWString.h"

namespace {

struct CallState {
    bool running = false;
    bool done = false;
    bool ran = false;
    bool abandoned = false;  // the caller has left: the function must not run any more
};

struct Bridge {
    std::mutex m;
    std::condition_variable cv;
    QPointer<QObject> context;
    BridgeSinks sinks;
    bool closed = true;
    std::vector<BridgeItem> queue;
    bool posted = false;  // a take of the queue is posted and has not run yet
    // Extended trace ring.
    std::mutex ringMutex;
    std::array<std::array<char, EXTRACE_SLOT_SIZE>, EXTRACE_SLOTS> ring{};
    int next = 0;
};

Bridge& B() {
    static Bridge b;
    return b;
}

bool OnWindowThread(const Bridge& b) {
    return b.context && QThread::currentThread() == b.context->thread();
}

// Window thread: takes the whole queue and hands it to the sink.
void TakeQueue() {
    Bridge& b = B();
    std::vector<BridgeItem> items;
    std::function<void(std::vector<BridgeItem>&)> sink;
    {
        std::lock_guard<std::mutex> lk(b.m);
        b.posted = false;
        if (b.closed) {
            b.queue.clear();
            return;
        }
        items.swap(b.queue);
        sink = b.sinks.items;
    }
    if (sink && !items.empty()) sink(items);
}

}  // namespace

void BridgeOpen(QObject* context, BridgeSinks sinks) {
    Bridge& b = B();
    std::lock_guard<std::mutex> lk(b.m);
    b.context = context;
    b.sinks = std::move(sinks);
    b.closed = false;
    b.queue.clear();
    b.posted = false;
}

void BridgeClose() {
    Bridge& b = B();
    {
        std::lock_guard<std::mutex> lk(b.m);
        b.closed = true;
        b.queue.clear();
    }
    b.cv.notify_all();
}

bool BridgeClosed() {
    Bridge& b = B();
    std::lock_guard<std::mutex> lk(b.m);
    return b.closed;
}

void BridgePost(int kind, std::string text) {
    Bridge& b = B();
    std::lock_guard<std::mutex> lk(b.m);
    if (b.closed || !b.context) return;
    b.queue.push_back(BridgeItem{kind, std::move(text)});
    if (b.posted) return;
    b.posted = true;
    QMetaObject::invokeMethod(
        b.context.data(), [] { TakeQueue(); }, Qt::QueuedConnection);
}

bool BridgeCall(const std::function<void()>& fn) {
    Bridge& b = B();
    {
        std::unique_lock<std::mutex> lk(b.m);
        if (b.closed || !b.context) return false;
        if (OnWindowThread(b)) {
            lk.unlock();
            fn();
            return true;
        }
    }
    auto state = std::make_shared<CallState>();
    const std::function<void()>* target = &fn;  // valid until this call returns (see the wait below)
    {
        std::unique_lock<std::mutex> lk(b.m);
        QMetaObject::invokeMethod(
            b.context.data(),
            [state, target] {
                Bridge& br = B();
                {
                    std::lock_guard<std::mutex> g(br.m);
                    if (br.closed || state->abandoned) {
                        state->done = true;
                        br.cv.notify_all();
                        return;
                    }
                    state->running = true;
                }
                (*target)();
                {
                    std::lock_guard<std::mutex> g(br.m);
                    state->running = false;
                    state->done = state->ran = true;
                }
                br.cv.notify_all();
            },
            Qt::QueuedConnection);
        b.cv.wait(lk, [&] { return state->done || (b.closed && !state->running); });
        state->abandoned = true;
        return state->ran;
    }
}

void BridgeDisplay(int, const char* line) {
    if (line) BridgePost(BRIDGE_LINE, line);
}

int BridgeReceive(ZQSSCBReply* reply) {
    int answer = SIM_REPLY_NONE;
    do {
        std::function<int(ZQSSCBReply*)> sink;
        {
            Bridge& b = B();
            std::lock_guard<std::mutex> lk(b.m);
            sink = b.sinks.reply;
        }
        if (!sink) return SIM_REPLY_NONE;
        answer = SIM_REPLY_NONE;
        if (!BridgeCall([&] { answer = sink(reply); })) return SIM_REPLY_NONE;
    } while (answer == BRIDGE_ASK_AGAIN);
    return answer;
}

std::string BridgeExTraceCut(const char* line) {
    std::string s = line ? line : "";
    if (s.size() > std::size_t(EXTRACE_CUT)) {
        s.resize(EXTRACE_CUT);
        s += " ...\r\n";
    }
    return s;
}

void BridgeExTrace(int, const char* line) {
    Bridge& b = B();
    const std::string s = BridgeExTraceCut(line);
    int slot = 0;
    {
        std::lock_guard<std::mutex> lk(b.ringMutex);
        slot = b.next;
        b.next = (b.next + 1) % EXTRACE_SLOTS;
        auto& dst = b.ring[std::size_t(slot)];
        StrCopyField(dst.data(), dst.size(), s);
    }
    std::lock_guard<std::mutex> lk(b.m);
    if (b.closed || !b.context || !b.sinks.exTrace) return;
    auto sink = b.sinks.exTrace;
    QMetaObject::invokeMethod(
        b.context.data(),
        [sink, slot] {
            if (!BridgeClosed()) sink(slot);
        },
        Qt::QueuedConnection);
}

std::string BridgeExTraceSlot(int slot) {
    Bridge& b = B();
    if (slot < 0 || slot >= EXTRACE_SLOTS) return {};
    std::lock_guard<std::mutex> lk(b.ringMutex);
    return std::string(b.ring[std::size_t(slot)].data());
}
