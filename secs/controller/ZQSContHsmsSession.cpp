// ZQSContHsms session: the connection state xstat and the per-device states devst (HSMS-GS), the
// handler of every received S-type, the send handlers of the send thread (data, Select, Deselect,
// Linktest, Reject, Separate, also the test-mode sends 71-76 at will), the link test interval and the
// suppression of automatic control responses (UCW_NOSELECTRSP, UCW_NODESELRSP, UCW_NOLINKRSP).
//
// States: 0 not connected, 1 connected, 2 select in progress, 3 selected, 4 deselect in progress. In
// single-session mode xstat and every devst entry hold the same value; in per-device mode each device
// has its entry and xstat is derived after every change. Every change is made under lockProcess and
// followed by the status change report, the publication into the user block and a wake-up of the line
// waiters; the states are read without a lock.
//
// Threads: the receive handlers run on the thread that reads the connection, the send handlers on the
// send thread, ContLinkTest on the control thread. A handler that needs an answer on the line puts a
// request on the send queue; the send thread, woken by the put, writes it at once.
//
// Validated input: session ids are looked up in the device table before a device state is touched;
// an unknown id gives status 4 or E_NODEV, never an index.
#include <cstring>

#include "ZQSContHsms.h"
#include "ZQWResult.h"

namespace {

bool Equip(const ContControlBlock& cb) {
    return (SecsMode(cb) & SECSMODE_EQUIP) != 0;
}
bool Passive(const ContControlBlock& cb) {
    return (SecsMode(cb) & SECSMODE_ACTIVE) == 0;
}
bool TestRequest(int req) {
    return req >= CQ_T_SELECT_REQ && req <= 79;
}
int DeviceCount(const ContControlBlock& cb) {
    return std::min<int>(cb.cfg.ndev, static_cast<int>(cb.cfg.devst.size()));
}

// Status change report and publication (lockProcess held).
void Report(ContControlBlock& cb) {
    LibConfig& c = cb.cfg;
    const int n = DeviceCount(cb);
    std::vector<int> ids(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ids[std::size_t(i)] = c.devid[std::size_t(i)];
    if (c.devss.size() < c.devst.size()) c.devss.resize(c.devst.size());
    if ((ContUserControl(cb) & UCW_QUIET) == 0) {
        TraceStatusChange(cb.trace, cb.xstat.load(), cb.xstatPrev, c.devst.data(), c.devss.data(), ids.data(),
                          n, HsmsPerDevice(cb));
    } else {
        cb.xstatPrev = cb.xstat.load();
        for (int i = 0; i < n; ++i) c.devss[std::size_t(i)] = static_cast<std::uint8_t>(ContDevState(cb, i));
    }
    ContPublish(cb);
    HsmsPublishLine(cb);
}

// The state a request or a message addresses: the device's in per-device mode, else xstat; -1 for
// an unknown device in per-device mode.
int Addressed(ContControlBlock& cb, int index) {
    if (!HsmsPerDevice(cb)) return cb.xstat.load();
    return index >= 0 ? ContDevState(cb, index) : -1;
}

// Status code from a state: `below` when under the pivot, `above` when over it, `equal` when on it;
// 4 for an unknown device in per-device mode.
int StatusFromState(ContControlBlock& cb, int index, int pivot, int below, int above, int equal) {
    const int s = Addressed(cb, index);
    if (s < 0) return 4;
    return s < pivot ? below : s > pivot ? above : equal;
}

// "RecvHSMSSetupXStat": from a to b (a below 1: from any state).
int RecvSetup(ContControlBlock& cb, int index, int from, int to) {
    if (HsmsPerDevice(cb) && index < 0) return from >= 1 ? E_NODEV : 0;
    const int s = Addressed(cb, index);
    if (from >= 1 && s != from) return E_ILSEQ;
    HsmsSetDevice(cb, index, to);
    return 0;
}

// "SendHSMSCheckXStat": the addressed state within lo..hi.
int CheckState(ContControlBlock& cb, const ContRecord* rec, int index, int lo, int hi) {
    if ((rec->opt & CQ_OPT_NOCHECK) != 0 || TestRequest(rec->req)) return 0;
    const int s = Addressed(cb, index);
    if (s < 0) return E_NODEV;
    return s >= lo && s <= hi ? 0 : E_ILSEQ;
}

// "HSMSCheckTerminate": 1 when no device is selecting or selected.
int CheckTerminate(ContControlBlock& cb) {
    if (!HsmsPerDevice(cb)) {
        const int s = cb.xstat.load();
        return s == 2 || s == 3 ? 0 : 1;
    }
    for (int i = 0; i < DeviceCount(cb); ++i) {
        const int d = ContDevState(cb, i);
        if (d == 2 || d == 3) return 0;
    }
    return 1;
}

// Session id of a control message as this side sends it.
std::uint16_t Session(ContControlBlock& cb, int devid, bool useDevice) {
    if (!useDevice) return MSSG_CONTROL_SESSION;
    std::uint16_t id = static_cast<std::uint16_t>(devid);
    if ((SecsMode(cb) & SECSMODE_HSMS15) != 0 && id != MSSG_CONTROL_SESSION)
        id = static_cast<std::uint16_t>((id & MSSG_DEVID_MASK) | (Equip(cb) ? MSSG_RBIT : 0));
    return id;
}

// A control request header with new system bytes.
MessageHeader ControlRequest(ContControlBlock& cb, int stype, std::uint16_t session) {
    MessageHeader h{};
    h.devid = session;
    const bool wbit =
        (stype == HSMS_SELECT_REQ || stype == HSMS_DESELECT_REQ || stype == HSMS_LINKTEST_REQ) &&
        (SecsMode(cb) & SECSMODE_CTLWBIT) != 0;
    h.stream = wbit ? MSSG_WBIT : 0;
    h.stype = static_cast<std::uint8_t>(stype);
    MssgSetXidWord(h, HsmsNextSystemBytes(cb));
    return h;
}

// A response to a request header: same session id and system bytes.
MessageHeader ControlResponse(const MessageHeader& req, int stype, int code) {
    MessageHeader h{};
    h.devid = req.devid;
    h.function = static_cast<std::uint8_t>(code);
    h.stype = static_cast<std::uint8_t>(stype);
    h.srcid = req.srcid;
    h.xid = req.xid;
    return h;
}

// The header as the reply to a sent request looks (for the send-side lookup of its entry).
MessageHeader AsReply(const MessageHeader& h) {
    MessageHeader r = h;
    if (r.stype != 0)
        r.stype = static_cast<std::uint8_t>(r.stype + 1);
    else
        r.function = static_cast<std::uint8_t>(r.function + 1);
    return r;
}

int PutRecv(ContControlBlock& cb, int req, int rtn, const MessageHeader& h) {
    return ContPutRecv(cb, req, rtn, &h, nullptr, 0);
}

void Count(ContControlBlock& cb, int dir, const MessageHeader& h, const std::uint8_t* body, int len) {
    ContStatCountMessage(cb, dir, h, body, len, HsmsNowMs());
}

// System bytes and session id of a register, or of its fallback when it was never set.
bool Register(ContControlBlock& cb, int first, int second, MessageHeader& h, bool session) {
    std::uint32_t sys = 0;
    std::uint16_t id = 0;
    if (!ContGetRegister(cb, first, sys, id) && !ContGetRegister(cb, second, sys, id)) return false;
    MssgSetXidWord(h, sys);
    if (session) h.devid = id;
    return true;
}

// ---- received messages ---------------------------------------------------------------------------

int RecvData(ContControlBlock& cb, ContRecord* rec, int& reject) {
    const MessageHeader& h = rec->header;
    const int dm = DevMode(cb);
    if ((h.stream & MSSG_WBIT) != 0 && (h.function & 1) != 0) ContSetRegister(cb, REG_WPRIMARY_RECV, h);
    const int index = HsmsDeviceIndex(cb, h.devid);
    // A data message for a device outside the table is checked below (S9F1); its state is xstat.
    const int state = HsmsPerDevice(cb) && index >= 0 ? ContDevState(cb, index) : cb.xstat.load();
    if (state != SESSION_SELECTED) {
        reject = HSMS_REJECT_NOT_SELECTED;
        return E_ILSEQ;
    }
    // "CheckReceivedData": device and size.
    int mark = 0;
    const HsmsConnPtr conn = HsmsCurrent(cb);
    const bool s9 = MssgHeaderStream(h) == 9;
    if ((dm & DEVMODE_NODEVCHK) == 0 && index < 0) {
        HsmsTrace(cb, conn.get(), TRACE_ILL_DEVICE, &h, ContData(rec), rec->len, __LINE__);
        if (!s9 && (dm & DEVMODE_NOS9F1) == 0) HsmsSendError(cb, h, S9_UNKNOWN_DEVICE);
        mark = E_NODEV;
    }
    if (cb.xerr1.load() == E_2BIG) {
        HsmsTrace(cb, conn.get(), TRACE_MSSGTOOBIG, &h, ContData(rec), rec->len, __LINE__);
        if (!s9 && (dm & DEVMODE_NOS9F11) == 0) HsmsSendError(cb, h, S9_TOO_LONG);
        mark = E_2BIG;
    }
    rec->req = CQ_EV_MESSAGE;
    rec->rtn = static_cast<std::int16_t>(mark);
    // Counted before it is handed on: an automatic reply can come back before this thread runs again,
    // and a reply counted ahead of its primary would show as an unexpected (Async) message.
    Count(cb, STAT_RECV, h, ContData(rec), rec->len);
    const int q = ContPutRecvMessage(cb, rec);
    if (q < 0) return q;
    return mark;
}

int RecvSelectReq(ContControlBlock& cb, const MessageHeader& h) {
    ContSetRegister(cb, REG_SELECT_RECV, h);
    ContSetRegister(cb, REG_WPRIMARY_RECV, h);
    const int index = HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, h.devid) : -1;
    const int status = StatusFromState(cb, index, 1, 2, 1, 0);
    // The state moves before the response is queued, so that the send thread finds it.
    if (status == 0) RecvSetup(cb, index, 1, 2);
    const int q = ContPutSend(cb, CQ_SELECT_RSP, 0, status, &h, nullptr, 0);
    if (q < 0 && status == 0) HsmsSetDevice(cb, index, SESSION_CONNECTED);
    return q < 0 ? q : 0;
}

int RecvSelectRsp(ContControlBlock& cb, const MessageHeader& h) {
    const int index = HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, h.devid) : -1;
    if (Addressed(cb, index) != 2) return E_ILSEQ;
    if (!HsmsPerDevice(cb) && Passive(cb)) return 0;
    const int status = h.function;
    if (status == 0 || status == 1 || (HsmsPerDevice(cb) && status == 6)) {
        HsmsSetDevice(cb, index, SESSION_SELECTED);
        const int q = PutRecv(cb, CQ_EV_SELECTED, status, h);
        return q < 0 ? q : 0;
    }
    HsmsSetDevice(cb, index, SESSION_CONNECTED);
    return 0;
}

