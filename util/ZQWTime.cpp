// Clock readings and time texts. Local conversions reload the zone rules when TZ changed, so that a changed
// TZ takes effect at the next reading; the clock may be replaced by a hook (TimeSetSource) for tests.
#include "ZQWTime.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {
std::atomic<TimeSource> g_source{nullptr};

// tzset() rewrites the process's zone state; calls from several threads are serialised here, since
// glibc's own lock is invisible to the thread sanitizer.
std::mutex g_zoneLock;
std::string g_zoneTz;  // TZ as last loaded ("=" + value; empty when unset)
bool g_zoneLoaded = false;

// Loads the zone rules again when TZ changed since the last conversion (under g_zoneLock). Every
// reading still applies the rules to its own instant, so daylight saving changes are followed; only
// the reload of the rules (a check of /etc/localtime on every call) is saved.
void ZoneRefresh() {
    const char* tz = std::getenv("TZ");
    std::string now = tz ? std::string("=") + tz : std::string();
    if (!g_zoneLoaded || now != g_zoneTz) {
        tzset();
        g_zoneTz = std::move(now);
        g_zoneLoaded = true;
    }
}

std::int64_t SystemMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
}  // namespace

void TimeSetSource(TimeSource source) {
    g_source.store(source);
}

std::int64_t TimeNowMs() {
    TimeSource s = g_source.load();
    return s ? s() : SystemMs();
}

std::int64_t TimeNow() {
    return FloorDiv(TimeNowMs(), 1000);
}

std::int64_t TimeMonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TimeParts TimeLocal(std::int64_t seconds) {
    std::lock_guard<std::mutex> zone(g_zoneLock);
    ZoneRefresh();
    time_t t = static_cast<time_t>(seconds);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    return {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
}

int TimeDate(std::int64_t seconds) {
    TimeParts p = TimeLocal(seconds ? seconds : TimeNow());
    return p.year * 10000 + p.month * 100 + p.day;
}

int TimeClock(std::int64_t seconds) {
    TimeParts p = TimeLocal(seconds ? seconds : TimeNow());
    return p.hour * 10000 + p.minute * 100 + p.second;
}

int TimeMsOfDay() {
    std::int64_t ms = TimeNowMs();
    TimeParts p = TimeLocal(FloorDiv(ms, 1000));
    return ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 +
           static_cast<int>(ms - FloorDiv(ms, 1000) * 1000);
}

std::int64_t TimeStamp(int* date, int* time, int* milliseconds) {
    // One reading of the clock gives seconds and milliseconds that always agree.
    std::int64_t ms = TimeNowMs();
    std::int64_t sec = FloorDiv(ms, 1000);
    TimeParts p = TimeLocal(sec);
    if (date) *date = p.year * 10000 + p.month * 100 + p.day;
    if (time) *time = p.hour * 10000 + p.minute * 100 + p.second;
    if (milliseconds) *milliseconds = static_cast<int>(ms - sec * 1000);
    return ms;
}

int TimeText(int kind, std::int64_t seconds, std::string& out) {
    out.clear();
    if (kind < 0 || kind > 5) return 0;
    TimeParts p = TimeLocal(seconds ? seconds : TimeNow());
    char buf[64];
    int yy = p.year % 100;
    switch (kind) {
        case 0:
            snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d'%02d", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
            break;
        case 1:
            snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d'%02d", yy, p.month, p.day, p.hour, p.minute,
                     p.second);
            break;
        case 2:
            snprintf(buf, sizeof buf, "%04d.%02d.%02d", p.year, p.month, p.day);
            break;
        case 3:
            snprintf(buf, sizeof buf, "%02d.%02d.%02d", yy, p.month, p.day);
            break;
        case 4:
            snprintf(buf, sizeof buf, "%02d:%02d'%02d", p.hour, p.minute, p.second);
            break;
        default:
            snprintf(buf, sizeof buf, "%02d:%02d", p.hour, p.minute);
            break;
    }
    out = buf;
    return static_cast<int>(out.size());
}

std::int64_t TimeMake(int yyyymmdd, int hhmmss) {
    std::lock_guard<std::mutex> zone(g_zoneLock);
    ZoneRefresh();
    struct tm tmv {};
    tmv.tm_year = yyyymmdd / 10000 - 1900;
    tmv.tm_mon = yyyymmdd / 100 % 100 - 1;
    tmv.tm_mday = yyyymmdd % 100;
    tmv.tm_hour = hhmmss / 10000;
    tmv.tm_min = hhmmss / 100 % 100;
    tmv.tm_sec = hhmmss % 100;
    tmv.tm_isdst = -1;
    time_t t = mktime(&tmv);
    return static_cast<std::int64_t>(t);
}

int TimeYear(int year) {
    if (year < 0) return TimeDate(0) / 10000;
    if (year < 70) return year + 2000;
    if (year < 100) return year + 1900;
    return year;
}
