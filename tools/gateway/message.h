// The request message handed to an application: pure functions, no I/O.
#pragma once

#include "server_socket/intake.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace gateway {

// The most bytes one request message may hold: the library's receive limit,
// so the two sides cannot drift apart.
inline constexpr size_t kMaxMessage = lum::kMaxMessage;

enum class Method { Get, Post };

struct BuiltMessage {
    // 0 when bytes holds the message; otherwise the HTTP status to answer
    // with (400, 413) and a short reason.
    unsigned status = 0;
    const char *reason = nullptr;
    std::string bytes;
};

// Collapses every run of '&' to one and drops leading and trailing '&': the
// receiver stops at the first "&&" and discards a query that starts with
// '&', so those forms would otherwise lose fields silently.
std::string normalise_query(std::string_view query);

// The query the application sees: for GET the URL's query; for POST the
// URL's query, '&', then the body (either part alone when the other is
// empty).  Normalised as above.
std::string combined_query(Method method, std::string_view url_query, std::string_view body);

// "path\0GET:1\0query\0" (or "POST:1").  path is the decoded, normalised URL
// path.  A NUL byte in path or query gives 400, a message over kMaxMessage
// gives 413: the application never sees a truncated or reinterpreted request.
BuiltMessage build_request_message(std::string_view path, Method method, std::string_view url_query,
                                   std::string_view body);

} // namespace gateway