int RecvDeselectReq(ContControlBlock& cb, const MessageHeader& h) {
    ContSetRegister(cb, REG_DESELECT_RECV, h);
    ContSetRegister(cb, REG_WPRIMARY_RECV, h);
    const int index = HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, h.devid) : -1;
    const int status = StatusFromState(cb, index, 3, 1, 2, 0);
    if (status == 0) RecvSetup(cb, index, 3, 4);
    const int q = ContPutSend(cb, CQ_DESELECT_RSP, 0, status, &h, nullptr, 0);
    if (q < 0 && status == 0) HsmsSetDevice(cb, index, SESSION_SELECTED);
    return q < 0 ? q : 0;
}

int RecvDeselectRsp(ContControlBlock& cb, const MessageHeader& h) {
    const int index = HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, h.devid) : -1;
    if (Addressed(cb, index) != 4) return E_ILSEQ;
    int r = 0;
    if (h.function == 0) {
        HsmsSetDevice(cb, index, SESSION_CONNECTED);
        const int q = PutRecv(cb, CQ_EV_DESELECTED, h.function, h);
        if (q < 0) r = q;
    } else {
        HsmsSetDevice(cb, index, SESSION_SELECTED);
    }
    if (r == 0 && (SecsMode(cb) & SECSMODE_ENDIDLE) != 0) r = CheckTerminate(cb);
    return r;
}

