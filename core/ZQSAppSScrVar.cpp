// ZQSAppSScr values and variables: the three variable families and their references, the system
// variables with their text forms, the value rules of an operand (string, integer, real), variable
// substitution, SET with its arithmetic and console input, the output statements DISP, PRINT, PAUSE
// and TRACE, and the data view's accessors.
//
// Threads: statements run on the engine's thread; ScrGetVariables and ScrSetVariable on any thread.
// Variables, !CD and !MN are touched only under the script lock (ScrVarGuard), which is never held
// while the operator is asked for input. The received-message slot is read under its slotMutex.
//
// Arithmetic without undefined cases: integer results of + - * / ^ are computed on doubles and
// truncated toward zero; a result that is NaN or outside the 64-bit range becomes the unset value.
// Division by zero gives 0, % by a value that is not positive gives 0, shifts are done on unsigned
// 64-bit values by the right value modulo 64 (0 when it is not positive), and a sign applied to the
// smallest integer wraps instead of overflowing.
//
// Validated input: variable indexes are checked to 0-99 (an index from %n is its low 32 bits), digit
// runs are bounded before conversion, every text stored into a string variable is cut to 255 bytes
// without splitting a double-byte character, and substitution never writes past its size.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZQSAppSScrIn.h"
#include "ZQWString.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsFamily(char c) {
    return c == '$' || c == '%' || c == '&';
}

// Reads decimal digits at text[pos] (at most maxDigits; the value saturates at 1e9). The digits read.
std::size_t Digits(std::string_view text, std::size_t pos, std::size_t maxDigits, long long& value) {
    // The result starts at 0, so a call that reads no digit leaves value 0 and returns 0; callers
    // treat a return of 0 as no number.
    value = 0;
    std::size_t n = 0;
    while (pos + n < text.size() && n < maxDigits && IsDigit(text[pos + n])) {
        // Once value reaches 1e9, further digits are still counted but no longer added, so a run
        // of twelve nines stays far below the 64-bit limit yet above any valid index.
        if (value < 1000000000LL) value = value * 10 + (text[pos + n] - '0');
        ++n;
    }
    return n;
}

// Takes one leading sign off the text: -1 or 1.
int TakeSign(std::string_view& t) {
    // Only one sign is removed: for "--5" the result is -1 and the text left is "-5".
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        const int s = t[0] == '-' ? -1 : 1;
        t.remove_prefix(1);
        return s;
    }
    return 1;
}

std::int64_t Negate(std::int64_t v) {
    // Negating through unsigned arithmetic wraps modulo 2^64: 5 gives -5, and INT64_MIN (2^63 as
    // unsigned) maps back to itself.
    return std::int64_t(0 - std::uint64_t(v));
}

// Truncates toward zero; NaN and values outside the 64-bit range give the unset marker.
std::int64_t Truncate(double r) {
    // The upper bound rounds to 2^63 as a double, so >= rejects exactly the values that do not
    // fit, while -2^63 itself passes. Examples: 2.9 gives 2 and -2.9 gives -2.
    if (std::isnan(r) || r >= 9223372036854775807.0 || r < -9223372036854775808.0) return SCR_INT_UNSET;
    return std::int64_t(std::trunc(r));
}

bool HexPrefix(std::string_view t, std::size_t& skip) {
    // "0x1F" skips two characters and "x1F" or "X1F" skips one; all of them read as hexadecimal
    // 1F.
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        skip = 2;
        return true;
    }
    if (!t.empty() && (t[0] == 'x' || t[0] == 'X')) {
        skip = 1;
        return true;
    }
    return false;
}

// Integer literal: x/X/0x prefix hexadecimal, else decimal; no digits give 0.
std::int64_t IntLiteral(std::string_view t) {
    std::size_t skip = 0;
    std::string s;
    if (HexPrefix(t, skip)) {
        s = std::string(t.substr(skip));
        // strtoull stops at the first non-hex character, so "0x1Fzz" gives 31;
        // "0xFFFFFFFFFFFFFFFF" comes out as -1.
        return std::int64_t(std::strtoull(s.c_str(), nullptr, 16));
    }
    s = std::string(t);
    // strtoll stops at the first character that cannot continue a decimal number and gives 0 when
    // none starts the text, so "12abc" gives 12 and "abc" gives 0; values past the 64-bit range
    // saturate.
    return std::strtoll(s.c_str(), nullptr, 10);
}

// Real literal: x/X/0x prefix a hexadecimal integer, else a decimal real.
double RealLiteral(std::string_view t) {
    std::size_t skip = 0;
    // The whole text, prefix included, goes to IntLiteral, which finds the prefix again: "0x10"
    // gives 16.0, and "0x1.8" gives 1.0 because the hex parse stops at the point.
    if (HexPrefix(t, skip)) return double(IntLiteral(t));
    const std::string s(t);
    // strtod reads forms such as "1.5e3" and gives 0.0 when no number starts the text.
    return std::strtod(s.c_str(), nullptr);
}

std::string RealText(double v) {
    // The negative format is one column wider for the minus sign, so with a two-digit exponent
    // both signs get one leading space: 1.5 gives " 1.50000000e+00" and -1.5 gives "
    // -1.50000000e+00".
    return SimFormat(v < 0 ? "%16.8le" : "%15.8le", v);
}

