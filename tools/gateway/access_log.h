// One line per request on stdout, flushed so it can be followed live.
#pragma once

#include <libsoup/soup.h>

#include <string>

namespace gateway {

// "TIME CLIENT METHOD PATH -> DEST": DEST is the application's name,
// "static", or the status the gateway answered with itself.
void log_access(SoupServerMessage *msg, const std::string &path, const std::string &dest);
void log_access(const char *client, const char *method, const std::string &path, const std::string &dest);

} // namespace gateway
