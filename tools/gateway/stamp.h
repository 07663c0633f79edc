// The access log's time stamps, as g_date_time_format_iso8601() writes them
// ("2026-12-24T00:41:42.792147Z", "2026-06-01T10:00:00.500000+02"), without its
// cost on every line: the date, the time to the second and the zone are
// formatted once a second, and each line adds its microseconds.
#pragma once

#include <glib.h>

#include <string>

namespace gateway {

class StampFormatter {
public:
    explicit StampFormatter(GTimeZone *zone) noexcept : zone_(zone) {}

    // real_time_us as g_get_real_time() gives it.
    std::string format(gint64 real_time_us);

private:
    GTimeZone *zone_; // not owned
    gint64 second_ = G_MININT64;
    std::string up_to_second_; // "2026-12-24T00:41:42"
    std::string offset_;       // "Z", "+02", "+05:30"
};

} // namespace gateway
