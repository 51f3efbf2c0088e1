// Putting records on a queue (the writing party's side).
//
// QSend copies one record into the next slot under the queue lock and signals the waiting takers. It
// never blocks on a full queue: without QM_OVERWRITE it answers E_NOSPC (-28) and changes nothing; with
// QM_OVERWRITE it drops the oldest unread record exactly as a take would (so order is kept and the
// unread records never look like an empty queue) until the new one fits. QSendWait is the same put,
// but while the queue is full it waits on the queue's event, which every take signals, until a slot is
// free (in any process), QWake is called or the time-out runs out: a producer that must not lose a
// record waits for room instead of dropping it.
//
// Capacity: a fresh ring holds reccount records until the first take; from then on at most
// reccount - 1 are unread, because the slot named by the read mark is never written while that would
// make the write mark equal the read mark. A one-slot ring that has been drained starts afresh.
//
// Errors: E_BADF not open; E_INVAL bad arguments or a mark/slot out of range; E_NOSPC full; EQ_LOCK;
// the file and long-record codes of ZQQueue.h. A failed put leaves the write mark unchanged.
#pragma once

struct QueueContext;

// Puts `len` bytes of `rec` with put mode `mode` (QM_OVERWRITE). Returns the bytes stored: len; the
// slot body size when a record longer than the body is cut (no QM_LONGREC); len again when it went
// whole into an overflow. A negative code on failure.
int QSend(QueueContext* q, int mode, const void* rec, int len);
// As QSend, waiting while the queue is full: timeoutMs > 0 waits at most that long, 0 does not wait, a
// negative value waits without limit. E_NOSPC when the time ran out or QWake was called.
int QSendWait(QueueContext* q, int mode, const void* rec, int len, int timeoutMs);
