// ZQSCommInfo: state and information queries of the communication API — session and device states,
// header byte order, statistics requests and queries, the last error and step, and the information
// codes of CommGetInfo.
//
// Threads: any thread. Numbers that a re-read may change are read with ContKey; texts that it may
// change (TRCTHOST, MDMSSG) under the process lock lockp; the peer address under the user block's
// host lock. Validated input: information buffers against their size (texts cut and terminated).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ZQSCommIn.h"
#include "ZQWResult.h"
#include "ZQWString.h"

using namespace commi;

// ---- state and information --------------------------------------------------------------------------

int CommTraceOutlet(CommControlBlock& cb, int on) {
    return cb.user.traceOutlet.exchange(on != 0 ? 1 : 0);
}

void CommRecvInlineHold(CommControlBlock& cb, const std::atomic<int>* word) {
    cb.recvHold = word;
}

int CommStatus(CommControlBlock& cb) {
    return StateOf(cb);
}

int CommDeviceStatus(CommControlBlock& cb, int devid) {
    if (cb.mark.load() == 0) return 0;
    const int idx = LibFindDevice(cb.cfg, devid);
    if (idx < 0) return E_NODEV;
    return DevState(cb, std::size_t(idx));
}

int CommHeaderOrder(CommControlBlock& cb, int mode, MessageHeader* header) {
    if (header == nullptr) return E_INVAL;
    auto swap16 = [](std::uint16_t v) { return static_cast<std::uint16_t>(v << 8 | v >> 8); };
    header->devid = swap16(header->devid);
    header->srcid = swap16(header->srcid);
    header->xid = swap16(header->xid);
    if (!Hsms(cb)) std::swap(header->ptype, header->stype);
    if ((mode & COMM_ORDER_SWAPXID) != 0) std::swap(header->srcid, header->xid);
    return 0;
}

int CommStatClear(CommControlBlock& cb) {
    cb.user.acbuo.fetch_or(UCW_STATCLEAR);
    return 0;
}

int CommStatWrite(CommControlBlock& cb, int form) {
    if (form == 0)
        cb.user.acbuo.fetch_or(UCW_STATTEXT);
    else if (form == 1)
        cb.user.acbuo.fetch_or(UCW_STATCSV);
    else
        return form;
    return 0;
}

int CommStatGet(CommControlBlock& cb, int direction, int sf, ContStatRecord* out) {
    std::shared_ptr<ContStatTable> t;
    {
        std::lock_guard<std::mutex> lock(cb.user.statMutex);
        t = cb.user.stats;
    }
    if (t == nullptr || out == nullptr) return -1;
    return ContStatGet(*t, direction, sf, *out);
}

int CommLastError(CommControlBlock& cb) {
    return cb.xerr.load();
}

int CommLastStep(CommControlBlock& cb) {
    return cb.xeps0.load();
}

int CommGetError(CommControlBlock& cb, int* step) {
    if (step != nullptr) *step = cb.xeps0.load();
    return cb.xerr.load();
}