int RecvLinktestReq(ContControlBlock& cb, const MessageHeader& h) {
    ContSetRegister(cb, REG_LINKTEST_RECV, h);
    const int q = ContPutSend(cb, CQ_LINKTEST_RSP, 0, 0, &h, nullptr, 0);
    return q < 0 ? q : 0;
}

int RecvSeparateReq(ContControlBlock& cb, const MessageHeader& h) {
    if (cb.xstat.load() == SESSION_NOT_CONNECTED) return E_ILSEQ;
    if (!HsmsPerDevice(cb)) return 1;
    const int index = HsmsDeviceIndex(cb, h.devid);
    int r;
    if (index >= 0) HsmsSetDevice(cb, index, SESSION_CONNECTED);
    if ((SecsMode(cb) & SECSMODE_SEPEND) != 0)
        r = 1;
    else if (index < 0)
        r = E_NODEV;
    else
        r = CheckTerminate(cb);
    const int q = PutRecv(cb, CQ_EV_SEPARATED, r, h);
    return q < 0 && r == 0 ? q : r;
}

// ---- send handlers -------------------------------------------------------------------------------

const TcpSendOptions* Options(const ContRecord* rec) {
    return (rec->xopt.xmod & TCP_OPT_ON) != 0 ? &rec->xopt : nullptr;
}

