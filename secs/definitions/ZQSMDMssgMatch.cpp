// ZQSMDMssgMatch: identification of received message bodies against the definitions, the automatic
// response, and reading the items of an identified message.
//
// Identification (MDMssgFind): the body is decoded into the received region (one item definition and
// one message item per received item, values in the pool); then each candidate definition (same SF
// code, direction passes by the H/E letters) is expanded after the received items and compared item
// by item from the first received item; a ranged list matches only in the repeated search with
// flexible lists, where the candidate is expanded again with that list set to the received count. The
// first match names the received items after the definition's items.
//
// Automatic response (MDMssgAutoRes): the reply definition after the received message's own
// definition (wrapping around), a default reply (attribute D) for unidentified primaries, else SxF0
// for identified messages without a reply, or S9F3/S9F5/S9F7 with the received header (also for a
// body too large for the received region, which cannot be identified).
//
// Threads: runs under the table's lock (state 2 identification, 3 for the codec's parser) unless
// the caller holds it (MD_OPT_LOCK). Errors: E_NOENT no match, region full codes, codec errors.
// Validated input: the body comes from the peer: every item is decoded by the codec with its
// lengths checked against the body; counts are compared with the definition's bounds before use;
// a received list that claims more elements than follow simply fails to match; MDGetRecvItem never
// copies more than the caller's buffer holds.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ZQSLib.h"
#include "ZQSMDMssgIn.h"

using namespace mdi;

namespace {

// Direction passes: the attribute test of each pass (mask, value) on the H/E bits.
struct Pass {
    int want;  // required H/E bits, exactly; 0 = any definition
};

int SideBits(const MDMssgDef& m) {
    int a = m.attr & (MD_ATTR_H | MD_ATTR_E);
    return a ? a : (MD_ATTR_H | MD_ATTR_E);  // neither letter counts as both
}

bool IsEquipment(const MDTable* t) {
    return (t->secsmode & SECSMODE_EQUIP) != 0;
}

// ---- received region -------------------------------------------------------------------------------

int ParseActual(MDTable* t, const uint8_t* body, int len) {
    t->ritem0 = t->nitem;
    t->rmitem0 = t->nmitem;
    t->rpool0 = t->npool;
    t->rfirst = t->nmitem;
    t->rcount = 0;
    if (len <= 0) return 0;
    MssgObject mo;
    int rc = MssgGetOpen(&mo, MSSG_OPT_MAXLEN, body, len, nullptr, std::max(len, t->xmsgsize));
    if (rc < 0) return rc;
    // One value at a time; not cleared first (a body of a megabyte would be cleared for every message):
    // each value is taken as MssgGet wrote it, and a text gets its terminating zero here.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(len) + 1]);
    if (!buf) {
        MssgGetClose(&mo);
        return E_NOMEM;
    }
    std::vector<int32_t> open;  // elements left per open list
    while (true) {
        uint32_t form = 0;
        int esize = 0, count = 0;
        rc = MssgGet(&mo, 0, &form, &esize, &count, buf.get(), len + 1);
        if (rc == E_NODATA) {
            rc = 0;
            break;
        }
        if (rc < 0) break;
        if (t->nitem >= t->mxitem) {
            rc = E_DEFITEM;
            break;
        }
        if (t->nmitem >= t->mxmitem) {
            rc = E_DEFMITEM;
            break;
        }
        while (!open.empty() && open.back() == 0) open.pop_back();
        int depth = int(open.size());
        if (!open.empty()) open.back()--;
        int d = t->nitem++;
        MDItemDef& def = t->items[size_t(d)];
        def = MDItemDef{};
        def.index = d;
        def.form = int32_t(form);
        def.size = esize;
        def.minc = def.maxc = count;
        MDMssgItem& it = t->mitems[size_t(t->nmitem++)];
        it = MDMssgItem{};
        it.def = d;
        it.count = count;
        it.depth = depth;
        t->rcount++;
        if ((form & 0xFF) == MSSG_L) {
            if (count > 0) open.push_back(count);
            continue;
        }
        int bytes = MssgIsText(form) ? count : count * esize;
        int extra = MssgIsText(form) ? 1 : 0;  // text keeps a terminating zero byte
        if (bytes + extra > 0) {
            if (extra != 0) buf[size_t(bytes)] = 0;
            int at = PoolAdd(t, buf.get(), bytes + extra);
            if (at < 0) {
                rc = at;
                break;
            }
            it.vref[0] = at;
            it.vsz[0] = bytes;
        }
    }
    MssgGetClose(&mo);
    return rc;
}

// ---- matching --------------------------------------------------------------------------------------

size_t TrimmedLength(const uint8_t* p, size_t n) {
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
    return n;
}

// The furthest point a candidate came to before it failed (for the explanation of a message that was
// not identified): the received item, the definition item and why they did not match.
struct Miss {
    int r = -1;  // received item index (rend: the body ended); -1 none recorded
    int msg = -1;
    std::string text;
};

// The values of a set as the SML listing writes them (at most a readable length).
std::string ValueText(const MDTable* t, const MDItemDef& d, int vref, int vsz) {
    if (vsz <= 0) return MssgIsText(uint32_t(d.form)) ? "\"\"" : "(none)";
    const int count = MssgIsText(uint32_t(d.form)) || d.size <= 0 ? vsz : vsz / d.size;
    std::vector<char> buf(size_t(vsz) * 8 + 64);
    const int n = MssgItemValues(buf.data(), int(buf.size()), 0, uint32_t(d.form), 2, count,
                                 t->pool.data() + vref, nullptr);
    std::string v(buf.data(), size_t(std::max(0, n)));
    if (!v.empty() && v.back() == '>') v.pop_back();
    while (!v.empty() && v.back() == ' ') v.pop_back();
    if (v.size() > 60) v = v.substr(0, 57) + "...";
    return v;
}

std::string FormatName(int32_t form) {
    const int idx = MssgFormatIndex(uint32_t(form));
    return idx < 0 ? "?" : MssgFormatName(2, idx);
}

struct Matcher {
    MDTable* t;
    int msg;  // candidate being compared
    bool flex;
    int rend;  // index after the last received item
    Miss* miss = nullptr;

