// Warnings that a sender can provoke at will, limited so that a flood of
// them cannot fill a device's log.
#pragma once

#include <glib.h>

namespace lum {

// The first warning is logged, then at most one a second; the next one
// logged after a quiet spell is preceded by how many were held back.  One
// limiter per kind of warning, used from one thread.
class LimitedWarning {
public:
    void log(const char *format, ...) noexcept G_GNUC_PRINTF(2, 3);
    unsigned suppressed() const noexcept { return suppressed_; }

private:
    gint64 last_logged_ = 0; // monotonic microseconds; 0 before the first
    unsigned suppressed_ = 0;
};

} // namespace lum
