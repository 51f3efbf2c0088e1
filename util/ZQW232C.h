// Serial port of the support library: an RS-232C line for the SECS-I transport, named by a small
// handle so that callers keep no system objects.
//
// Data model: a port table of 64 slots, handles 1..64 (0 is never a handle). A slot owns one port
// record from PortOpen to PortClose: the open descriptor, the line settings as applied, and the read
// time-out last asked for. Slot search, allocation and release run under one process-wide lock; a
// record is held by shared reference, so a PortClose on one thread never frees a record that a
// PortRead on another thread is still using (the descriptor is closed when the last user lets go).
//
// Device names (SDEVICE): a name that starts with '/' is a path; "COMn" (any case, n >= 1) is
// /dev/ttyS(n-1); any other name is looked up under /dev/. The device is opened for reading and
// writing, without becoming the controlling terminal, and exclusively (TIOCEXCL: a second open of
// the same device by an unprivileged process fails).
//
// Line settings: raw (binary) mode, receiver on, modem status lines ignored; the speed as given (the
// standard rates through termios, other rates through termios2/BOTHER; when neither takes it the
// nearest standard rate is used and PortOpenInfo says so); 5-8 data bits; parity 0 none, 1 odd,
// 2 even, 3 mark, 4 space, with parity checking on for any parity but none; two stop bits for the
// value 2, one for any other value; the open flags below.
//
// Reads are timed with poll(), not with the driver's VMIN/VTIME (which cannot express times above
// 25.5 s or per-byte limits in milliseconds): the time-out applies to each byte. A read also ends
// when an optional wake-up descriptor becomes readable, so that a thread blocked on the line can be
// released at once.
//
// Threads: one handle is used by one thread at a time (the SECS-I receive and send threads take turns
// through the controller's line lock); only the table itself is locked here.
//
// Results: 0 or a count / handle on success; -9 (E_BADF) not a valid handle; -5 (E_IO) the port
// cannot be opened; -28 (E_NOSPC) no free slot; -12 (E_NOMEM) no memory; -1 a system read or write
// failed; -22 (E_INVAL) a bad argument; PortRead -4 (E_INTR) when woken before any byte came.
//
// Validated input: the name (length, empty), data bits 5-8, parity 0-4, lengths and buffers.
#pragma once

#include <string>
#include <string_view>

struct termios;

constexpr int PORT_SLOTS = 64;

// Open flags: a bit group is applied only when its "set" bit is given; otherwise the driver's current
// setting stays.
constexpr int PORT_XONXOFF = 0x01;        // with PORT_SET_XONXOFF: XON/XOFF flow control on (off without)
constexpr int PORT_SET_XONXOFF = 0x02;    // set XON/XOFF flow control in both directions
constexpr int PORT_DTR_MASK = 0x0C;       // with PORT_SET_DTR: DTR control
constexpr int PORT_DTR_DISABLE = 0x00;    //   DTR low
constexpr int PORT_DTR_ENABLE = 0x04;     //   DTR high
constexpr int PORT_DTR_HANDSHAKE = 0x08;  //   DTR handshake (no such mode on this system: DTR high)
constexpr int PORT_DTR_LEAVE = 0x0C;      //   as the driver has it
constexpr int PORT_SET_DTR = 0x10;        // set DTR control
constexpr int PORT_RTS_MASK = 0x60;       // with PORT_SET_RTS: RTS control
constexpr int PORT_RTS_DISABLE = 0x00;    //   RTS low
constexpr int PORT_RTS_ENABLE = 0x20;     //   RTS high
constexpr int PORT_RTS_HANDSHAKE = 0x40;  //   RTS/CTS hardware flow control
constexpr int PORT_RTS_TOGGLE = 0x60;     //   RTS while sending (no such mode on this system: RTS high)
constexpr int PORT_SET_RTS = 0x80;        // set RTS control

// Parity codes.
constexpr int PORT_PARITY_NONE = 0;
constexpr int PORT_PARITY_ODD = 1;
constexpr int PORT_PARITY_EVEN = 2;
constexpr int PORT_PARITY_MARK = 3;
constexpr int PORT_PARITY_SPACE = 4;

constexpr unsigned char PORT_XON = 0x11;
constexpr unsigned char PORT_XOFF = 0x13;

// What PortOpen did, for the caller's diagnostic log.
struct PortOpenInfo {
    std::string path;   // the device path opened
    int speed = 0;      // the speed in force (the nearest standard rate when the asked one failed)
    bool exact = true;  // false: the asked speed could not be set (speed holds the fallback)
    std::string note;   // what could not be applied as asked (empty when everything was)
};

// The line settings PortOpen applies, made in t (the device's current settings): raw mode, receiver on,
// modem status ignored, data bits, parity, stop bits, and the XON/XOFF and RTS handshake groups of the
// flags; reads return at once (timed by poll). The speed and the modem control lines are not in t.
void PortLineSettings(struct termios& t, int dataBits, int parity, int stopBits, int flags);

// The device path of a port name ("" for an empty name).
std::string PortDevicePath(std::string_view name);

// Opens the port: handle 1..64, or E_IO (cannot be opened), E_NOSPC, E_NOMEM, E_INVAL (empty name,
// data bits outside 5-8, parity outside 0-4).
int PortOpen(std::string_view name, int speed, int dataBits, int parity, int stopBits, int flags,
             PortOpenInfo* info = nullptr);

// Reads up to n bytes; each byte must come within the time-out (positive: seconds; negative:
// milliseconds; 0: no limit). Ends when n bytes are stored, when a byte equal to endByte (> 0) has been
// stored, when a byte does not come in time, or when wakeFd (>= 0) is readable. Returns the bytes
// stored (0..n), E_INTR when woken before any byte, -1 when the system read fails (errno tells why;
// EPIPE when the other end hung up: end of file, or a pseudo-terminal whose master was closed), E_BADF.
int PortRead(int handle, void* buffer, int n, int timeout, int endByte, int wakeFd = -1);

// Writes all the data (waiting at most 10 s for room in the driver's buffer). Returns the bytes
// written, -1 when the system write fails, E_BADF.
int PortWrite(int handle, const void* data, int length);

// Closes the port and frees its slot. 0; E_BADF.
int PortClose(int handle);

// The system descriptor of an open port (for a readiness wait), E_BADF.
int PortDescriptor(int handle);

// The read time-out last asked for, in milliseconds (0 = none), E_BADF.
int PortReadTimeout(int handle);

// Speeds of a descriptor through termios2 (ZQW232CRate.cpp): set any rate in both directions (0, with
// the rate the driver took in *applied; -1 when the driver refuses), and read the output rate (-1).
int PortSetOtherSpeed(int fd, int speed, int* applied);
int PortGetSpeed(int fd);
