// Result codes shared by every layer.
//
// Every operation returns a signed 32-bit integer: 0 or a positive count, size, index or handle on
// success, a negative code on failure. Inside the support library and the controller the codes are
// errno-style numbers (the EZ_ names below, plus the E_ names that coincide with them); the
// communication API turns them into the public E_ codes with CommNormalize (secs/config/ZQSCommErr.h).
//
// System errors are mapped onto these numbers once, at the file and socket layers, by
// ZQWErrnoCode(); never negate errno directly: Linux numbers collide with the public codes.
#pragma once

#include <cerrno>

// Public codes (also the internal ones where the numbers agree).
constexpr int E_OK = 0;
constexpr int E_NOENT = -2;
constexpr int E_INTR = -4;
constexpr int E_IO = -5;
constexpr int E_2BIG = -7;
constexpr int E_NOEXEC = -8;
constexpr int E_BADF = -9;
constexpr int E_NOMEM = -12;
constexpr int E_ACCES = -13;
constexpr int E_FAULT = -14;
constexpr int E_BUSY = -16;
constexpr int E_NODEV = -19;
constexpr int E_INVAL = -22;
constexpr int E_NOSPC = -28;
constexpr int E_ILSEQ = -42;
constexpr int E_PROTO = -61;
constexpr int E_ADDRINUSE = -226;
constexpr int E_NETDOWN = -228;
constexpr int E_CONNRESET = -232;
constexpr int E_TIMEDOUT = -238;
constexpr int E_CONNREFUSED = -239;
constexpr int E_NOTSUP = -251;
constexpr int E_DEFITEM = -941;   // data item definition table full
constexpr int E_DEFMSSG = -942;   // message definition table full
constexpr int E_DEFMITEM = -943;  // per-message item table full
constexpr int E_DEFDATA = -944;   // item value / check data area full
constexpr int E_NODATA = -951;
constexpr int E_CONN_ERR = -961;
constexpr int E_ILLBLOCK = -980;
constexpr int E_T1TIMEDOUT = -981;
constexpr int E_T2TIMEDOUT = -982;
constexpr int E_T3TIMEDOUT = -983;
constexpr int E_T4TIMEDOUT = -984;
constexpr int E_T5TIMEDOUT = -985;
constexpr int E_T6TIMEDOUT = -986;
constexpr int E_T7TIMEDOUT = -987;
constexpr int E_T8TIMEDOUT = -988;
constexpr int E_RETRYOVER = -989;
constexpr int E_NOMSSGTO = -990;
constexpr int E_CONNECT = -991;
constexpr int E_SELECT = -992;
constexpr int E_SEPARATE = -996;
constexpr int E_REJECT = -997;
constexpr int E_DESELECT = -998;
constexpr int E_NOTCONNECT = -999;

// Internal errno-style codes that the API normalises into public ones.
constexpr int EZ_NOSYS = -40;         // function not supported      -> E_NOTSUP
constexpr int EZ_ADDRINUSE = -100;    // address in use              -> E_ADDRINUSE
constexpr int EZ_CONNREFUSED = -107;  // connection refused          -> E_CONNREFUSED
constexpr int EZ_CONNRESET = -108;    // connection reset by peer    -> E_CONNRESET
constexpr int EZ_NETDOWN = -116;      // network down                -> E_NETDOWN
constexpr int EZ_NODATA = -120;       // queue empty / no data       -> E_NODATA
constexpr int EZ_PROTO = -134;        // protocol error              -> E_PROTO
constexpr int EZ_TIMEDOUT = -138;     // timed out                   -> E_TIMEDOUT

// Maps a system errno value onto the internal code of the same meaning (one place for it).
inline int ZQWErrnoCode(int err) {
    switch (err) {
        case 0: return 0;
        case ENOENT: return E_NOENT;
        case EINTR: return E_INTR;
        case ENOMEM: return E_NOMEM;
        case EACCES:
        case EPERM: return E_ACCES;
        case EBUSY: return E_BUSY;
        case ENODEV:
        case ENXIO: return E_NODEV;
        case EINVAL: return E_INVAL;
        case ENOSPC:
        case EMFILE:
        case ENFILE:
        case ENOBUFS: return E_NOSPC;
        case EBADF: return E_BADF;
        case E2BIG:
        case EMSGSIZE: return E_2BIG;
        case EADDRINUSE:
        case EADDRNOTAVAIL: return EZ_ADDRINUSE;
        case ECONNREFUSED: return EZ_CONNREFUSED;
        case ECONNRESET:
        case EPIPE:
        case ECONNABORTED: return EZ_CONNRESET;
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH: return EZ_NETDOWN;
        case EAGAIN: return EZ_NODATA;
        case EPROTO: return EZ_PROTO;
        case ETIMEDOUT: return EZ_TIMEDOUT;
        case ENOSYS:
        case EOPNOTSUPP: return EZ_NOSYS;
        default: return E_IO;
    }
}