    // Records why working item w and received item r (rend: none left) did not match, when this is
    // further into the body than any earlier miss.
    void Missed(int w, int r, const char* why) {
        if (!miss || r <= miss->r) return;
        miss->r = r;
        miss->msg = msg;
        const int no = r - t->rfirst + 1;
        const bool haveW = w < t->wfirst + t->wcount;
        const MDItemDef* wd = haveW ? &t->items[size_t(t->mitems[size_t(w)].def)] : nullptr;
        std::string wname = wd ? FormatName(wd->form) + (wd->name[0] ? std::string(" ") + wd->name : "") : "";
        if (r >= rend) {
            miss->text = std::string("the body ends where ") + t->mssgs[size_t(msg)].name + " has " + wname;
            return;
        }
        const MDMssgItem& ri = t->mitems[size_t(r)];
        const MDItemDef& rd = t->items[size_t(ri.def)];
        std::string got =
            "item " + std::to_string(no) + " (" + FormatName(rd.form) + "[" + std::to_string(ri.count) + "]";
        if (!IsList(rd)) got += " " + ValueText(t, rd, ri.vref[0], ri.vsz[0]);
        got += ")";
        if (!wd) {
            miss->text = got + " is more than " + t->mssgs[size_t(msg)].name + " has";
            return;
        }
        std::string want;
        if (std::string(why) == "format") {
            want = "the definitions expect " + wname + " there";
        } else if (std::string(why) == "count") {
            const std::string hi = wd->maxc == MD_ANY ? "N" : std::to_string(wd->maxc);
            want = "the definitions accept " + wname + " with " +
                   (wd->minc == wd->maxc ? std::to_string(wd->minc) : std::to_string(wd->minc) + ".." + hi) +
                   (IsList(*wd) ? " elements" : " values");
            if (IsList(*wd) && t->mitems[size_t(w)].count != ri.count && Info(w).orig == MD_DEF_LIST)
                want = "the definitions expect a list of " + std::to_string(t->mitems[size_t(w)].count) +
                       " elements there";
        } else {
            const MDMssgItem& wi = t->mitems[size_t(w)];
            std::string sets;
            for (int k = 1; k < MD_NSETS; k++)
                if (wi.vsz[k] > 0)
                    sets += (sets.empty() ? "" : " | ") + ValueText(t, *wd, wi.vref[k], wi.vsz[k]);
            want = "the definitions accept " + wname + " = " + sets;
        }
        miss->text = got + ": " + want + " (" + t->mssgs[size_t(msg)].name + ")";
    }

