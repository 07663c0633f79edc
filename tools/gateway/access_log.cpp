#include "access_log.h"

#include <stdio.h>

#include "common/owned.h"
#include "stamp.h"

namespace gateway {

namespace {

// Looked up once: g_date_time_new_now(local_zone()) checks the zone files again
// for every line, three system calls a request.
GTimeZone *local_zone() noexcept
{
    static GTimeZone *zone = g_time_zone_new_local();
    return zone;
}
} // namespace

void log_access(SoupServerMessage *msg, const std::string &path, const std::string &dest)
{
    log_access(soup_server_message_get_remote_host(msg), soup_server_message_get_method(msg), path, dest);
}

void log_access(const char *client, const char *method, const std::string &path, const std::string &dest)
{
    static StampFormatter stamps(local_zone());
    const std::string stamp = stamps.format(g_get_real_time());
    // Control characters from a decoded path must not forge log lines.
    lum::OwnedString safe_path(g_strescape(path.c_str(), nullptr));
    printf("%s %s %s %s -> %s\n", stamp.c_str(), client ? client : "-", method ? method : "-", safe_path.get(),
           dest.c_str());
    fflush(stdout);
}

} // namespace gateway