// The system variables !SD and !SX read the source id and the system bytes without their top bit, so
// that both are non-negative numbers.
constexpr unsigned kSourceIdMask = 0x7FFF;
constexpr std::uint32_t kSysbytesMask = 0x7FFFFFFF;

// The received-message slot fields the system variables read.
struct SlotView {
    // sf holds the received code already masked with MSSG_SF_MASK; the three fields are copied
    // together, so one view never mixes two received messages.
    int devid = 0, sf = 0;
    std::uint32_t sysbytes = 0;
};
SlotView Slot(const ZQSSSAcb& sa) {
    // The mutex has to be locked through a const reference, which needs the cast; no slot field is
    // changed.
    ZQSSSAcb& s = const_cast<ZQSSSAcb&>(sa);
    std::lock_guard<std::mutex> lk(s.slotMutex);
    return SlotView{sa.rdevid, sa.rsf & MSSG_SF_MASK, sa.rsysbytes};
}

// What an operand is, after its sign.
struct Operand {
    // kSysNumber and kSysText come from three-character names starting with '!'; kText is any
    // operand that is neither a reference nor a known system name.
    enum Kind { kText, kStr, kInt, kReal, kSysNumber, kSysText } kind = kText;
    std::string text;    // kText, kStr, kSysText
    std::int64_t i = 0;  // kInt (SCR_INT_UNSET when unset), kSysNumber
    double r = 0;        // kReal (SCR_REAL_UNSET when unset)
    // An out-of-range reference still classifies by its family, so "$[500]" is kStr with empty
    // text and "%[500]" is kInt with the unset value.
    bool valid = true;   // a reference with an index in 0-99
    int sign = 1;
};

Operand Classify(const ZQSSSAcb& sa, std::string_view op) {
    Operand o;
    // The sign comes off before classification, so "-%05" is an integer reference with sign -1;
    // callers apply the sign, not this function.
    o.sign = TakeSign(op);
    ScrRef ref;
    if (ScrIsOneRef(sa, op, ref)) {
        o.valid = ref.index >= 0;
        // The variable is copied under the script lock, so a concurrent ScrSetVariable cannot
        // change it partway through the read.
        ScrVarGuard g(sa);
        if (ref.family == '$') {
            o.kind = Operand::kStr;
            if (o.valid) o.text = sa.svar[ref.index];
        } else if (ref.family == '%') {
            o.kind = Operand::kInt;
            o.i = o.valid ? sa.ivar[ref.index] : SCR_INT_UNSET;
        } else {
            o.kind = Operand::kReal;
            o.r = o.valid ? sa.rvar[ref.index] : SCR_REAL_UNSET;
        }
        return o;
    }
    // Names are uppercased first, so "!tm" finds !TM; text whose second character is '!' is left
    // as plain text.
    if (op.size() == 3 && op[0] == '!' && op[1] != '!') {
        const std::string name = ScrUpper(op);
        std::int64_t v = 0;
        // Numeric names are tried first, so only !CD and !MN end up as kSysText.
        if (ScrSystemNumber(sa, name, v)) {
            o.kind = Operand::kSysNumber;
            o.i = v;
            return o;
        }
        std::string t;
        if (ScrSystemText(sa, name, t)) {
            o.kind = Operand::kSysText;
            o.text = t;
            return o;
        }
    }
    // Anything else keeps its text without the sign: "-abc" gives "abc".
    o.text = std::string(op);
    return o;
}

std::int64_t Signed(std::int64_t v, int sign) {
    // Only a negative sign changes the value, through Negate, which keeps INT64_MIN as it is.
    return sign < 0 ? Negate(v) : v;
}

// The integer and the real value of an operand (its sign applied).
struct Values {
    std::int64_t i = 0;
    double r = 0;
};
Values Evaluate(const ZQSSSAcb& sa, std::string_view operand) {
    // Both views start at 0, so an unset variable, a text system value or an out-of-range
    // reference gives 0 and 0.0.
    const Operand o = Classify(sa, operand);
    Values v;
    switch (o.kind) {
        case Operand::kStr:
            // A string variable's contents are read as a literal: $01 holding "0x20" gives 32 and
            // 32.0.
            v.i = IntLiteral(o.text);
            v.r = RealLiteral(o.text);
            break;
        case Operand::kInt:
            if (o.i != SCR_INT_UNSET) v = Values{o.i, double(o.i)};
            break;
        case Operand::kReal:
            if (o.r != SCR_REAL_UNSET) {
                // The integer view of a real adds 0.5 before truncating, so 2.5 gives 3 and 2.4
                // gives 2; a real outside the 64-bit range gives integer 0 and keeps its real
                // view.
                const std::int64_t t = Truncate(o.r + 0.5);
                v = Values{t == SCR_INT_UNSET ? 0 : t, o.r};
            }
            break;
        case Operand::kSysNumber:
            // Only non-negative system numbers count; a negative !DX reads as 0.
            if (o.i >= 0) v = Values{o.i, double(o.i)};
            break;
        case Operand::kSysText:
            break;
        default: {
            std::string_view t = operand;
            TakeSign(t);
            // A plain literal is parsed from the operand with its sign removed: "-x10" reads x10 =
            // 16 here, and the sign below makes it -16.
            v = Values{IntLiteral(t), RealLiteral(t)};
            break;
        }
    }
    // The sign is applied once, to both views: "-%01" with %01 = 7 gives -7 and -7.0.
    return Values{Signed(v.i, o.sign), v.r * o.sign};
}

// ---- SET ------------------------------------------------------------------------------------------

