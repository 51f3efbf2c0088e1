// Trace listener of the communication trace: a copy of every trace-writer line that passes TRCTLEVEL
// goes to a TCP peer at TRCTHOST:TRCTPORT as "%06d.%06d.%03d:%2d:%2d:%s\n".
//
// Threads: tracing threads only append lines to a bounded queue (TraceListenerPut) and never wait for
// the network; they reach the listener through a shared reference taken under the TraceSet's guard, so
// a restart by TraceApply or the stop by TraceClose never frees it under them. One listener thread,
// started by TraceListenerStart and joined by TraceListenerStop, owns the socket: it connects, writes the
// queued lines and drops them while no connection can be had. Retry rule: a failed connect records its time
// and the next attempt is made before a line once more than INTER3 seconds have passed; a failed write closes
// the connection and clears that time, so the next line connects again at once. The connect time-out is
// min(T5 * 1000, 1000) ms; with T5 below 1 the connect waits until it completes or the listener is stopped.
//
// Errors are not reported to the writers; dropped lines are counted. Validated input: the port must be
// 1..65535 and the host non-empty, else no listener is started.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "ZQSTraceInternal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLines = 4096;         // queue bound in lines
constexpr std::size_t kMaxBytes = 1024 * 1024;  // queue bound in bytes
constexpr int kSliceMs = 100;                   // poll slice: how soon a stop is seen
constexpr int kDrainMs = 1000;                  // at stop: time left to deliver what is queued

}  // namespace

struct TraceListener {
    std::string host;
    int port = 0;
    bool ipv6 = false;
    int connectTimeoutMs = 1000;  // 0: until connected or stopped
    int retryMs = 60000;

    std::mutex mutex;
    std::condition_variable wake;     // lines queued or stop
    std::condition_variable drained;  // queue empty and nothing in flight
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    bool busy = false;  // the thread holds a batch
    bool stopping = false;
    std::atomic<bool> stop{false};
    std::chrono::time_point<Clock> stopDeadline{};

    std::atomic<bool> connected{false};
    std::atomic<long long> dropped{0};
    std::thread thread;

    // Listener thread only.
    int fd = -1;
    bool failed = false;  // a connect failed at lastFail
    Clock::time_point lastFail{};

    // True when the thread should give up waiting on the network: stopped and the drain time is over.
    bool GiveUp() const { return stop.load() && Clock::now() >= stopDeadline; }

    void CloseSocket() {
        if (fd >= 0) close(fd);
        fd = -1;
        connected = false;
    }

    // Non-blocking connect with the time-out; every slice checks the stop word.
    bool Connect() {
        addrinfo hints{};
        hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const std::string service = std::to_string(port);
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
        bool ok = false;
        for (addrinfo* ai = res; ai != nullptr && !ok && !stop.load(); ai = ai->ai_next) {
            int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
            if (s < 0) continue;
            int rc = connect(s, ai->ai_addr, ai->ai_addrlen);
            if (rc != 0 && errno == EINPROGRESS) {
                const auto deadline = Clock::now() + std::chrono::milliseconds(connectTimeoutMs);
                for (;;) {
                    pollfd p{s, POLLOUT, 0};
                    int n = poll(&p, 1, kSliceMs);
                    if (n > 0) {
                        int err = 0;
                        socklen_t len = sizeof err;
                        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                        rc = err == 0 ? 0 : -1;
                        break;
                    }
                    if (n < 0 && errno != EINTR) break;
                    if (stop.load()) break;
                    if (connectTimeoutMs > 0 && Clock::now() >= deadline) break;
                }
            }
            if (rc == 0) {
                fd = s;
                ok = true;
            } else {
                close(s);
            }
        }
        freeaddrinfo(res);
        connected = ok;
        return ok;
    }

