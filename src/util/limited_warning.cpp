#include "util/limited_warning.h"

#include <cstdarg>

namespace lum {

namespace {

constexpr gint64 interval_us = G_USEC_PER_SEC;

} // namespace

void LimitedWarning::log(const char *format, ...) noexcept
{
    gint64 now = g_get_monotonic_time();
    if (last_logged_ != 0 && now - last_logged_ < interval_us) {
        ++suppressed_;
        return;
    }
    last_logged_ = now;
    if (suppressed_ != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%u more warnings like the next one were suppressed", suppressed_);
        suppressed_ = 0;
    }
    va_list args;
    va_start(args, format);
    g_logv(nullptr, G_LOG_LEVEL_WARNING, format, args);
    va_end(args);
}

} // namespace lum