enum TargetKind {
    // Each kind is what a SET field writes: a variable of one of the families, or one of the
    // settable names !TS, !TW, !DX and !EF.
    kTargetNone,
    kTargetStr,
    kTargetInt,
    kTargetReal,
    kTargetTS,
    kTargetTW,
    kTargetDX,
    kTargetEF
};

// The first operator of a SET value (positions 1 to length - 2, counted from 0); the operator or "".
std::string_view FindSetOperator(std::string_view v, TargetKind target, std::size_t& at) {
    // The allowed count takes a prefix of this table: string targets only "+", real targets the
    // first five and integer targets all ten.
    static const char* const kAll[] = {"+", "-", "*", "/", "^", "%", "&", "|", "<<", ">>"};
    int allowed = 0;
    if (target == kTargetStr) allowed = 1;
    if (target == kTargetReal) allowed = 5;
    if (target == kTargetInt) allowed = 10;
    // A value shorter than three characters cannot hold an operand on each side of an operator.
    if (allowed == 0 || v.size() < 3) return {};
    bool quoted = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        // A backslash escapes the next character, so "a\+b" does not split; characters between
        // double quotes are never operators either.
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // Position 0 is skipped so that a leading sign stays with the left operand, and the last
        // position so that a trailing character never splits; "-5+3" splits at index 2.
        if (quoted || i < 1 || i > v.size() - 2) continue;
        // A '%' at index 1, as in "-%05+1", starts an integer reference rather than the modulo
        // operator.
        if (c == '%' && i == 1) continue;
        const char prev = v[i - 1];
        // An 'e' before + or - is read as an exponent, so "1.5e-3*2" splits at the '*'; after an
        // uppercase 'E', no operator of any kind is taken.
        if ((c == '+' || c == '-') && prev == 'e') continue;
        if (prev == 'E') continue;
        for (int k = 0; k < allowed; ++k) {
            const std::string_view op = kAll[k];
            // compare fails when fewer characters remain than the operator has, so a single
            // trailing-area '<' never matches "<<".
            if (v.compare(i, op.size(), op) == 0) {
                // The first match from the left wins and only one operator is split: in "1+2*3"
                // the right operand is "2*3", read as a single operand.
                at = i;
                return op;
            }
        }
    }
    return {};
}

// The string value of a SET operand for a string target.
std::string StringOperand(const ZQSSSAcb& sa, std::string_view o, bool literal) {
    ScrRef ref;
    std::string_view body = o;
    TakeSign(body);
    // A string reference is copied whole and its sign is ignored: "-$02" gives the contents of
    // $02.
    if (ScrIsOneRef(sa, body, ref) && ref.family == '$') {
        ScrVarGuard g(sa);
        return ref.index >= 0 ? std::string(sa.svar[ref.index]) : std::string();
    }
    // For a literal SET (==), any other operand is kept exactly as written, sign included.
    if (literal) return std::string(o);
    const Operand k = Classify(sa, o);
    if (k.kind == Operand::kInt || k.kind == Operand::kReal || k.kind == Operand::kSysNumber ||
        k.kind == Operand::kSysText)
        return ScrStrValue(o);
    return std::string(body);  // other text loses its sign
}

// + - * / ^ on reals: division by zero gives 0, ^ is the power.
double RealArithmetic(char op, double a, double b) {
    switch (op) {
        case '+':
            return a + b;
        case '-':
            return a - b;
        case '*':
            return a * b;
        case '/':
            // Division by zero gives 0 instead of an infinity or NaN; pow can still give NaN, as
            // for a negative base with a fractional exponent.
            return b == 0 ? 0 : a / b;
        case '^':
            return std::pow(a, b);
        default:
            return 0;
    }
}

void StoreInt(ZQSSSAcb& sa, const ScrRef& r, std::int64_t v) {
    // Every store takes the script lock, which ScrGetVariables also takes, so its copy never holds
    // a half-written value.
    ScrVarGuard g(sa);
    sa.ivar[r.index] = v;
}

void StoreReal(ZQSSSAcb& sa, const ScrRef& r, double v) {
    // Through the text "%30.22le", as the value is shown and read back.
    const std::string t = SimFormat("%30.22le", v);
    ScrVarGuard g(sa);
    // Reading the text back stores exactly the value that the 22-digit form shows.
    sa.rvar[r.index] = std::strtod(t.c_str(), nullptr);
}

void StoreStr(ZQSSSAcb& sa, const ScrRef& r, std::string_view v) {
    ScrVarGuard g(sa);
    StrCopyField(sa.svar[r.index], v);  // 255 bytes, double-byte characters whole
}

