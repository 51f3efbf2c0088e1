// Putting records on a queue: slot choice, the full test, overwrite, bodies and long records.
// Runs under the queue lock; see ZQQSend.h for the rules and ZQQueue.h for the store.
#include "ZQQSend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "ZQQueue.h"

namespace {

// Writes the whole record into the slot's overflow file, replacing an older one.
int WriteOverflowFile(const QueueContext& q, int slot, const std::uint8_t* rec, int len) {
    char path[QUEUE_NAMEMAX + 32];
    zqq::OverflowName(q, slot, path, sizeof path);
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return EQ_OVCREATE;
    bool ok = zqq::PwriteAll(fd, rec, static_cast<std::size_t>(len), 0);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path);  // the put does not count; leave no partial record behind
        return EQ_OVWRITE;
    }
    return 0;
}

// Finds the slot for the next record: the one after the write mark, unless that would overwrite an
// unread record. Returns the slot, E_NOSPC, or a store error.
int ChooseSlot(QueueContext& q, int mode) {
    // Each drop frees one slot, so a full ring needs at most two drops (three around the first wrap).
    for (int round = 0; round < 4; ++round) {
        QueueMark w, r;
        int rc = zqq::ReadMarks(q, w, r);
        if (rc < 0) return rc;
        if (w.slot >= 0 && w.slot == r.slot && zqq::NextSlot(q, w.slot) == r.slot) {
            // A drained one-slot ring: its only slot is the read mark's. Start it afresh.
            w.slot = r.slot = -1;
            if ((rc = zqq::WriteMark(q, true, r)) < 0 || (rc = zqq::WriteMark(q, false, w)) < 0) return rc;
        }
        int n = zqq::NextSlot(q, w.slot);
        // Full: writing n would make the marks equal (n is the read mark's slot), or, before anything
        // was ever taken, the ring wraps onto its first, still unread, record.
        bool full = n == r.slot || (r.slot == -1 && w.slot == q.reccount - 1);
        if (!full) return n;
        if (!(mode & QM_OVERWRITE)) return E_NOSPC;
        // Drop the oldest unread record exactly as a take would, so the order of the rest is kept.
        rc = zqq::TakeLocked(q, 0, nullptr, 0, nullptr, true);
        if (rc < 0 && rc != EZ_NODATA) return rc;
    }
    return E_NOSPC;
}

int PutLocked(QueueContext& q, int mode, const std::uint8_t* rec, int len) {
    int n = ChooseSlot(q, mode);
    if (n < 0) return n;
    std::uint32_t now = zqq::Now32();
    QueueRecordHeader h;
    h.state = 1;
    h.slot = n;
    h.time = static_cast<std::int32_t>(now);
    h.length = len;
    int body = zqq::BodySize(q);
    bool longrec = len > body && (q.mode & QM_LONGREC);
    int result = std::min(len, body);
    int rc = 0;
    if (zqq::IsPrivate(q)) {
        // Private memory: a long record goes whole into a heap block; the slot body is left alone.
        if (longrec) {
            h.overflow = zqq::NewLongBlock(rec, len);
            if (h.overflow == 0) return EQ_LONGMEM;
            result = len;
        }
        QueueRecordHeader old;
        if (zqq::ReadRecordHeader(q, n, old) == 0 && old.overflow != 0) zqq::FreeLongBlock(old.overflow);
        rc = zqq::WriteRecordHeader(q, n, h);
        if (rc == 0 && !longrec) rc = zqq::WriteBody(q, n, rec, result, EQ_WBODY);
    } else {
        rc = zqq::WriteRecordHeader(q, n, h);
        if (rc == 0) rc = zqq::WriteBody(q, n, rec, result, longrec ? EQ_WLONG : EQ_WBODY);
        if (rc == 0 && longrec) {
            // File queue: the slot keeps the head of the record, the overflow file all of it.
            rc = WriteOverflowFile(q, n, rec, len);
            result = len;
        }
    }
    if (rc < 0) return rc;
    rc = zqq::WriteMark(q, false, QueueMark{n, static_cast<std::int32_t>(now)});
    return rc < 0 ? rc : result;
}

}  // namespace

int QSend(QueueContext* q, int mode, const void* rec, int len) {
    return QSendWait(q, mode, rec, len, 0);
}

int QSendWait(QueueContext* q, int mode, const void* rec, int len, int timeoutMs) {
    if (!zqq::IsOpen(q)) return zqq::Fail(E_BADF);
    if (len < 0 || (len > 0 && !rec)) return zqq::Fail(E_INVAL);
    const std::int64_t deadline =
        timeoutMs > 0 ? zqq::MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1000000 : -1;
    int rc = zqq::LockQueue(*q);
    if (rc < 0) return zqq::Fail(rc);
    const std::uint32_t generation = zqq::WakeGeneration(*q);
    for (;;) {
        rc = PutLocked(*q, mode, static_cast<const std::uint8_t*>(rec), len);
        if (rc != E_NOSPC || timeoutMs == 0 || zqq::WakeGeneration(*q) != generation) break;
        if (timeoutMs > 0 && zqq::MonotonicNs() >= deadline) break;
        const int w = zqq::WaitQueue(*q, deadline);
        if (w < 0) return zqq::Fail(w);  // the lock was lost with the wait: not held now
    }
    if (rc >= 0) zqq::SignalQueue(*q);
    zqq::UnlockQueue(*q);
    return rc < 0 ? zqq::Fail(rc) : rc;
}