    // Writes one whole line; waits for room in slices so that a stop is seen. False on failure.
    bool SendLine(const std::string& line) {
        std::size_t off = 0;
        while (off < line.size()) {
            ssize_t n = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (GiveUp()) return false;
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, kSliceMs) < 0 && errno != EINTR) return false;
                if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    void Handle(const std::string& line) {
        if (fd < 0) {
            const bool due = !failed || Clock::now() - lastFail > std::chrono::milliseconds(retryMs);
            if (!due || stop.load() || !Connect()) {
                if (due && !stop.load()) {
                    failed = true;
                    lastFail = Clock::now();
                }
                ++dropped;
                return;
            }
            failed = false;
        }
        if (!SendLine(line)) {
            CloseSocket();
            failed = false;  // the next line connects again at once
            ++dropped;
        }
    }

    void Run() {
        // The connection is made at open.
        if (!Connect()) {
            failed = true;
            lastFail = Clock::now();
        }
        std::deque<std::string> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                busy = false;
                if (lines.empty()) drained.notify_all();
                wake.wait(lock, [&] { return stopping || !lines.empty(); });
                if (lines.empty()) break;  // stopping and nothing left
                batch.swap(lines);
                bytes = 0;
                busy = true;
            }
            for (const std::string& line : batch) {
                if (GiveUp()) {
                    ++dropped;
                    continue;
                }
                Handle(line);
            }
            batch.clear();
        }
        CloseSocket();
        std::lock_guard<std::mutex> lock(mutex);
        busy = false;
        drained.notify_all();
    }
};

std::shared_ptr<TraceListener> TraceListenerOf(const TraceSet& ts) {
    std::lock_guard<std::mutex> guard(ts.listenerGuard);
    return ts.listener;
}

bool TraceListenerStart(TraceSet& ts, const TraceSettings& s) {
    if (s.trcthost.empty() || s.trctport < 1 || s.trctport > 65535) return false;
    auto l = std::make_shared<TraceListener>();
    l->host = s.trcthost;
    l->port = s.trctport;
    l->ipv6 = (s.secsmode & SECSMODE_IPV6) != 0;
    l->connectTimeoutMs = s.t5 < 1 ? 0 : 1000;  // min(T5 * 1000, 1000); 0 waits until stopped
    l->retryMs = s.inter3 < 0 ? 0 : s.inter3 * 1000;
    TraceListener* raw = l.get();
    l->thread = std::thread([raw] { raw->Run(); });
    std::lock_guard<std::mutex> guard(ts.listenerGuard);
    ts.listener = std::move(l);
    return true;
}

void TraceListenerStop(TraceSet& ts) {
    std::shared_ptr<TraceListener> l;
    {
        std::lock_guard<std::mutex> guard(ts.listenerGuard);
        l.swap(ts.listener);
    }
    if (!l) return;
    {
        std::lock_guard<std::mutex> lock(l->mutex);
        l->stopDeadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
        l->stop = true;
        l->stopping = true;
    }
    l->wake.notify_all();
    if (l->thread.joinable()) l->thread.join();
    // A writer still holding a reference finds it stopping and drops its line.
}

void TraceListenerPut(TraceListener& l, std::string line) {
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (l.stopping) return;
        // Bounded: the oldest queued lines make room for the newest.
        while (!l.lines.empty() && (l.lines.size() >= kMaxLines || l.bytes + line.size() > kMaxBytes)) {
            l.bytes -= l.lines.front().size();
            l.lines.pop_front();
            ++l.dropped;
        }
        l.bytes += line.size();
        l.lines.push_back(std::move(line));
    }
    l.wake.notify_one();
}

bool TraceListenerConnected(const TraceSet& ts) {
    std::shared_ptr<TraceListener> l = TraceListenerOf(ts);
    return l != nullptr && l->connected.load();
}

long long TraceListenerDropped(const TraceSet& ts) {
    std::shared_ptr<TraceListener> l = TraceListenerOf(ts);
    return l != nullptr ? l->dropped.load() : 0;
}

bool TraceListenerFlush(TraceSet& ts, int timeoutMs) {
    std::shared_ptr<TraceListener> l = TraceListenerOf(ts);
    if (l == nullptr) return true;
    std::unique_lock<std::mutex> lock(l->mutex);
    return l->drained.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return l->lines.empty() && !l->busy; });
}