int ClampInt(std::int64_t v) {
    // Values outside the int range stop at its ends: 5e9 gives 2147483647.
    return int(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

void SetField(ZQSSSAcb& sa, std::string_view field) {
    // A field has the form TARGET=value, or TARGET==value for a literal value; a field without
    // '=', or starting with it, is ignored.
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    const std::string target = ScrUpper(field.substr(0, eq));
    // With "$01==a+b", literal is true and value is "a+b"; literal only changes string targets.
    const bool literal = eq + 1 < field.size() && field[eq + 1] == '=';
    std::string value(field.substr(eq + (literal ? 2 : 1)));
    // Targets longer than seven characters are ignored.
    if (target.size() > 7) return;

    TargetKind kind = kTargetNone;
    ScrRef ref;
    if (ScrIsOneRef(sa, target, ref)) {
        // A reference outside 0-99 stores nothing.
        if (ref.index < 0) return;
        kind = ref.family == '$' ? kTargetStr : ref.family == '%' ? kTargetInt : kTargetReal;
    } else if (target == "!TS") {
        kind = kTargetTS;
    } else if (target == "!TW") {
        kind = kTargetTW;
    } else if (target == "!DX") {
        kind = kTargetDX;
    } else if (target == "!EF") {
        kind = kTargetEF;
    } else {
        return;
    }

    // The value "!<<", in any case, asks the operator for the value; the prompt pads the target to
    // three columns, e.g. "%01 : ".
    if (ScrUpper(value) == "!<<") {
        ScrInputFn in = ScrInput();
        if (!in) return;
        const std::string prompt = SimFormat("%-3s : ", target.c_str());
        std::string line;
        for (;;) {
            // Pending display lines are flushed before each prompt so that they appear above it;
            // an empty answer asks again.
            SimDisplayFlush(1000);
            if (!in(prompt.c_str(), line)) return;  // the end of the input leaves the target unchanged
            if (!line.empty()) break;
        }
        // The answer is cut to SCR_LINE_MAX and then handled as if it had been written in the
        // field, operators included.
        value = StrCut(line, SCR_LINE_MAX);
    }

    std::size_t at = 0;
    const std::string_view op = FindSetOperator(value, kind, at);
    if (op.empty()) {
        std::string_view v = value;
        switch (kind) {
            case kTargetStr: {
                // The sign of a string value is dropped: "$01=-abc" stores "abc".
                TakeSign(v);
                ScrRef one;
                const bool single = ScrIsOneRef(sa, v, one) && one.family == '$';
                if (literal) {
                    std::string text(v);
                    if (single) {
                        ScrVarGuard g(sa);
                        // A single string reference is copied as stored, with no substitution.
                        text = one.index >= 0 ? sa.svar[one.index] : "";
                    }
                    StoreStr(sa, ref, text);
                } else {
                    std::string text = ScrSubstitute(v, SIM_STRVAR);
                    // A single string reference is substituted twice: $02 holding "%01", with %01
                    // = 5, makes "$01=$02" store "5".
                    if (single) text = ScrSubstitute(text, SIM_STRVAR);
                    StoreStr(sa, ref, text);
                }
                break;
            }
            case kTargetInt:
                StoreInt(sa, ref, ScrIntValue(v));
                break;
            case kTargetReal:
                StoreReal(sa, ref, ScrRealValue(v));
                break;
            case kTargetTS:
                // A negative pause value is stored as 0.
                sa.pauseMs.store(std::max(0, ClampInt(ScrIntValue(v))));
                break;
            case kTargetTW: {
                const int sign = TakeSign(v);
                const std::int64_t ms = ScrIntValue(v);
                // The value is given in milliseconds and stored in seconds, rounded half up: 1499
                // gives 1 and 1500 gives 2. The test keeps ms + 500 from overflowing near
                // INT64_MAX.
                const std::int64_t s = ms >= INT64_MAX - 500 ? INT64_MAX / 1000 : (ms + 500) / 1000;
                // A negative result, from a leading '-' or from a negative value, is stored as 0.
                sa.recvWait.store(std::max(0, ClampInt(sign < 0 ? -s : s)));
                break;
            }
            case kTargetDX:
                sa.dx.store(ClampInt(ScrIntValue(v)));
                break;
            case kTargetEF:
                // Any nonzero value stores 1.
                sa.errorsFail.store(ScrIntValue(v) != 0 ? 1 : 0);
                break;
            default:
                break;
        }
        return;
    }

    // The operator itself is dropped: "%03=%01<<4" gives left "%01" and right "4".
    const std::string left = value.substr(0, at);
    const std::string right = value.substr(at + op.size());
    if (kind == kTargetStr) {
        // For strings, '+' joins the two operand texts; without literal, the joined text is
        // substituted once more.
        std::string text = StringOperand(sa, left, literal) + StringOperand(sa, right, literal);
        StoreStr(sa, ref, literal ? text : ScrSubstitute(text, SIM_STRVAR));
        return;
    }
    if (kind == kTargetReal) {
        StoreReal(sa, ref, RealArithmetic(op[0], ScrRealValue(left), ScrRealValue(right)));
        return;
    }
    // Integer target.
    std::int64_t r = 0;
    if (op == "%" || op == "&" || op == "|" || op == "<<" || op == ">>") {
        const std::int64_t a = ScrIntValue(left), b = ScrIntValue(right);
        if (op == "%") {
            // The remainder takes the sign of the left value: -7 % 3 gives -1.
            r = b > 0 ? a % b : 0;
        } else if (op == "&") {
            r = a & b;
        } else if (op == "|") {
            r = a | b;
        } else if (b > 0) {
            const unsigned shift = unsigned(b % 64);
            r = op == "<<" ? std::int64_t(std::uint64_t(a) << shift)
                           : std::int64_t(std::uint64_t(a) >> shift);
        }
    } else {
        const double d = RealArithmetic(op[0], ScrRealValue(left), ScrRealValue(right));
        // The double result is truncated: 7/2 gives 3, -7/2 gives -3, and 2^63 gives the unset
        // value.
        r = Truncate(d);
    }
    StoreInt(sa, ref, r);
}

// ---- DISP -----------------------------------------------------------------------------------------

void SystemBlock(const ZQSSSAcb& sa) {
    // The slot is read once, so the fields of the second line all describe one received message.
    const SlotView s = Slot(sa);
    // !T3 shows 0 when the simulator is not open.
    const int t3 = SimIsOpen() ? SimKey(SimCfg().T3) : 0;
    const int dx = sa.dx.load();
    std::string l1 =
        SimFormat(" !T3:%6u   !TS:%5u    !TW:%5u    !TM:%10lu  ", unsigned(t3), unsigned(sa.pauseMs.load()),
                  unsigned(sa.recvWait.load()), static_cast<unsigned long>(TimeNow()));
    // A negative !DX shows in decimal; otherwise only its low 16 bits show, so 0x10005 shows as
    // "0x0005".
    l1 += dx < 0 ? SimFormat("!DX:%6d", dx) : SimFormat("!DX:0x%04x", unsigned(std::uint16_t(dx)));
    ScrOutput(l1);
    ScrOutput(SimFormat(" !DV:0x%04x   !SC:%5u    !FC:%5u    !SF:0x%04x      !CD:S%dF%d",
                        s.devid & MSSG_DEVID_MASK, unsigned(MssgSFStream(s.sf)),
                        unsigned(MssgSFFunction(s.sf)), unsigned(s.sf), MssgSFStream(s.sf),
                        MssgSFFunction(s.sf)));
    std::string mn;
    {
        ScrVarGuard g(sa);
        // !MN is copied under the lock and printed only after the lock is released.
        mn = sa.mn;
    }
    ScrOutput(SimFormat(" !ER:%3d(%2d)   !SD:%5u    !XD:%5u    !SX:0x%08x  !MN:%s", sa.er.load(),
                        sa.erCopy.load(), MssgXidHigh(s.sysbytes) & kSourceIdMask, MssgXidLow(s.sysbytes),
                        s.sysbytes & kSysbytesMask, mn.c_str()));
}

std::string IntLine(int i, std::int64_t v) {
    // "%%%02d" prints the family sign and the index, e.g. " %05:", followed by the value in
    // decimal and as 16 hex digits; -1 shows as ffffffffffffffff.
    return SimFormat(" %%%02d:%20lld .. 0x%016llx", i, static_cast<long long>(v),
                     static_cast<unsigned long long>(v));
}
std::string RealLine(int i, double v) {
    // The real is widened to long double to match %Le.
    return SimFormat(" &%02d:%20.12Le", i, static_cast<long double>(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// References and system variables
// ---------------------------------------------------------------------------------------------

std::size_t ScrParseRef(const ZQSSSAcb& sa, std::string_view text, std::size_t pos, bool substitution,
                        ScrRef& ref) {
    // The reference is reset first, so a failed parse returns 0 with an empty reference; a
    // successful one returns the number of characters consumed.
    ref = ScrRef{};
    if (pos >= text.size() || !IsFamily(text[pos])) return 0;
    const char family = text[pos];
    std::size_t p = pos + 1;
    long long index = -1;
    // The indexed forms are "$[12]" and "$[%3]", where the second takes its index from %03;
    // missing digits or a missing ']' reject the whole reference.
    if (p < text.size() && text[p] == '[') {
        ++p;
        if (p < text.size() && text[p] == '%') {
            long long inner = 0;
            const std::size_t n = Digits(text, p + 1, 12, inner);
            if (n == 0) return 0;
            p += 1 + n;
            if (p >= text.size() || text[p] != ']') return 0;
            // An inner index over 99 leaves index -1, so the reference parses but is invalid.
            if (inner <= 99) {
                ScrVarGuard g(sa);
                const std::int64_t v = sa.ivar[inner];
                // An unset inner variable gives index 0. A set one is cut to its low 32 bits as
                // signed, so 0x100000005 gives 5 and 0xFFFFFFFF gives -1, which is invalid.
                index = v == SCR_INT_UNSET ? 0 : std::int32_t(std::uint32_t(std::uint64_t(v)));
            }
        } else {
            const std::size_t n = Digits(text, p, 12, index);
            if (n == 0) return 0;
            p += n;
            if (p >= text.size() || text[p] != ']') return 0;
        }
        ++p;  // ']'
    } else {
        // In substitution mode a bare index takes at most two digits, so "%123" substitutes %12
        // and keeps "3"; elsewhere up to twelve digits are read.
        const std::size_t n = Digits(text, p, substitution ? 2 : 12, index);
        if (n == 0) return 0;
        p += n;
    }
    ref.family = family;
    // An index outside 0 to SIM_VARS - 1 is marked -1, but the length is still returned, so
    // callers consume the text and then store or show nothing.
    ref.index = index >= 0 && index < SIM_VARS ? int(index) : -1;
    return p - pos;
}

bool ScrIsOneRef(const ZQSSSAcb& sa, std::string_view text, ScrRef& ref) {
    // The reference must span the whole text: "$01" qualifies, while "$01x" and "-$01" do not.
    const std::size_t n = ScrParseRef(sa, text, 0, false, ref);
    return n > 0 && n == text.size();
}

void ScrClearVariables(ZQSSSAcb& sa) {
    ScrVarGuard g(sa);
    // Strings become empty, numbers get the unset markers, and !MN is emptied.
    std::memset(sa.svar, 0, sizeof sa.svar);
    for (int i = 0; i < SIM_VARS; ++i) {
        sa.ivar[i] = SCR_INT_UNSET;
        sa.rvar[i] = SCR_REAL_UNSET;
    }
    std::memset(sa.mn, 0, sizeof sa.mn);
}

bool ScrSystemNumber(const ZQSSSAcb& sa, std::string_view name, std::int64_t& value) {
    if (name.size() != 3 || name[0] != '!') return false;
    const std::string_view n = name.substr(1);
    // The local time is computed afresh for each name that needs it.
    auto local = [] { return TimeLocal(TimeNow()); };
    if (n == "TM") {
        value = TimeNow();
    } else if (n == "YY") {
        value = local().year % 100;
    } else if (n == "MD") {
        value = local().month;
    } else if (n == "DD") {
        value = local().day;
    } else if (n == "HH") {
        value = local().hour;
    } else if (n == "MM") {
        value = local().minute;
    } else if (n == "SS") {
        value = local().second;
    } else if (n == "MS") {
        value = TimeNowMs() % 1000;
    } else if (n == "T3") {
        // T3 is read in seconds and returned in milliseconds.
        value = SimIsOpen() ? std::int64_t(SimKey(SimCfg().T3)) * 1000 : 0;
    } else if (n == "TS") {
        value = sa.pauseMs.load();
    } else if (n == "TW") {
        // The receive wait is kept in seconds and returned in milliseconds, the unit that SET !TW
        // takes.
        value = std::int64_t(sa.recvWait.load()) * 1000;
    } else if (n == "ER") {
        value = sa.er.load();
    } else if (n == "EF") {
        value = sa.errorsFail.load();
    } else if (n == "DX") {
        const int dx = sa.dx.load();
        // A negative !DX is kept as it is; otherwise only its low 16 bits are returned.
        value = dx < 0 ? dx : std::uint16_t(dx);
    } else if (n == "DV") {
        // Each slot field is read through its own Slot call, each taken under slotMutex.
        value = std::uint16_t(Slot(sa).devid);
    } else if (n == "SC") {
        value = MssgSFStream(Slot(sa).sf);
    } else if (n == "FC") {
        value = MssgSFFunction(Slot(sa).sf);
    } else if (n == "SF") {
        value = Slot(sa).sf;
    } else if (n == "SD") {
        value = MssgXidHigh(Slot(sa).sysbytes) & kSourceIdMask;
    } else if (n == "XD") {
        value = MssgXidLow(Slot(sa).sysbytes);
    } else if (n == "SX") {
        value = Slot(sa).sysbytes & kSysbytesMask;
    } else {
        return false;
    }
    return true;
}

bool ScrSystemText(const ZQSSSAcb& sa, std::string_view name, std::string& text) {
    if (name.size() != 3 || name[0] != '!') return false;
    const std::string_view n = name.substr(1);
    // !CD gives the received stream and function, e.g. stream 6 and function 11 give "S6F11".
    if (n == "CD") {
        const SlotView s = Slot(sa);
        text = SimFormat("S%dF%d", MssgSFStream(s.sf), MssgSFFunction(s.sf));
        return true;
    }
    if (n == "MN") {
        ScrVarGuard g(sa);
        text = sa.mn;
        return true;
    }
    std::int64_t v = 0;
    if (!ScrSystemNumber(sa, name, v)) return false;
    // Date and time parts get two digits (7 gives "07"), milliseconds get three (5 gives "005"),
    // !SF and !SX are hexadecimal, and every other name is plain decimal.
    if (n == "YY" || n == "MD" || n == "DD" || n == "HH" || n == "MM" || n == "SS")
        text = SimFormat("%02d", int(v));
    else if (n == "MS")
        text = SimFormat("%03d", int(v));
    else if (n == "SF")
        text = SimFormat("0x%04x", unsigned(v));
    else if (n == "SX")
        text = SimFormat("0x%08x", unsigned(v));
    else
        text = SimFormat("%lld", static_cast<long long>(v));
    return true;
}

void ScrSetError(ZQSSSAcb& sa, int er) {
    // erCopy keeps the last nonzero error, so a later 0 does not erase it; DISP shows the two as
    // !ER:current(last).
    sa.er.store(er);
    if (er != 0) sa.erCopy.store(er);
}

// ---------------------------------------------------------------------------------------------
// Value rules
// ---------------------------------------------------------------------------------------------

std::string ScrStrValue(std::string_view operand) {
    // The value rules read the engine's control block from SimSA.
    const ZQSSSAcb& sa = SimSA();
    const Operand o = Classify(sa, operand);
    switch (o.kind) {
        case Operand::kStr:
            // A string reference gives its contents; the sign is not applied.
            return o.text;
        case Operand::kInt:
            // Unset numbers read as "0"; set numbers get the operand's sign.
            return o.i == SCR_INT_UNSET ? "0"
                                        : SimFormat("%lld", static_cast<long long>(Signed(o.i, o.sign)));
        case Operand::kReal:
            return o.r == SCR_REAL_UNSET ? "0" : RealText(o.r * o.sign);
        case Operand::kSysNumber:
            return SimFormat("%lld", static_cast<long long>(Signed(o.i, o.sign)));
        case Operand::kSysText:
            return o.text;
        default:
            // Plain text is returned as written, sign included.
            return std::string(operand);
    }
}

std::int64_t ScrIntValue(std::string_view operand) {
    return Evaluate(SimSA(), operand).i;
}

double ScrRealValue(std::string_view operand) {
    return Evaluate(SimSA(), operand).r;
}

std::string ScrSubstitute(std::string_view text, std::size_t size) {
    const ZQSSSAcb& sa = SimSA();
    std::string out;
    // At most size - 1 characters are produced, so a size of 0 gives an empty result.
    const std::size_t limit = size > 0 ? size - 1 : 0;
    for (std::size_t i = 0; i < text.size() && out.size() < limit;) {
        const char c = text[i];
        ScrRef ref;
        if (IsFamily(c)) {
            // A doubled family character escapes a reference: "$$01" gives "$01" as it stands.
            if (i + 1 < text.size() && text[i + 1] == c) {
                const std::size_t n = ScrParseRef(sa, text, i + 1, true, ref);
                if (n > 0) {
                    out.append(text.substr(i + 1, n));
                    i += 1 + n;
                    continue;
                }
            }
            const std::size_t n = ScrParseRef(sa, text, i, true, ref);
            if (n > 0) {
                // A reference outside 0-99 is consumed and adds nothing; unset integers and reals
                // also add nothing.
                if (ref.index >= 0) {
                    ScrVarGuard g(sa);
                    if (c == '$') {
                        out += sa.svar[ref.index];
                    } else if (c == '%') {
                        if (sa.ivar[ref.index] != SCR_INT_UNSET)
                            out += SimFormat("%lld", static_cast<long long>(sa.ivar[ref.index]));
                    } else if (sa.rvar[ref.index] != SCR_REAL_UNSET) {
                        out += RealText(sa.rvar[ref.index]);
                    }
                }
                i += n;
                continue;
            }
        } else if (c == '!') {
            std::string t;
            // "!!TM" gives the name "!TM" itself; the value looked up here only checks that the
            // name is known.
            if (i + 4 <= text.size() && text[i + 1] == '!' && ScrSystemText(sa, text.substr(i + 1, 3), t)) {
                out.append(text.substr(i + 1, 3));
                i += 4;
                continue;
            }
            // A known name is replaced by its text form, e.g. "!HH" by two digits.
            if (i + 3 <= text.size() && ScrSystemText(sa, text.substr(i, 3), t)) {
                out += t;
                i += 3;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    // One inserted value can pass the limit, so the result is cut again at the end.
    return StrCut(out, limit);
}

void ScrStoreText(ZQSSSAcb& sa, const ScrRef& ref, std::string_view text) {
    // Strings are stored as given; integer and real targets parse the text by the value rules,
    // references included.
    if (ref.index < 0) return;
    if (ref.family == '$')
        StoreStr(sa, ref, text);
    else if (ref.family == '%')
        StoreInt(sa, ref, ScrIntValue(text));
    else
        StoreReal(sa, ref, ScrRealValue(text));
}

// ---------------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------------

int ScrStmtSet(ZQSSSAcb& sa, const ScrStmt& st) {
    // The trace shows the operand as written, before any field is applied.
    ScrTrace(false, ScrLinePrefix(sa) + "set    " + st.operand);
    // Fields are applied in order, so a later field reads what an earlier one stored; a field that
    // is not understood is skipped.
    for (const std::string& f : ScrFields(st.operand)) SetField(sa, f);
    return 0;
}

int ScrStmtDisp(ZQSSSAcb& sa, const ScrStmt& st) {
    const std::vector<std::string> f = ScrFields(st.operand);
    const std::string a = f.empty() ? std::string() : f[0];
    // The display lock is held from the trace line to the last output line, so these lines stay
    // together.
    SimDisplayLock();
    ScrTrace(false, ScrLinePrefix(sa) + "display " + st.operand);
    const char family = !a.empty() && IsFamily(a[0]) ? a[0] : 0;
    // "DISP $05" shows one variable. A family character alone, as in "DISP %", shows the system
    // block and every set variable of that family. Any other argument, or none, shows the system
    // block and the full table.
    if (family && a.size() > 1) {
        // One variable, shown as stored (even unset); an index outside 0-99 shows nothing.
        ScrRef ref;
        // An unset integer or real is shown as its stored marker value.
        if (ScrIsOneRef(sa, a, ref) && ref.index >= 0) {
            std::string line;
            {
                ScrVarGuard g(sa);
                if (family == '$')
                    line = SimFormat(" $%02d:%s.", ref.index, sa.svar[ref.index]);
                else if (family == '%')
                    line = IntLine(ref.index, sa.ivar[ref.index]);
                else
                    line = RealLine(ref.index, sa.rvar[ref.index]);
            }
            ScrOutput(line);
        }
        SimDisplayUnlock();
        return 0;
    }
    SystemBlock(sa);
    std::vector<std::string> lines;
    {
        // The lines are built under the script lock and output only after it is released.
        ScrVarGuard g(sa);
        if (!family) {
            lines.push_back(" No.:                    %                   :        &        :  $");
            for (int i = 0; i < SIM_VARS; ++i) {
                const bool si = sa.ivar[i] != SCR_INT_UNSET, sr = sa.rvar[i] != SCR_REAL_UNSET,
                           ss = sa.svar[i][0];
                // Rows with nothing set are left out; unset columns are filled with blanks so that
                // the other columns keep their places.
                if (!si && !sr && !ss) continue;
                std::string l = SimFormat("  %02d", i);
                l += si ? SimFormat(":%20lld(0x%016llx)", static_cast<long long>(sa.ivar[i]),
                                    static_cast<unsigned long long>(sa.ivar[i]))
                        : ":" + std::string(40, ' ');
                l += sr ? SimFormat(":%17.8Le", static_cast<long double>(sa.rvar[i]))
                        : ":" + std::string(17, ' ');
                l += ": " + std::string(sa.svar[i]) + ".";
                lines.push_back(std::move(l));
            }
        } else {
            for (int i = 0; i < SIM_VARS; ++i) {
                if (family == '$' && sa.svar[i][0]) lines.push_back(SimFormat(" $%02d:%s.", i, sa.svar[i]));
                if (family == '%' && sa.ivar[i] != SCR_INT_UNSET) lines.push_back(IntLine(i, sa.ivar[i]));
                if (family == '&' && sa.rvar[i] != SCR_REAL_UNSET) lines.push_back(RealLine(i, sa.rvar[i]));
            }
        }
    }
    for (const std::string& l : lines) ScrOutput(l);
    SimDisplayUnlock();
    return 0;
}

int ScrStmtPrint(ZQSSSAcb& sa, const ScrStmt& st) {
    // Substitution is done before the display lock is taken.
    const std::string text = ScrSubstitute(st.operand);
    SimDisplayLock();
    ScrTrace(false, ScrLinePrefix(sa) + "print   " + st.operand);
    ScrOutput(text);
    SimDisplayUnlock();
    return 0;
}

int ScrStmtPause(ZQSSSAcb& sa, const ScrStmt& st) {
    // Only a running scenario in its run state pauses; otherwise the statement does nothing, not
    // even write its trace line.
    if (!sa.running.load() || sa.stepState.load() != SCR_STATE_RUN) return 0;
    ScrTrace(false, ScrLinePrefix(sa) + "pause   " + st.operand);
    sa.stepState.store(SCR_STATE_PAUSED);
    return 0;
}

int ScrStmtTrace(ZQSSSAcb& sa, const ScrStmt& st) {
    // The trace line is written before the switches change, so "TRACE OFF" still appears when
    // trace was on.
    ScrTrace(false, ScrLinePrefix(sa) + "trace   " + st.operand);
    const std::vector<std::string> f = ScrFields(st.operand);
    auto apply = [](const std::string& word, std::atomic<int>& sw) {
        const std::string u = ScrUpper(word);
        // Words are matched by prefix after uppercasing: "on" switches on, "OF" and "off" switch
        // off, and any other word leaves the switch as it was.
        if (u.rfind("ON", 0) == 0) sw.store(1);
        if (u.rfind("OF", 0) == 0) sw.store(0);
    };
    // The first word sets traceOn and the second sets displayOn; a missing word leaves its switch
    // unchanged.
    if (!f.empty()) apply(f[0], sa.traceOn);
    if (f.size() > 1) apply(f[1], sa.displayOn);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Data view
// ---------------------------------------------------------------------------------------------

int ScrGetVariables(ScrVariables* out) {
    if (!out) return E_INVAL;
    const ZQSSSAcb& sa = SimSA();
    {
        // The three families and !MN are copied under one lock, so they describe one moment; the
        // slot fields are read afterwards under slotMutex.
        ScrVarGuard g(sa);
        std::memcpy(out->str, sa.svar, sizeof out->str);
        std::memcpy(out->integer, sa.ivar, sizeof out->integer);
        std::memcpy(out->real, sa.rvar, sizeof out->real);
        StrCopyField(out->mn, sa.mn);
    }
    const SlotView s = Slot(sa);
    // cd has the same form as !CD, e.g. "S6F11".
    StrCopyField(out->cd, SimFormat("S%dF%d", MssgSFStream(s.sf), MssgSFFunction(s.sf)));
    out->dv = s.devid & MSSG_DEVID_MASK;
    out->sc = MssgSFStream(s.sf);
    out->fc = MssgSFFunction(s.sf);
    out->sf = s.sf;
    out->er = sa.er.load();
    out->erLast = sa.erCopy.load();
    out->sd = int(MssgXidHigh(s.sysbytes) & kSourceIdMask);
    out->xd = int(MssgXidLow(s.sysbytes));
    out->sx = s.sysbytes & kSysbytesMask;
    out->dx = sa.dx.load();
    return 0;
}

int ScrSetVariable(int kind, int index, const char* value) {
    // kind 0 is a string, 1 an integer and 2 a real; any other kind, or an index outside 0-99,
    // gives E_INVAL.
    if (kind < 0 || kind > 2 || index < 0 || index >= SIM_VARS) return E_INVAL;
    ZQSSSAcb& sa = SimSA();
    // A null value is taken as empty text, which stores an empty string, integer 0 or real 0.0.
    const std::string_view v = value ? value : "";
    ScrRef ref;
    ref.index = index;
    ref.family = kind == 0 ? '$' : kind == 1 ? '%' : '&';
    if (kind == 1) {
        std::string_view t = v;
        const int sign = TakeSign(t);
        // The value is only a literal, with no references or substitution: "-x10" stores -16,
        // while "%01" stores 0.
        StoreInt(sa, ref, Signed(IntLiteral(t), sign));
    } else if (kind == 2) {
        std::string_view t = v;
        const int sign = TakeSign(t);
        // The sign multiplies the parsed real: "-1.5" stores -1.5.
        StoreReal(sa, ref, RealLiteral(t) * sign);
    } else {
        // The string is stored as given, cut like every stored string.
        StoreStr(sa, ref, v);
    }
    return 0;
}