    MDWorkInfo& Info(int w) { return t->winfo[size_t(w - t->wmitem0)]; }

    bool Accepts(const MDMssgItem& w, const MDItemDef& wd, const MDMssgItem& r) {
        if (wd.flags & MD_IF_FILE) return true;  // file items are never compared
        bool any = false;
        for (int s = 1; s < MD_NSETS; s++) any = any || w.vsz[s] > 0;
        if (!any) return true;
        if (FormCode(wd.form) == MSSG_K) return false;
        const uint8_t* rv = t->pool.data() + r.vref[0];
        size_t rn = size_t(r.vsz[0]);
        for (int s = 1; s < MD_NSETS; s++) {
            if (w.vsz[s] <= 0) continue;
            const uint8_t* av = t->pool.data() + w.vref[s];
            size_t an = size_t(w.vsz[s]);
            if (IsText(wd)) {
                size_t x = TrimmedLength(rv, rn), y = TrimmedLength(av, an);
                if (x == y && std::memcmp(rv, av, x) == 0) return true;
            } else if (rn >= an && std::memcmp(rv, av, an) == 0) {
                return true;
            }
        }
        return false;
    }

    // Compares working item w (and its subtree) with received item r (and its subtree). Result 0
    // match, -1 no match, or a region-full error from a re-expansion. *wn, *rn: the items after.
    int Item(int w, int r, int* wn, int* rn) {
        if (w >= t->wfirst + t->wcount || r >= rend) {
            Missed(w, r, "end");
            return -1;
        }
        const MDItemDef& wd0 = t->items[size_t(t->mitems[size_t(w)].def)];
        const MDMssgItem& ri = t->mitems[size_t(r)];
        MDItemDef& rd = t->items[size_t(ri.def)];
        if (FormCode(wd0.form) != FormCode(rd.form)) {
            Missed(w, r, "format");
            return -1;
        }
        int rc_count = ri.count;
        if (!IsList(wd0)) {
            const MDMssgItem& wi = t->mitems[size_t(w)];
            if (rc_count < wd0.minc || rc_count > wd0.maxc) {
                Missed(w, r, "count");
                return -1;
            }
            if (!Accepts(wi, wd0, ri)) {
                Missed(w, r, "value");
                return -1;
            }
            std::memcpy(rd.name, wd0.name, MD_NAMESZ);
            *wn = w + 1;
            *rn = r + 1;
            return 0;
        }
        if (Info(w).orig == MD_DEF_LIST) {
            if (rc_count != t->mitems[size_t(w)].count) {
                Missed(w, r, "count");
                return -1;
            }
        } else {
            if (rc_count < wd0.minc || rc_count > wd0.maxc) {
                Missed(w, r, "count");
                return -1;
            }
            if (!flex) return -1;
            // Expand again with this list set to the received count; the items before it stay.
            MDOverride& o = t->wover[Info(w).key];
            o.listCount = rc_count;
            o.received = true;
            int rc = Expand(t, msg, true, false);
            if (rc < 0) return rc;
        }
        const MDItemDef& wd = t->items[size_t(t->mitems[size_t(w)].def)];
        std::memcpy(rd.name, wd.name, MD_NAMESZ);
        int nchild = Info(w).nchild;
        int wc = w + 1, rr = r + 1, matched = 0;
        for (int i = 0; i < nchild; i++) {
            if (t->mitems[size_t(wc)].omit) {
                wc = Info(wc).end;  // an omitted element matches without consuming anything
                continue;
            }
            if (matched == rc_count) {
                Missed(wc, rr < rend ? rr : rend, "end");
                return -1;
            }
            int rc = Item(wc, rr, &wc, &rr);
            if (rc != 0) return rc;
            matched++;
        }
        if (matched != rc_count) return -1;
        *wn = wc;
        *rn = rr;
        return 0;
    }
};

int SearchActual(MDTable* t, int options, int sf, char* name, int namesz, Miss* miss = nullptr) {
    int mode = (options & MD_OPT_DIR_MASK) >> 12;
    bool equip = IsEquipment(t);
    int one = 0;  // the one-direction letter of the first pass
    if (mode == 3) one = equip ? MD_ATTR_H : MD_ATTR_E;
    if (mode == 2) one = equip ? MD_ATTR_E : MD_ATTR_H;
    std::vector<int> passes;
    if (one) {
        passes = {one, MD_ATTR_H | MD_ATTR_E};
    } else {
        passes = {0};
    }
    bool flex = (options & MD_OPT_FLEX) != 0;
    for (int want : passes) {
        for (int i = 0; i < t->nmssg; i++) {
            const MDMssgDef& m = t->mssgs[size_t(i)];
            if (sf && m.sf != sf) continue;
            if (want && SideBits(m) != want) continue;
            t->wover.clear();
            for (int k = 0; k < t->rcount; k++) t->items[size_t(t->ritem0 + k)].name[0] = '\0';
            int rc = Expand(t, i, true, false);
            if (rc < 0) return rc;
            bool match;
            if (t->wcount == 0 || t->rcount == 0) {
                match = t->wcount == 0 && t->rcount == 0;
                if (!match && miss && miss->r < t->rfirst) {
                    miss->r = t->rfirst;
                    miss->msg = i;
                    miss->text = t->rcount == 0
                                     ? std::string("the body is empty, but ") + m.name + " has items"
                                     : std::string("the body has items, but ") + m.name + " has none";
                }
            } else {
                Matcher mt{t, i, flex, t->rfirst + t->rcount, miss};
                int wn, rn;
                rc = mt.Item(t->wfirst, t->rfirst, &wn, &rn);
                if (rc < -1) return rc;
                match = rc == 0;
            }
            Trace(t, "MDSearchActual  6.5 ent =%d mssg=%s sf=0x%04x at=0x%04x", i, m.name, m.sf, m.attr);
            if (!match) continue;
            if (name && namesz > 0) StrCopyField(name, size_t(namesz), m.name, CodeOf(t->sjis));
            StrCopyField(t->rname, m.name, CodeOf(t->sjis));
            t->rsf = m.sf;
            t->rattr = m.attr;
            t->ridx = i;
            return m.sf | ((m.attr & MD_ATTR_W) ? MSSG_SF_WBIT : 0);
        }
    }
    return E_NOENT;
}

int FindIn(MDTable* t, int options, const uint8_t* body, int len, int sf, char* name, int namesz, int state) {
    TraceScope scope(MD_TRACE_FIND);
    if (name && namesz > 0) name[0] = '\0';
    sf &= MSSG_SF_MASK;
    Trace(t, "MDMssgFind      0.0 mode=0x%04x len =%d sf=0x%04x", options, len, sf);
    bool own = !(options & MD_OPT_LOCK);
    if (own) LockTake(t, state);
    ClearWork(t);
    int rc = ParseActual(t, body, len);
    int rtz = rc;
    if (rc >= 0) {
        rc = SearchActual(t, options, sf, name, namesz);
        if (rc == E_NOENT && !(options & MD_OPT_FLEX))
            rc = SearchActual(t, options | MD_OPT_FLEX, sf, name, namesz);
    }
    if (rc < 0 && own) LockRelease(t);
    Trace(t, "MDMssgFind      9.9 rtn =%d rtz=%d", rc, rtz);
    return rc;
}

// Why the body is not identified as SF `sf`: "" when it is.
std::string ExplainIn(MDTable* t, int options, const uint8_t* body, int len, int sf) {
    sf &= MSSG_SF_MASK;
    const bool own = !(options & MD_OPT_LOCK);
    if (own) LockTake(t, MD_LOCK_FIND);
    ClearWork(t);
    std::string why;
    int rc = ParseActual(t, body, len);
    char code[24];
    std::snprintf(code, sizeof code, "S%dF%d", MssgSFStream(sf), MssgSFFunction(sf));
    if (rc < 0) {
        why = std::string("the body of ") + code + " cannot be decoded (" + std::to_string(rc) + ": " +
              MssgErrorText(rc) + ")";
    } else {
        Miss miss;
        rc = SearchActual(t, options, sf, nullptr, 0, &miss);
        if (rc == E_NOENT) rc = SearchActual(t, options | MD_OPT_FLEX, sf, nullptr, 0, &miss);
        if (rc >= 0) {
            why.clear();
        } else if (miss.r >= 0) {
            why = miss.text;
        } else {
            bool defined = false;
            for (int i = 0; i < t->nmssg; i++) defined = defined || t->mssgs[size_t(i)].sf == sf;
            why = defined ? std::string(code) +
                                " is defined, but not as a message the peer sends (see its H and E "
                                "letters)"
                          : std::string(code) + " is not defined";
        }
    }
    ClearWork(t);
    if (own) LockRelease(t);
    return why;
}

bool RegionFull(int rc) {
    return rc == E_DEFITEM || rc == E_DEFMITEM || rc == E_DEFDATA;
}

int Unmatched(const MDTable* t, int sf);

int SearchRecvIn(MDTable* t, int options, const uint8_t* body, int len, char* name, int namesz, int sf) {
    sf &= MSSG_SF_MASK;
    int rc = FindIn(t, options, body, len, sf, name, namesz, MD_LOCK_FIND);
    if (rc >= 0) {
        int idx = t->ridx;
        if (!(options & MD_OPT_LOCK)) LockRelease(t);
        ClearWork(t);
        return idx;
    }
    if (RegionFull(rc)) return rc;
    return Unmatched(t, sf);
}

// A message not identified (or not decodable), classified by the definitions of messages the peer
// sends: -7 its stream and function are defined, -5 its stream, -3 neither.
int Unmatched(const MDTable* t, int sf) {
    int peer = IsEquipment(t) ? MD_ATTR_H : MD_ATTR_E;
    bool sameSF = false, sameStream = false;
    for (int i = 0; i < t->nmssg; i++) {
        const MDMssgDef& m = t->mssgs[size_t(i)];
        if (!(SideBits(m) & peer)) continue;
        if (m.sf == sf) sameSF = true;
        if ((m.sf >> 8) == (sf >> 8)) sameStream = true;
    }
    return sameSF ? -7 : sameStream ? -5 : -3;
}

void SetText(char* out, int outsz, const char* text) {
    if (out && outsz > 0) StrCopyField(out, size_t(outsz), text);
}

}  // namespace

