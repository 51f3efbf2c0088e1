// Taking records from a queue: the read-mark walk, QM_SKIPOLD, delivery of bodies and long records,
// and the wait on the queue's event. See ZQQRecv.h for the rules and ZQQueue.h for the store.
#include "ZQQRecv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ZQQueue.h"
#include "ZQWSleep.h"

namespace {

constexpr int kOverflowAttempts = 4;
constexpr int kFailedLongHead = 32;  // bytes of the slot body handed out when the overflow is lost

// Reads the first n bytes of the slot's overflow file, four attempts a pause apart.
int ReadOverflowFile(const QueueContext& q, int slot, std::uint8_t* buf, int n) {
    char path[QUEUE_NAMEMAX + 32];
    zqq::OverflowName(q, slot, path, sizeof path);
    int code = EQ_OVOPEN;
    for (int attempt = 0; attempt < kOverflowAttempts; ++attempt) {
        if (attempt > 0) SysSleep(zqq::OverflowRetryPause());
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            code = EQ_OVOPEN;
            continue;
        }
        bool ok = zqq::PreadAll(fd, buf, static_cast<std::size_t>(n), 0);
        close(fd);
        if (!ok && n > 0) std::memset(buf, 0, static_cast<std::size_t>(n));  // no part of a short read
        if (ok) {
            if (q.mode & QM_FREEREAD) unlink(path);
            return n;
        }
        code = EQ_OVSHORT;
    }
    return code;
}

bool IsLong(const QueueContext& q, const QueueRecordHeader& h) {
    return (q.mode & QM_LONGREC) && h.length > zqq::BodySize(q);
}

// Copies the record of slot s into buf. Returns the bytes delivered or a code; a freed heap block is
// cleared from h.
int Deliver(QueueContext& q, int s, QueueRecordHeader& h, std::uint8_t* buf, int size) {
    if (h.length < 0) return E_INVAL;
    int body = zqq::BodySize(q);
    int n = std::min(size, h.length);
    if (!IsLong(q, h)) {
        n = std::min(n, body);
        int rc = zqq::ReadBody(q, s, buf, n);
        return rc < 0 ? rc : n;
    }
    if (zqq::IsFile(q)) {
        int rc = ReadOverflowFile(q, s, buf, n);
        if (rc < 0) zqq::ReadBody(q, s, buf, std::min({kFailedLongHead, body, size}));
        return rc;
    }
    if (h.overflow == 0) return EQ_NOOVERFLOW;
    int k = zqq::LongBlockCopy(h.overflow, buf, n);
    if (q.mode & QM_FREEREAD) {
        zqq::FreeLongBlock(h.overflow);
        h.overflow = 0;
    }
    return k;
}

// Drops the record of slot s unread; with QM_FREEREAD its overflow goes at once, as after a take.
void Discard(QueueContext& q, int s, QueueRecordHeader& h) {
    if (!(q.mode & QM_FREEREAD) || !IsLong(q, h)) return;
    if (zqq::IsFile(q)) {
        char path[QUEUE_NAMEMAX + 32];
        zqq::OverflowName(q, s, path, sizeof path);
        unlink(path);
    } else if (h.overflow != 0) {
        zqq::FreeLongBlock(h.overflow);
        h.overflow = 0;
    }
}

int Take(QueueContext* q, int mode, void* buf, int size, QueueRecordHeader* header, int timeoutMs) {
    if (header) *header = QueueRecordHeader{};
    if (!zqq::IsOpen(q)) return zqq::Fail(E_BADF);
    if (size < 0 || (size > 0 && !buf)) return zqq::Fail(E_INVAL);
    if (!(mode & QM_KEEPBUF) && size > 0) std::memset(buf, 0, static_cast<std::size_t>(size));
    std::int64_t deadline =
        timeoutMs > 0 ? zqq::MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1000000 : -1;
    int rc = zqq::LockQueue(*q);
    if (rc < 0) return zqq::Fail(rc);
    std::uint32_t generation = zqq::WakeGeneration(*q);
    auto* out = static_cast<std::uint8_t*>(buf);
    for (;;) {
        rc = zqq::TakeLocked(*q, mode, out, size, header, false);
        if (rc != EZ_NODATA || timeoutMs == 0 || zqq::WakeGeneration(*q) != generation) break;
        if (timeoutMs > 0 && zqq::MonotonicNs() >= deadline) break;
        int w = zqq::WaitQueue(*q, deadline);
        if (w < 0) return zqq::Fail(w);  // the lock was lost with the wait: not held now
    }
    if (rc >= 0) zqq::SignalQueue(*q);  // a slot is free: wakes a producer waiting for room (QSendWait)
    zqq::UnlockQueue(*q);
    return (rc < 0 && rc != EZ_NODATA) ? zqq::Fail(rc) : rc;
}

}  // namespace

int zqq::TakeLocked(QueueContext& q, int mode, std::uint8_t* buf, int size, QueueRecordHeader* header,
                    bool drop) {
    // Each pass moves the read mark one slot towards the write mark, so the walk ends within one turn.
    for (int pass = 0; pass <= q.reccount; ++pass) {
        QueueMark w, r;
        int rc = ReadMarks(q, w, r);
        if (rc < 0) return rc;
        if (w.slot == r.slot) return EZ_NODATA;
        int s = NextSlot(q, r.slot);
        QueueRecordHeader h;
        rc = ReadRecordHeader(q, s, h);
        if (rc < 0) return rc;
        // Put times are compared as unsigned seconds, which stay ordered until 2106.
        bool current =
            !(mode & QM_SKIPOLD) || static_cast<std::uint32_t>(h.time) >= static_cast<std::uint32_t>(r.time);
        if (h.state == 1 && (drop || current)) {
            int got = 0;
            if (drop) {
                Discard(q, s, h);
            } else {
                got = Deliver(q, s, h, buf, size);
            }
            if (got < 0 && got != EQ_OVOPEN && got != EQ_OVSHORT) return got;
            if (header) *header = h;
            h.state = 0;
            if ((rc = WriteRecordHeader(q, s, h)) < 0) return rc;
            if ((rc = WriteMark(q, true, QueueMark{s, h.time})) < 0) return rc;
            return got;
        }
        // A free slot, or a record too old for QM_SKIPOLD: step over it.
        if (h.state != 0) {
            h.state = 0;
            if ((rc = WriteRecordHeader(q, s, h)) < 0) return rc;
        }
        if ((rc = WriteMark(q, true, QueueMark{s, r.time})) < 0) return rc;
    }
    return EZ_NODATA;
}

int QRecv(QueueContext* q, int mode, void* buf, int size, QueueRecordHeader* header) {
    return Take(q, mode, buf, size, header, 0);
}

int QRecvWait(QueueContext* q, int mode, void* buf, int size, QueueRecordHeader* header, int timeoutMs) {
    return Take(q, mode, buf, size, header, timeoutMs);
}
