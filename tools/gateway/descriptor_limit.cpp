#include "descriptor_limit.h"

#include <algorithm>
#include <climits>

namespace gateway {

namespace {

// Descriptors kept for everything but client connections: the listening
// socket, GLib's own, a handoff socket, a static file.
constexpr rlim_t reserve_max = 64;
constexpr rlim_t reserve_min = 16;

// What getrlimit() failing leaves us to assume: the usual default.
constexpr rlim_t fallback_limit = 1024;

} // namespace

rlim_t raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return fallback_limit;
    if (rl.rlim_cur < rl.rlim_max) {
        struct rlimit want = {rl.rlim_max, rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &want) == 0)
            rl = want;
    }
    return rl.rlim_cur;
}

int client_cap(rlim_t soft_limit, int max_clients)
{
    if (max_clients > 0)
        return max_clients;
    const rlim_t reserve = std::clamp(soft_limit / 4, reserve_min, reserve_max);
    const rlim_t room = soft_limit > reserve ? soft_limit - reserve : 1;
    // An int whatever the limit, RLIM_INFINITY included.
    return static_cast<int>(std::min<rlim_t>(room, INT_MAX / 2));
}

} // namespace gateway