int SendData(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec, const std::uint8_t* body) {
    MessageHeader h = rec->header;
    const int index = HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, h.devid) : -1;
    int r = CheckState(cb, rec, index, 3, 3);
    if (r < 0) return r;
    if (HsmsKey(cb.cfg.SRCID0) == HsmsKey(cb.cfg.SRCID1) && (h.function & 1) != 0 &&
        (rec->opt & CQ_OPT_OWNXID) == 0)
        MssgSetXidWord(h, HsmsNextSystemBytes(cb));
    h.ptype = 0;
    h.stype = 0;
    r = HsmsTXAdd(cb, h);
    if (r < 0) return r;
    const bool entry = r > 0;
    // A primary is counted (and its reply time started) before it leaves: its reply may be read before
    // this thread runs again, and a reply counted ahead of its primary would show as asynchronous.
    const bool primary = (h.function & 1) != 0;
    if (primary) Count(cb, STAT_SENT, h, body, rec->len);
    const int n = HsmsWrite(cb, conn, h, body, rec->len, Options(rec), __LINE__);
    if (entry) HsmsSearchDel(cb, AsReply(h), n >= 0, nullptr, 0);
    if (n >= 0) rec->header = h;
    if (n < 0) return n;
    if (!primary) Count(cb, STAT_SENT, h, body, rec->len);
    ContSetRegister(cb, REG_LAST_SENT, h);
    return 0;
}

// Select.req and Deselect.req: state check, header, transaction, state change, write, undo.
int SendRequest(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec, int stype, int need,
                int during, int sentRegister) {
    const bool test = TestRequest(rec->req);
    const int index = HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, rec->header.devid) : -1;
    int r = CheckState(cb, rec, index, need, need);
    if (r < 0) return r;
    const bool useDevice = (SecsMode(cb) & SECSMODE_CTLDEV) != 0 || HsmsPerDevice(cb);
    const MessageHeader h = ControlRequest(cb, stype, Session(cb, rec->header.devid, useDevice));
    r = HsmsTXAdd(cb, h);
    if (r < 0) return r;
    const bool entry = r > 0;
    if (!test) HsmsSetLive(cb, conn, index, during);
    const int n = HsmsWrite(cb, conn, h, nullptr, 0, Options(rec), __LINE__);
    if (n < 0 && !test) HsmsSetLive(cb, conn, index, need);
    if (entry) HsmsSearchDel(cb, AsReply(h), n >= 0, nullptr, 0);
    ContSetRegister(cb, sentRegister, h);
    ContSetRegister(cb, REG_LAST_SENT, h);
    if (n >= 0) rec->header = h;
    return n < 0 ? n : 0;
}