int MDMssgFind(MDRef r, int options, const uint8_t* body, int len, int sf, char* name, int namesz) {
    auto sp = Resolve(r);
    if (!Loaded(sp.get())) return E_BADF;
    return FindIn(sp.get(), options, body, len, sf, name, namesz, MD_LOCK_FIND);
}

std::string MDMssgExplain(MDRef r, int options, const uint8_t* body, int len, int sf) {
    auto sp = Resolve(r);
    if (!Loaded(sp.get())) return "no message definitions are loaded";
    return ExplainIn(sp.get(), options, body, len, sf);
}

int MDMssgFindEnd(MDRef r, int options) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    if (!(options & MD_OPT_LOCK) && t->lock) {
        std::lock_guard<std::mutex> lk(t->lock->m);
        if (t->lock->owner != std::this_thread::get_id()) return 0;  // the regions are another's
    }
    ClearWork(t);
    if (!(options & MD_OPT_LOCK)) LockRelease(t);
    return 0;
}

int MDSearchRecv(MDRef r, int options, const uint8_t* body, int len, char* name, int namesz, int sf) {
    auto sp = Resolve(r);
    if (!Loaded(sp.get())) return E_BADF;
    return SearchRecvIn(sp.get(), options, body, len, name, namesz, sf);
}

