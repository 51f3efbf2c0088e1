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

int CommGetInfo(CommControlBlock& cb, int code, void* buf, int buflen) {
    if (buf != nullptr && buflen > 0) std::memset(buf, 0, static_cast<std::size_t>(buflen));
    if (cb.mark.load() == 0) return E_BADF;
    const LibConfig& c = cb.cfg;
    auto text = [&](const std::string& s) {
        if (buf == nullptr || buflen <= 0) return static_cast<int>(s.size());
        return static_cast<int>(StrCopyField(static_cast<char*>(buf), static_cast<std::size_t>(buflen), s));
    };
    switch (code) {
        case 2:
            return ContKey(c.SECSMODE);
        case 3:
            return ContKey(c.DEVMODE);
        case 4:
            return c.ndev;
        case 5:
            return c.XDEV;
        case 6:
            return c.XMSGSIZE;
        case 7:
            return c.XTRANX;
        case 19: {
            if (buf == nullptr) return 0;
            const int n = std::min<int>(c.ndev, buflen / static_cast<int>(sizeof(std::int32_t)));
            if (n > 0) std::memcpy(buf, c.devid.data(), std::size_t(n) * sizeof(std::int32_t));
            return n;
        }
        case 20:
            return text(c.SDEVICE);
        case 21:
            return text(c.HOST);
        case 22: {
            std::lock_guard<std::mutex> lock(cb.user.hostMutex);
            return text(cb.user.ahost);
        }
        case 23:
            return c.PORT;
        case 24:
            return ContKey(c.LINKINT);
        case 25:
            return ContKey(c.XRETRY);
        case 31:
            return ContKey(c.T1);
        case 32:
            return ContKey(c.T2);
        case 33:
            return ContKey(c.T3);
        case 34:
            return ContKey(c.T4);
        case 35:
            return ContKey(c.T5);
        case 36:
            return ContKey(c.T6);
        case 37:
            return ContKey(c.T7);
        case 38:
            return ContKey(c.T8);
        case 40:
            return c.THSTACKUSR;
        case 41:
            return c.THSTACKSYS;
        case 47: {
            LockHold hold(cb.lockp);
            return text(c.TRCTHOST);
        }
        case 48:
            return ContKey(c.TRCTPORT);
        case 50:
            return text(c.TRCDIR);
        case 51:
            return ContKey(c.TRCTTYPE);
        case 52:
            return ContKey(c.TRCTOUT);
        case 53:
            return ContKey(c.TRCTLEVEL);
        case 54:
            return ContKey(c.TRCTATTR);
        case 55:
            return ContKey(c.TRCTSIZE);
        case 70: {
            LockHold hold(cb.lockp);
            return text(c.MDMSSG);
        }
        case 71:
            return ContKey(c.MDMXITEM);
        case 72:
            return ContKey(c.MDMXMSSG);
        case 73:
            return ContKey(c.MDMXMITEM);
        case 74:
            return ContKey(c.MDMXPOOL);
        case 110:
            return cb.rlen.load();
        case 115:
            return cb.xerr.load();
        case 116:
            return cb.user.xerr1.load();
        case 120:
            return cb.xeps0.load();
        case 121:
            return cb.xeps1.load();
        case 122:
            return cb.xeps2.load();
        case 130:
            return cb.user.acbuo.load();
        case 131:
            return cb.omode;
        case 132:
            return cb.xapp;
        case 133:
            return cb.xmode;
        case 134: {
            LockHold hold(cb.lockp);
            return cb.xid;
        }
        case 135:
            return cb.user.ntx.load();
        case 140:
            return StateOf(cb);
        case 141:
            return cb.sstat.load();
        case 142:
            return cb.ustat.load();
        case 150:
            return text(c.xdir);
        case 151:
            return text(c.xini);
        case 152:
            return text(c.xsect);
        case 431:
            return cb.user.serialFd.load();
        case 432:
            return cb.user.listenFd.load();
        case 433:
            return cb.user.connFd.load();
        case 434:
            return cb.user.traceConnected.load();
        case 435:
            return cb.user.lineFd.load();
        default:
            return 0;
    }
}
