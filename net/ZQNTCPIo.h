// Network library: reads and writes on a connection, and a connection shared between the thread that
// reads it and the threads that may end it.
//
// Time-outs of the read calls follow the system's convention for one integer: positive = seconds,
// negative = milliseconds, 0 = no limit. Each read waits with poll() and then takes what is there;
// EINTR is retried with the time left. Writes pass MSG_NOSIGNAL, so a closed peer gives an error
// code (-108), never a signal.
//
// Results: a byte count (> 0) on success; -108 the peer closed or reset the connection; -138 nothing
// arrived within the time-out; -22 size not positive; -9 no socket; other negative mapped codes.
//
// Threads: a record is read by one thread at a time. To stop a thread blocked in a read or write,
// another thread shuts the socket down (NetShutdown, or NetSharedConn::Stop below); the blocked call
// then returns -108 at once. The descriptor is closed only after that thread has let go.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <mutex>
#include <span>

#include "ZQNLib.h"

// Reads once: waits at most timeout (seconds/ms convention) for data, then receives up to size bytes.
// Copies the record's peer text and port to peer/port when given. Returns the byte count.
int NetRecv(const NetConn& conn, void* buffer, int size, int timeout, std::span<char> peer = {},
            int* port = nullptr);

// Reads exactly size bytes: repeated NetRecv, each with the full time-out (an inter-piece limit, not
// a total one). Returns size, or the first failure; *received (when given) tells how many bytes
// arrived before it.
int NetRecvAll(const NetConn& conn, void* buffer, int size, int timeout, std::span<char> peer = {},
               int* port = nullptr, int* received = nullptr);

// One system send of up to length bytes. Returns the bytes sent (may be fewer than asked).
int NetSend(const NetConn& conn, const void* data, int length);

// Sends all length bytes, continuing after short sends. Returns length or the first failure.
int NetSendAll(const NetConn& conn, const void* data, int length);

// Sends the pieces in order as one gathered write where the system allows, continuing after short
// sends (at most 8 pieces). Returns the total or the first failure.
int NetSendAllV(const NetConn& conn, std::span<const iovec> pieces);

// A connection shared between one reading thread, writing threads and the threads that may end it.
// Each read or write borrows the connection for its duration (NetBorrow below). Stop() shuts the
// socket down at once, waking any borrower blocked in poll/recv/send, but the descriptor is closed
// only when the last borrower has returned it, so its number is never reused under a thread still
// using it. Thread-safe; the object must outlive every borrower.
//
// Typical use for one HSMS connection: the accept or connect path Attach()es the new connection; the
// connection thread reads with TCPRead(shared, ...) and the send thread writes with
// TCPWrite(shared, ...), each borrowing it per call; whichever thread ends the connection calls
// Stop(), which makes a blocked read or write return -108 at once; the owner waits with
// WaitClosed() before it attaches the next connection.
class NetSharedConn {
  public:
    NetSharedConn() = default;
    NetSharedConn(const NetSharedConn&) = delete;
    NetSharedConn& operator=(const NetSharedConn&) = delete;
    ~NetSharedConn();  // closes what is still held (no borrower may remain)

    // Takes over an open connection; the caller's record is cleared (socket -1). 0; -22 when conn has
    // no socket; -16 while a previous connection is still held or closing.
    int Attach(NetConn& conn);

    // Borrows the connection: fills out with a copy of the record and returns 0, or -9 when there is
    // none or it is being stopped. Every successful Borrow is paired with one Return.
    int Borrow(NetConn& out);
    void Return();

    // Ends the connection: shutdown both ways now, close after the last Return (at once when nobody
    // borrows it). Returns 0 when this call ended it, -9 when there was none or it was already ending.
    int Stop();

    // Waits until no connection is held (closed or never attached), at most timeoutMs (< 0: no
    // limit). Returns true when none is held.
    bool WaitClosed(int timeoutMs);
    // Waits until at least one borrower holds the connection, at most timeoutMs. True when one does.
    bool WaitBorrowed(int timeoutMs);

    // The descriptor held (for display), -1 when none; and whether one is held and not stopping.
    int Socket() const;
    bool Connected() const;

  private:
    void CloseLocked();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    NetConn conn_{};
    int users_ = 0;
    bool stopping_ = false;
};

// Borrows a NetSharedConn for one scope: ok() tells whether a connection was had.
class NetBorrow {
  public:
    explicit NetBorrow(NetSharedConn& shared) : shared_(shared), rc_(shared.Borrow(conn_)) {}
    ~NetBorrow() {
        if (rc_ == 0) shared_.Return();
    }
    NetBorrow(const NetBorrow&) = delete;
    NetBorrow& operator=(const NetBorrow&) = delete;

    bool ok() const { return rc_ == 0; }
    int rc() const { return rc_; }
    NetConn& conn() { return conn_; }

  private:
    NetSharedConn& shared_;
    NetConn conn_{};
    int rc_;
};