namespace {

// The configuration numbers of CommGetInfo, read as a re-read left them.
struct InfoNumber {
    int code;
    std::int32_t LibConfig::*field;
};
constexpr InfoNumber kInfoNumbers[] = {
    {COMM_INFO_SECSMODE, &LibConfig::SECSMODE},
    {COMM_INFO_DEVMODE, &LibConfig::DEVMODE},
    {COMM_INFO_NDEV, &LibConfig::ndev},
    {COMM_INFO_XDEV, &LibConfig::XDEV},
    {COMM_INFO_XMSGSIZE, &LibConfig::XMSGSIZE},
    {COMM_INFO_XTRANX, &LibConfig::XTRANX},
    {COMM_INFO_PORT, &LibConfig::PORT},
    {COMM_INFO_LINKINT, &LibConfig::LINKINT},
    {COMM_INFO_XRETRY, &LibConfig::XRETRY},
    {COMM_INFO_T1, &LibConfig::T1},
    {COMM_INFO_T1 + 1, &LibConfig::T2},
    {COMM_INFO_T1 + 2, &LibConfig::T3},
    {COMM_INFO_T1 + 3, &LibConfig::T4},
    {COMM_INFO_T1 + 4, &LibConfig::T5},
    {COMM_INFO_T1 + 5, &LibConfig::T6},
    {COMM_INFO_T1 + 6, &LibConfig::T7},
    {COMM_INFO_T8, &LibConfig::T8},
    {COMM_INFO_THSTACKUSR, &LibConfig::THSTACKUSR},
    {COMM_INFO_THSTACKSYS, &LibConfig::THSTACKSYS},
    {COMM_INFO_TRCTPORT, &LibConfig::TRCTPORT},
    {COMM_INFO_TRCTTYPE, &LibConfig::TRCTTYPE},
    {COMM_INFO_TRCTOUT, &LibConfig::TRCTOUT},
    {COMM_INFO_TRCTLEVEL, &LibConfig::TRCTLEVEL},
    {COMM_INFO_TRCTATTR, &LibConfig::TRCTATTR},
    {COMM_INFO_TRCTSIZE, &LibConfig::TRCTSIZE},
    {COMM_INFO_MDMXITEM, &LibConfig::MDMXITEM},
    {COMM_INFO_MDMXMSSG, &LibConfig::MDMXMSSG},
    {COMM_INFO_MDMXMITEM, &LibConfig::MDMXMITEM},
    {COMM_INFO_MDMXPOOL, &LibConfig::MDMXPOOL},
};

// The configuration texts; `locked`: a re-read may replace it, so it is read under the process lock.
struct InfoText {
    int code;
    std::string LibConfig::*field;
    bool locked;
};
const InfoText kInfoTexts[] = {
    {COMM_INFO_SDEVICE, &LibConfig::SDEVICE, false},  {COMM_INFO_HOST, &LibConfig::HOST, false},
    {COMM_INFO_TRCTHOST, &LibConfig::TRCTHOST, true}, {COMM_INFO_TRCDIR, &LibConfig::TRCDIR, false},
    {COMM_INFO_MDMSSG, &LibConfig::MDMSSG, true},     {COMM_INFO_XDIR, &LibConfig::xdir, false},
    {COMM_INFO_XINI, &LibConfig::xini, false},        {COMM_INFO_XSECT, &LibConfig::xsect, false},
};

// A text into the caller's buffer (cut and terminated); its length, or its full length without a buffer.
int InfoCopyText(const std::string& s, void* buf, int buflen) {
    if (buf == nullptr || buflen <= 0) return static_cast<int>(s.size());
    return static_cast<int>(StrCopyField(static_cast<char*>(buf), static_cast<std::size_t>(buflen), s));
}

// The values of the session (COMM_INFO_RLEN and above, the device-ID list and the peer); 0 for others.
int InfoSession(CommControlBlock& cb, int code, void* buf, int buflen) {
    switch (code) {
        case COMM_INFO_DEVICE_IDS: {
            if (buf == nullptr) return 0;
            const int n = std::min<int>(cb.cfg.ndev, buflen / static_cast<int>(sizeof(std::int32_t)));
            if (n > 0) std::memcpy(buf, cb.cfg.devid.data(), std::size_t(n) * sizeof(std::int32_t));
            return n;
        }
        case COMM_INFO_PEER: {
            std::lock_guard<std::mutex> lock(cb.user.hostMutex);
            return InfoCopyText(cb.user.ahost, buf, buflen);
        }
        case COMM_INFO_RLEN:
            return cb.rlen.load();
        case COMM_INFO_XERR:
            return cb.xerr.load();
        case COMM_INFO_XERR1:
            return cb.user.xerr1.load();
        case COMM_INFO_XEPS0:
            return cb.xeps0.load();
        case COMM_INFO_XEPS1:
            return cb.xeps1.load();
        case COMM_INFO_XEPS2:
            return cb.xeps2.load();
        case COMM_INFO_ACBUO:
            return cb.user.acbuo.load();
        case COMM_INFO_OMODE:
            return cb.omode;
        case COMM_INFO_XAPP:
            return cb.xapp;
        case COMM_INFO_XMODE:
            return cb.xmode;
        case COMM_INFO_XID: {
            LockHold hold(cb.lockp);
            return cb.xid;
        }
        case COMM_INFO_NTX:
            return cb.user.ntx.load();
        case COMM_INFO_XSTAT:
            return StateOf(cb);
        case COMM_INFO_SSTAT:
            return cb.sstat.load();
        case COMM_INFO_USTAT:
            return cb.ustat.load();
        case COMM_INFO_SERIAL_FD:
            return cb.user.serialFd.load();
        case COMM_INFO_LISTEN_FD:
            return cb.user.listenFd.load();
        case COMM_INFO_CONN_FD:
            return cb.user.connFd.load();
        case COMM_INFO_TRACE_CONNECTED:
            return cb.user.traceConnected.load();
        case COMM_INFO_LINE_FD:
            return cb.user.lineFd.load();
        default:
            return 0;
    }
}

}  // namespace

int CommGetInfo(CommControlBlock& cb, int code, void* buf, int buflen) {
    if (buf != nullptr && buflen > 0) std::memset(buf, 0, static_cast<std::size_t>(buflen));
    if (cb.mark.load() == 0) return E_BADF;
    for (const InfoNumber& n : kInfoNumbers)
        if (n.code == code) return ContKey(cb.cfg.*n.field);
    for (const InfoText& t : kInfoTexts) {
        if (t.code != code) continue;
        if (!t.locked) return InfoCopyText(cb.cfg.*t.field, buf, buflen);
        LockHold hold(cb.lockp);
        return InfoCopyText(cb.cfg.*t.field, buf, buflen);
    }
    return InfoSession(cb, code, buf, buflen);
}
