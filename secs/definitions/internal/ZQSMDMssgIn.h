// ZQSMDMssgIn: internals shared by the modules of the message-definition layer (ZQSMDMssgLoad.cpp,
// ZQSMDMssgTable.cpp, ZQSMDMssgMatch.cpp). Not for use outside secs/definitions/.
//
// Threads: the helpers act on one table and run under the caller's rules (the table's lock when the
// table has one). The handle table and the trace switches are process-wide and synchronised here.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQWCode.h"
#include "ZQWString.h"

namespace mdi {

// ---- text ----------------------------------------------------------------------------------------

// A table's text follows the UTF-8 rule when its file was valid UTF-8 (CodeIsUtf8), else the
// Shift-JIS double-byte rule; the character helpers of ZQWCode.h and ZQWString.h take it as a TextCode.
inline TextCode CodeOf(bool sjis) {
    return sjis ? TextCode::Sjis : TextCode::Utf8;
}
// A copy in ASCII upper case, double-byte characters untouched (StrUpper).
inline std::string Upper(std::string_view s, bool sjis) {
    std::string u(s);
    StrUpper(u, CodeOf(sjis));
    return u;
}
// Case-insensitive (ASCII) equality.
bool EqualNoCase(std::string_view a, std::string_view b);

// ---- table access ---------------------------------------------------------------------------------

// The table behind a reference, kept alive while the result is held; null for a bad handle.
std::shared_ptr<MDTable> Resolve(const MDRef& r);
inline bool Loaded(const MDTable* t) {
    return t && t->op == MD_OPEN_MARK;
}

// The table's lock (no-op without one). Take: waits unless this thread already owns it.
void LockTake(MDTable* t, int state);
void LockRelease(MDTable* t);

// Drops both working regions (fills back to the loaded marks).
void ClearWork(MDTable* t);

// Expands message `msg` into the working message, after the received region when `afterRecv`.
// `buildMode`: every ranged list not set is set to its smallest count (the build's first step).
// Keeps t->wover (the instance settings). Results: 0; E_DEFITEM, E_DEFMITEM; E_INVAL too deep.
int Expand(MDTable* t, int msg, bool afterRecv, bool buildMode);

// Pool append: the offset, or E_DEFDATA when it does not fit.
int PoolAdd(MDTable* t, const void* data, int len);

// Format helpers.
inline int FormCode(int32_t form) {
    return int(form & 0xFF);
}
inline bool IsList(const MDItemDef& d) {
    return FormCode(d.form) == MSSG_L;
}
inline bool IsText(const MDItemDef& d) {
    return MssgIsText(uint32_t(d.form));
}

// ---- traces ---------------------------------------------------------------------------------------

// Writes one "MD" line to the sink when the switch `which` is active for this thread.
void Trace(const MDTable* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Activates a switch for the calling thread while an operation runs (RAII).
struct TraceScope {
    explicit TraceScope(int which);
    ~TraceScope();
    int prev;
};

}  // namespace mdi