// Select.rsp and Deselect.rsp.
int SendResponse(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec, bool select) {
    const int req = rec->req;
    const bool test = TestRequest(req);
    MessageHeader in = rec->header;
    if (test) {
        const int recv = select ? REG_SELECT_RECV : REG_DESELECT_RECV;
        const int sent = select ? REG_SELECT_SENT : REG_DESELECT_SENT;
        MessageHeader from = in;
        if (Register(cb, recv, sent, from, true)) {
            MssgSetXidWord(in, MssgXidWord(from));
            if (in.devid == MSSG_CONTROL_SESSION) in.devid = from.devid;
        }
    }
    const int index = HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, in.devid) : -1;
    const int given = rec->rtn & 0xFF;
    int status;
    if ((rec->rtn & CQ_RTN_GIVEN) != 0 && given != 255)
        status = given;
    else
        status = select ? StatusFromState(cb, index, 2, 2, 1, given)
                 // The automatic response finds the state the received request left: 4 when it was accepted
                 // (or when our own Deselect.req is pending), below 4 when it was not.
                 : test ? StatusFromState(cb, index, 3, 1, 2, given)
                        : StatusFromState(cb, index, 4, 1, 2, given);
    if ((ContUserControl(cb) & (select ? UCW_NOSELECTRSP : UCW_NODESELRSP)) != 0) return 0;
    const MessageHeader h = ControlResponse(in, select ? HSMS_SELECT_RSP : HSMS_DESELECT_RSP, status);
    // The state the response leads to (and its event) comes before the write: the peer may act on the
    // response at once, and what it sends next must find the new state.
    const bool ok = status == 0 || status == 1;
    // Deselect.rsp 1 ("not established") answers a request that found no selected session: the state
    // stays as it was, so that a Select.req of ours still waiting for its answer is not forgotten.
    const bool keep = test || (!select && status == 1);
    if (!keep && HsmsSetLive(cb, conn, index, select ? (ok ? 3 : 1) : (ok ? 1 : 3)) && status == 0)
        PutRecv(cb, select ? CQ_EV_SELECTED : CQ_EV_DESELECTED, 0, h);
    const int n = HsmsWrite(cb, conn, h, nullptr, 0, Options(rec), __LINE__);
    if (n >= 0) rec->header = h;
    ContSetRegister(cb, REG_LAST_SENT, h);
    if (test) return n < 0 ? n : 0;
    if (n < 0) {
        if (!keep) HsmsSetLive(cb, conn, index, select ? 1 : 3);
        return n;
    }
    return !select && (SecsMode(cb) & SECSMODE_ENDIDLE) != 0 ? CheckTerminate(cb) : 0;
}

int SendLinktestReq(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec) {
    const MessageHeader h = ControlRequest(cb, HSMS_LINKTEST_REQ, MSSG_CONTROL_SESSION);
    int r = HsmsTXAdd(cb, h);
    if (r < 0) return r;
    const bool entry = r > 0;
    const int n = HsmsWrite(cb, conn, h, nullptr, 0, Options(rec), __LINE__);
    if (entry) HsmsSearchDel(cb, AsReply(h), n >= 0, nullptr, 0);
    if (n >= 0) rec->header = h;
    if (n < 0) return n;
    cb.linkTestTime.store(HsmsNowMs());
    ContSetRegister(cb, REG_LINKTEST_SENT, h);
    ContSetRegister(cb, REG_LAST_SENT, h);
    return 0;
}

int SendLinktestRsp(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec) {
    MessageHeader in = rec->header;
    if (TestRequest(rec->req)) {
        Register(cb, REG_LINKTEST_RECV, REG_LINKTEST_SENT, in, false);
        in.devid = MSSG_CONTROL_SESSION;
    }
    if ((ContUserControl(cb) & UCW_NOLINKRSP) != 0) return 0;
    const MessageHeader h = ControlResponse(in, HSMS_LINKTEST_RSP, 0);
    const int n = HsmsWrite(cb, conn, h, nullptr, 0, Options(rec), __LINE__);
    if (n >= 0) rec->header = h;
    return n < 0 ? n : 0;
}

