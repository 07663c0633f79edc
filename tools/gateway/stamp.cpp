#include "stamp.h"

#include <cstdio>

#include "common/owned.h"

namespace gateway {

std::string StampFormatter::format(gint64 real_time_us)
{
    // Floor division: a time before 1970 still has a non-negative fraction.
    gint64 second = real_time_us / G_USEC_PER_SEC;
    gint64 usec = real_time_us % G_USEC_PER_SEC;
    if (usec < 0) {
        second -= 1;
        usec += G_USEC_PER_SEC;
    }
    if (second != second_) {
        lum::OwnedDateTime utc(g_date_time_new_from_unix_utc(second));
        lum::OwnedDateTime local(utc ? g_date_time_to_timezone(utc.get(), zone_) : nullptr);
        if (!local)
            return "-";
        // Formatted at a whole second, GLib writes no fraction: what
        // follows the seconds is the zone.
        lum::OwnedString whole(g_date_time_format_iso8601(local.get()));
        const std::string text(whole.get());
        const std::size_t seconds_end = text.find_first_of("Z+-", text.find('T'));
        if (seconds_end == std::string::npos)
            return text;
        up_to_second_ = text.substr(0, seconds_end);
        offset_ = text.substr(seconds_end);
        second_ = second;
    }
    if (usec == 0)
        return up_to_second_ + offset_;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>(usec));
    return up_to_second_ + fraction + offset_;
}

} // namespace gateway