int MDMssgAutoRes(MDRef r, int options, const MessageHeader* hd, uint8_t* buf, int len, int buflen,
                  char* rname, int rnamesz, char* sname, int snamesz, int* ssf, int* why) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    if (!hd) return E_INVAL;
    TraceScope scope(MD_TRACE_AUTORES);
    SetText(rname, rnamesz, "");
    SetText(sname, snamesz, "");
    if (ssf) *ssf = 0;
    if (why) *why = 0;
    Trace(t, "MDMssgAutoRes   0.0 mode=0x%04x rlen=%d sf=0x%02x%02x", options, len, hd->stream, hd->function);
    if (!(hd->stream & MSSG_WBIT)) return MD_E_NOWBIT;
    if (!(hd->function & 1)) return MD_E_EVENFUNC;
    int sf = MssgHeaderStream(*hd) << 8 | hd->function;
    bool own = !(options & MD_OPT_LOCK);
    if (own) LockTake(t, MD_LOCK_FIND);
    int dir = (options & MD_OPT_NODIR) ? 0 : MD_DIR_RECV;
    char recvName[MD_NAMESZ] = {};
    int idx = SearchRecvIn(t, dir | MD_OPT_LOCK, buf, len, recvName, MD_NAMESZ, sf);
    if (RegionFull(idx)) {
        // Too large for the received region to be identified: still answered, by its header alone,
        // like any message that matches no definition (the peer would otherwise wait out T3).
        if (why) *why = idx;
        idx = Unmatched(t, sf);
    }
    int rc = 0, replySF = 0;
    char replyName[MD_NAMESZ] = {};
    if (idx < 0 && idx != -3 && idx != -5 && idx != -7) {
        rc = idx;
    } else {
        if (idx < 0) std::snprintf(recvName, sizeof recvName, "S%dF%d", MssgSFStream(sf), MssgSFFunction(sf));
        SetText(rname, rnamesz, recvName);
        int mine = IsEquipment(t) ? MD_ATTR_E : MD_ATTR_H;
        int target = sf + 1;
        int reply = -1;
        if (idx >= 0) {
            for (int pass = 0; pass < ((options & MD_OPT_NODIR) ? 2 : 1) && reply < 0; pass++) {
                for (int k = 0; k < t->nmssg; k++) {
                    int i = (idx + k) % t->nmssg;
                    const MDMssgDef& m = t->mssgs[size_t(i)];
                    if (m.sf == target && (pass == 1 || (SideBits(m) & mine))) {
                        reply = i;
                        break;
                    }
                }
            }
        } else {
            for (int i = 0; i < t->nmssg; i++) {
                const MDMssgDef& m = t->mssgs[size_t(i)];
                if (m.sf == target && (m.attr & MD_ATTR_D) && (SideBits(m) & mine)) {
                    reply = i;
                    break;
                }
            }
        }
        if (reply >= 0) {
            const MDMssgDef& m = t->mssgs[size_t(reply)];
            ClearWork(t);
            t->wsel = reply;
            t->wdef = m;
            rc = Expand(t, reply, false, false);
            t->wbuflen = buflen;
            if (rc >= 0) rc = MDMssgBuild(t, (options & MSSG_OPT_LB_MASK) | MD_OPT_LOCK, buf, buflen);
            replySF = m.sf;
            StrCopyField(replyName, m.name, CodeOf(t->sjis));
        } else if (idx >= 0) {
            replySF = MssgSF(sf >> 8, 0);  // abort: SxF0 with an empty body
            std::snprintf(replyName, sizeof replyName, "S%dF0", sf >> 8);
            rc = 0;
        } else {
            // S9F3 / S9F5 / S9F7: one Binary item holding the received header in wire order.
            uint8_t wire[MSSG_HEADER_SIZE];
            if (options & MD_OPT_WIREHDR) {
                std::memcpy(wire, hd, MSSG_HEADER_SIZE);
            } else {
                MssgHeaderToWire(*hd, wire, (t->secsmode & SECSMODE_HSMS) == 0);
            }
            replySF = MssgSF(9, -idx);
            std::snprintf(replyName, sizeof replyName, "S9F%d", -idx);
            MssgObject mo;
            rc = MssgPutOpen(&mo, (options & MSSG_OPT_LB_MASK) | MSSG_OPT_MAXLEN, buf, buflen, nullptr,
                             std::max(buflen, t->xmsgsize));
            if (rc >= 0)
                rc = MssgPut(&mo, options & MSSG_OPT_LB_MASK, MssgMakeForm(MSSG_B), MSSG_HEADER_SIZE, wire);
            int n = MssgPutClose(&mo);
            if (rc >= 0) rc = n;
        }
        if (rc >= 0) {
            SetText(sname, snamesz, replyName);
            if (ssf) *ssf = replySF;
        }
    }
    if (own) LockRelease(t);
    Trace(t, "MDMssgAutoRes   9.9 rtn =%d sf=0x%04x rname=%s sname=%s", rc, replySF, recvName, replyName);
    return rc;
}