int SendReject(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec) {
    const MessageHeader& rejected = rec->header;
    const int reason = rec->rtn & 0xFF;
    MessageHeader h{};
    h.devid = rejected.devid;
    if (rec->req == CQ_REJECT && h.devid == MSSG_CONTROL_SESSION) {
        // The API's Reject without a session: that of the last W-bit primary received.
        std::uint32_t sys;
        std::uint16_t id;
        if (ContGetRegister(cb, REG_WPRIMARY_RECV, sys, id) || ContGetRegister(cb, REG_LAST_SENT, sys, id))
            h.devid = id;
    }
    h.stream = reason == 2 ? rejected.ptype : rejected.stype;
    h.function = static_cast<std::uint8_t>(reason);
    h.stype = HSMS_REJECT_REQ;
    h.srcid = rejected.srcid;
    h.xid = rejected.xid;
    const int n = HsmsWrite(cb, conn, h, nullptr, 0, Options(rec), __LINE__);
    if (n >= 0) rec->header = h;
    return n < 0 ? n : 0;
}

int SendSeparate(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec) {
    const int sm = SecsMode(cb);
    const int index = HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, rec->header.devid) : -1;
    int r = CheckState(cb, rec, index, 1, 4);
    if (r < 0) return r;
    const bool useDevice = (sm & SECSMODE_CTLDEV) != 0 && !(HsmsPerDevice(cb) && (sm & SECSMODE_SEPEND) != 0);
    const MessageHeader device = rec->header;
    const MessageHeader h = ControlRequest(cb, HSMS_SEPARATE_REQ, Session(cb, device.devid, useDevice));
    const int n = HsmsWrite(cb, conn, h, nullptr, 0, Options(rec), __LINE__);
    if (n >= 0) rec->header = h;
    if (n < 0) return n;
    ContSetRegister(cb, REG_LAST_SENT, h);
    if (!HsmsPerDevice(cb)) return 1;
    if (index >= 0) HsmsSetLive(cb, conn, index, 1);
    if ((sm & SECSMODE_SEPEND) != 0)
        r = 1;
    else if (index < 0)
        r = E_NODEV;
    else
        r = (sm & SECSMODE_ENDIDLE) != 0 ? CheckTerminate(cb) : 0;
    PutRecv(cb, CQ_EV_SEPARATED, r, device);
    return r;
}

}  // namespace

// ---- states --------------------------------------------------------------------------------------

bool HsmsPerDevice(const ContControlBlock& cb) {
    return (SecsMode(cb) & SECSMODE_PERDEV) != 0;
}

int HsmsDeviceIndex(ContControlBlock& cb, int sessionId) {
    return LibFindDevice(cb.cfg, static_cast<std::uint16_t>(sessionId));
}

void HsmsSetAll(ContControlBlock& cb, int state) {
    {
        LockHold hold(cb.lockProcess);
        for (std::size_t i = 0; i < cb.cfg.devst.size(); ++i) ContSetDevState(cb, int(i), state);
        cb.xstat.store(state);
        Report(cb);
    }
    HsmsNotify(cb);
}

void HsmsSetDevice(ContControlBlock& cb, int index, int state) {
    if (!HsmsPerDevice(cb)) {
        HsmsSetAll(cb, state);
        return;
    }
    if (index < 0) return;
    {
        LockHold hold(cb.lockProcess);
        ContSetDevState(cb, index, state);
        bool any3 = false, any2 = false, all14 = true;
        for (int i = 0; i < DeviceCount(cb); ++i) {
            const int d = ContDevState(cb, i);
            any3 |= d == SESSION_SELECTED;
            any2 |= d == SESSION_SELECTING;
            all14 &= d == SESSION_CONNECTED || d == SESSION_DESELECTING;
        }
        if (any3)
            cb.xstat.store(SESSION_SELECTED);
        else if (any2)
            cb.xstat.store(SESSION_SELECTING);
        else if (all14)
            cb.xstat.store(SESSION_CONNECTED);
        else if (state > SESSION_NOT_CONNECTED)
            cb.xstat.store(state);
        Report(cb);
    }
    HsmsNotify(cb);
}

bool HsmsSetLive(ContControlBlock& cb, const HsmsConnPtr& conn, int index, int state) {
    // Under lockProcess from the look to the change: a close that comes meanwhile sets its 0 after
    // this change, never before it.
    LockHold hold(cb.lockProcess);
    if (!conn || conn->closed.load() || HsmsCurrent(cb) != conn) return false;
    HsmsSetDevice(cb, index, state);
    return true;
}

