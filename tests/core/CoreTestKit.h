// Helpers of the simulator core's tests.
//   - Display lines: a display callback that keeps each line as its line char, a blank and the text
//     after the time stamp ("! 123456.789:    3: set ..." becomes "!    3: set ..."), a wait for a line
//     with a deadline, taking the lines shown so far, and finding one. The lines live in one
//     process-wide list behind a mutex; the display thread adds, the test takes.
//   - Received: the record the library's receive-callback thread hands to the receive handler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ZQSAppS.h"

namespace corekit {

struct Lines {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
};
inline Lines& Shown() {
    static Lines l;
    return l;
}

// Adds a line as it is kept.
inline void Add(const std::string& kept) {
    Lines& l = Shown();
    std::lock_guard<std::mutex> lk(l.m);
    l.lines.push_back(kept);
    l.cv.notify_all();
}

// The display callback.
inline void Collect(int, const char* line) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    Add(s.size() >= 14 && s[1] == ' ' ? s.substr(0, 2) + s.substr(14) : s);
}

// Waits until a line holding `part` has been shown (the lines stay for Take).
inline bool WaitLine(const std::string& part, int ms = 5000) {
    Lines& l = Shown();
    std::unique_lock<std::mutex> lk(l.m);
    return l.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        for (const std::string& s : l.lines)
            if (s.find(part) != std::string::npos) return true;
        return false;
    });
}

// The lines shown so far (the display queue drained first); the list is emptied.
inline std::vector<std::string> Take() {
    EXPECT_EQ(SimDisplayFlush(5000), 0);
    Lines& l = Shown();
    std::lock_guard<std::mutex> lk(l.m);
    std::vector<std::string> out;
    out.swap(l.lines);
    return out;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& s : lines)
        if (s == line) return true;
    return false;
}

inline bool HasPart(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& s : lines)
        if (s.find(part) != std::string::npos) return true;
    return false;
}

// A received data message as the receive handler gets it (device id 1).
inline CommCallbackRecord Received(int sf, std::uint32_t xid, const std::uint8_t* body, int len, bool wbit) {
    CommCallbackRecord rec{};
    rec.kind = COMM_CB_RECV;
    rec.event = 0;
    rec.result = len;
    rec.devid = 1;
    rec.sf = sf | (wbit ? 0x8000 : 0);
    rec.xid = std::int32_t(xid);
    rec.header.devid = 1;
    rec.header.stream = std::uint8_t((sf >> 8) | (wbit ? 0x80 : 0));
    rec.header.function = std::uint8_t(sf);
    MssgSetXidWord(rec.header, xid);
    rec.body = body;
    return rec;
}

}  // namespace corekit