int MDGetRecvItem(MDRef r, int options, const char* name, int limit, void* buf, int bufsize, int* form,
                  int* esize) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    if (!name || !*name) return E_NOENT;
    std::string u = Upper(name, t->sjis);
    for (int k = 0; k < t->rcount; k++) {
        const MDMssgItem& it = t->mitems[size_t(t->rfirst + k)];
        const MDItemDef& d = t->items[size_t(it.def)];
        if (u != d.name) continue;
        if (form) *form = d.form;
        if (esize) *esize = d.size;
        uint8_t* out = static_cast<uint8_t*>(buf);
        if (bufsize < 0 || (!out && bufsize > 0)) return E_INVAL;
        if (IsList(d)) {
            if (bufsize < 4) return E_NOSPC;
            int32_t n = it.count;
            std::memcpy(out, &n, 4);
            return 1;
        }
        const uint8_t* src = t->pool.data() + it.vref[0];
        int n = it.count;
        if (limit > 0) n = std::min(n, limit);
        if (IsText(d)) {
            if (bufsize <= 0) return 0;
            int code = FormCode(d.form);
            if (code == MSSG_K && (options & MD_OPT_LOCK)) {
                std::vector<uint8_t> tmp(size_t(n) * 3 + 4);
                int m = MssgConvertText(MssgFormCharset(uint32_t(d.form)), MSSG_CS_SYSTEM, src, n, tmp.data(),
                                        int(tmp.size()));
                if (m < 0) m = int(tmp.size());
                m = std::min(m, bufsize - 1);
                std::memcpy(out, tmp.data(), size_t(m));
                out[m] = 0;
                return m;
            }
            if ((code == MSSG_A || code == MSSG_J) && (options & MD_OPT_FLEX)) {
                return MssgEscapeText(src, n, code == MSSG_J, reinterpret_cast<char*>(out), bufsize);
            }
            int m = std::min(n, bufsize - 1);
            std::memcpy(out, src, size_t(m));
            out[m] = 0;
            return m;
        }
        int es = d.size > 0 ? d.size : 1;
        n = std::min(n, bufsize / es);
        if (n > 0) std::memcpy(out, src, size_t(n) * size_t(es));
        return n;
    }
    return E_NOENT;
}

