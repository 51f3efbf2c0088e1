// Clock readings and time texts of the support library.
//
// Every local-time conversion reads the time zone anew (TZ may change while running; no UTC offset is
// cached), so TimeDate, TimeClock and TimeMsOfDay always agree with each other and with TimeNow.
//
// Tests and simulations may replace the wall clock with TimeSetSource: the hook returns milliseconds
// since 1970 and is read by TimeNow, TimeMsOfDay, TimeStamp and every "0 = now" argument. The hook
// pointer is atomic; the hook itself must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

// Wall-clock source: milliseconds since 1970-01-01 00:00 UTC.
using TimeSource = std::int64_t (*)();

// Installs a clock hook (nullptr restores the system clock).
void TimeSetSource(TimeSource source);

// Milliseconds since 1970 from the clock in force.
std::int64_t TimeNowMs();

// Seconds since 1970.
std::int64_t TimeNow();

// Milliseconds of the monotonic clock (never the hook): time-outs and deadlines of the lines.
std::int64_t TimeMonotonicMs();

// Local date YYYYMMDD and local time HHMMSS of the given seconds since 1970 (0 = now).
int TimeDate(std::int64_t seconds = 0);
int TimeClock(std::int64_t seconds = 0);

// Milliseconds since local midnight, on the same clock as TimeNow (0..86399999).
int TimeMsOfDay();

// One consistent reading: local date YYYYMMDD, time HHMMSS and milliseconds (each out pointer may be
// null). Returns seconds * 1000 + milliseconds since 1970.
std::int64_t TimeStamp(int* date, int* time, int* milliseconds);

// Time text of `kind` for the given seconds (0 = now):
//   0 "YYYY.MM.DD hh:mm'ss"  1 "YY.MM.DD hh:mm'ss"  2 "YYYY.MM.DD"  3 "YY.MM.DD"  4 "hh:mm'ss"  5 "hh:mm"
// Other kinds give an empty text. Returns the length of the text.
int TimeText(int kind, std::int64_t seconds, std::string& out);

// Seconds since 1970 of the local time YYYYMMDD, HHMMSS (-1 when it cannot be represented).
std::int64_t TimeMake(int yyyymmdd, int hhmmss);

// Four-digit year: below 70 -> +2000, below 100 -> +1900, negative -> the current year.
int TimeYear(int year);

// Local broken-down time of seconds since 1970, read with the time zone in force now.
struct TimeParts {
    int year, month, day, hour, minute, second;
};
TimeParts TimeLocal(std::int64_t seconds);