void HsmsClearReport(ContControlBlock& cb) {
    LockHold hold(cb.lockProcess);
    cb.xstatPrev = 0;
    std::fill(cb.cfg.devss.begin(), cb.cfg.devss.end(), 0);
}

// ---- dispatch ------------------------------------------------------------------------------------

int HsmsRecvMessage(ContControlBlock& cb, ContRecord* rec, int& reject) {
    const MessageHeader h = rec->header;
    switch (h.stype) {
        case HSMS_DATA:
            return RecvData(cb, rec, reject);
        case HSMS_SELECT_REQ:
            return RecvSelectReq(cb, h);
        case HSMS_SELECT_RSP:
            return RecvSelectRsp(cb, h);
        case HSMS_DESELECT_REQ:
            return RecvDeselectReq(cb, h);
        case HSMS_DESELECT_RSP:
            return RecvDeselectRsp(cb, h);
        case HSMS_LINKTEST_REQ:
            return RecvLinktestReq(cb, h);
        case HSMS_LINKTEST_RSP:
            return 0;
        case HSMS_REJECT_REQ: {
            const int q = PutRecv(cb, CQ_EV_REJECTED, 0, h);
            return q < 0 ? q : 0;
        }
        case HSMS_SEPARATE_REQ:
            return RecvSeparateReq(cb, h);
        default:
            reject = HSMS_REJECT_STYPE;
            return E_INVAL;
    }
}

int HsmsSendRequest(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec, int recLength) {
    (void)recLength;
    switch (rec->req) {
        case CQ_DATA:
            return SendData(cb, conn, rec, ContData(rec));
        case CQ_SELECT_REQ:
        case CQ_T_SELECT_REQ:
        case CQ_SELECT:
            return SendRequest(cb, conn, rec, HSMS_SELECT_REQ, 1, 2, REG_SELECT_SENT);
        case CQ_SELECT_RSP:
        case CQ_T_SELECT_RSP:
            return SendResponse(cb, conn, rec, true);
        case CQ_DESELECT_REQ:
        case CQ_T_DESELECT_REQ:
        case CQ_DESELECT:
            return SendRequest(cb, conn, rec, HSMS_DESELECT_REQ, 3, 4, REG_DESELECT_SENT);
        case CQ_DESELECT_RSP:
        case CQ_T_DESELECT_RSP:
            return SendResponse(cb, conn, rec, false);
        case CQ_LINKTEST_REQ:
        case CQ_T_LINKTEST_REQ:
            return SendLinktestReq(cb, conn, rec);
        case CQ_LINKTEST_RSP:
        case CQ_T_LINKTEST_RSP:
            return SendLinktestRsp(cb, conn, rec);
        case CQ_REJECT_REQ:
        case CQ_REJECT:
            return SendReject(cb, conn, rec);
        case CQ_SEPARATE_REQ:
        case CQ_SEPARATE:
            return SendSeparate(cb, conn, rec);
        default:
            return E_INVAL;
    }
}

int HsmsSendData(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec, const std::uint8_t* body) {
    return SendData(cb, conn, rec, body);
}

int HsmsSendReject(ContControlBlock& cb, const MessageHeader& rejected, int reason) {
    return ContPutSend(cb, CQ_REJECT_REQ, 0, reason, &rejected, nullptr, 0);
}

void ContLinkTest(ContControlBlock& cb) {
    if ((SecsMode(cb) & SECSMODE_HSMS) == 0) return;
    const int interval = HsmsKey(cb.cfg.LINKINT);
    if (interval < 1) return;
    const std::int64_t now = HsmsNowMs();
    const std::int64_t last = cb.linkTestTime.load();
    if (last == 0) {
        cb.linkTestTime.store(now);
        return;
    }
    if (last + std::int64_t(interval) * 1000 > now) return;
    cb.linkTestTime.store(now);
    ContLog(cb, 6, "CT", "Send LinkTest");
    ContPutSend(cb, CQ_LINKTEST_REQ, 0, 0, nullptr, nullptr, 0);
}