int MDGetRecvLine(MDRef r, int options, int* form, int* count, char* line, int linesz) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    if (!line || linesz <= 0) return E_NOSPC;
    line[0] = '\0';
    if (t->rpos >= t->rcount) return E_NODATA;
    const MDMssgItem& it = t->mitems[size_t(t->rfirst + t->rpos++)];
    const MDItemDef& d = t->items[size_t(it.def)];
    while (!t->rstack.empty() && t->rstack.back() == 0) t->rstack.pop_back();
    int depth = int(t->rstack.size());
    if (!t->rstack.empty()) t->rstack.back()--;
    if (IsList(d) && it.count > 0) t->rstack.push_back(it.count);
    int style = MssgStyle(options);
    int len = 0;
    for (int i = 0; i < depth && len + 3 < linesz; i++) {
        line[len++] = ' ';
        line[len++] = ' ';
    }
    line[len] = '\0';
    uint32_t f = uint32_t(d.form);
    int n = it.count;
    len = MssgItemHead(line, linesz, len, d.name, f, options & MSSG_LIST_ALTNAMES, style, n);
    if (!IsList(d)) {
        const uint8_t* src = t->pool.data() + it.vref[0];
        int code = FormCode(d.form);
        std::vector<uint8_t> tmp;
        if (code == MSSG_K && (options & MD_OPT_LOCK)) {
            tmp.resize(size_t(n) * 3 + 4);
            int m = MssgConvertText(MssgFormCharset(f), MSSG_CS_SYSTEM, src, n, tmp.data(), int(tmp.size()));
            n = m < 0 ? int(tmp.size()) : m;
            src = tmp.data();
        } else if ((code == MSSG_A || code == MSSG_J) && (options & MD_OPT_FLEX)) {
            tmp.resize(size_t(n) * 4 + 1);
            n = MssgEscapeText(src, n, code == MSSG_J, reinterpret_cast<char*>(tmp.data()), int(tmp.size()));
            src = tmp.data();
        }
        len = MssgItemValues(line, linesz, len, f, style, n, src, nullptr);
    }
    if (form) *form = int(f);
    if (count) *count = it.count;
    return depth;
}

