/*
 * Converts between clock instants and RFC 3339 text with plain calendar arithmetic in UTC, using
 * no locale or time zone data. The formatter splits an instant into a day and the time within it.
 * The parser reads the fixed positions first, then the fraction and the offset, and checks the
 * range in whole seconds before it narrows to the clock's own unit.
 */
#include "core/timefmt.hpp"

#include <cstdio>

namespace kivo {

using namespace std::chrono;

std::string format_rfc3339(SystemTime t) {
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
    // floor rounds down, where a cast would round toward zero. One nanosecond before the epoch is
    // thus day -1 with a positive rest, and prints as 1969-12-31T23:59:59.999999999.
    auto day = floor<days>(ns_total);
    auto rest = ns_total - day;
    year_month_day ymd{sys_days{day}};
    hh_mm_ss hms{rest};
    long long frac = hms.subseconds().count();  // nanoseconds
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                          unsigned(ymd.month()), unsigned(ymd.day()),
                          static_cast<long long>(hms.hours().count()),
                          static_cast<long long>(hms.minutes().count()),
                          static_cast<long long>(hms.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac != 0) {
        // 7000000 ns prints as .007, 7500000 ns as .007500 and 1 ns as .000000001.
        if (frac % 1000000 == 0) std::snprintf(buf, sizeof buf, ".%03lld", frac / 1000000);
        else if (frac % 1000 == 0) std::snprintf(buf, sizeof buf, ".%06lld", frac / 1000);
        else std::snprintf(buf, sizeof buf, ".%09lld", frac);
        out += buf;
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

namespace {
// Reads exactly `count` digits, with no sign or space allowed; `out` is left alone on failure. The
// length is checked here, so callers may pass a position past the end.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}
}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test comes before the direct indexing. Twenty is the shortest valid text: 19
    // characters up to the seconds, plus a Z.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Second 60 is let through for leap seconds and rolls over in the sum below, so 23:59:60
    // becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t pos = 19;
    long long frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // ".5" adds 5 * 100000000 ns. After the ninth digit the scale is 0, so further digits
            // are read but add nothing.
            frac_ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // 12:00+02:30 has offset 150 and means 09:30 UTC.
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The clock counts nanoseconds in 64 bits (the years 1678 to 2262); a time
    // outside that range cannot be converted without overflowing.
    auto whole = sys_seconds{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
    // The second held back leaves room for the fraction, which is added after the check and can
    // reach 999999999 ns.
    constexpr auto limit = duration_cast<seconds>(system_clock::duration::max()) - seconds{1};
    if (whole.time_since_epoch() > limit || whole.time_since_epoch() < -limit) return std::nullopt;
    return time_point_cast<system_clock::duration>(whole) + nanoseconds{frac_ns};
}

std::int64_t unix_millis(SystemTime t) {
    // The cast rounds toward zero, so 1.5 ms before the epoch gives -1.
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}
std::int64_t unix_millis_now() { return unix_millis(system_clock::now()); }

}  // namespace kivo