// ---------------------------------------------------------------------------------------------
// Codec hooks
// ---------------------------------------------------------------------------------------------

namespace {

std::atomic<MDBlockTableFn> gBlockTable{nullptr};

int HookIdentify(CommControlBlock* cb, int options, const uint8_t* body, int len, int sf, char* name,
                 int namesz, MDTable** table) {
    if (table) *table = nullptr;
    MDBlockTableFn fn = gBlockTable.load();
    MDTable* t = fn ? fn(cb) : nullptr;
    if (!Loaded(t)) return E_NOENT;
    int rc = FindIn(t, options & MD_OPT_DIR_MASK, body, len, sf, name, namesz, MD_LOCK_PARSE);
    if (rc >= 0 && table) *table = t;
    return rc;
}

const char* HookItemName(MDTable* t, int item) {
    if (!Loaded(t) || item < 0 || item >= t->rcount) return nullptr;
    return t->items[size_t(t->mitems[size_t(t->rfirst + item)].def)].name;
}

void HookRelease(MDTable* t) {
    if (Loaded(t)) MDMssgFindEnd(t, 0);
}

}  // namespace

void MDSetBlockTableHook(MDBlockTableFn fn) {
    gBlockTable.store(fn);
}

void MDInstallCodecHooks() {
    MssgDefinitionHooks h;
    h.identify = HookIdentify;
    h.itemName = HookItemName;
    h.release = HookRelease;
    MssgSetDefinitionHooks(h);
}
