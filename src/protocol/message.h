// The request message a web server hands to an application, in one place:
// its size limit, the builder the front ends use and the parser the library
// uses.  The format is in docs/protocol.md:
//
//     path \0 METHOD:1 \0 query \0
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace lum {

// The longest message accepted, and the receive buffer: two bytes more, so
// that every field ends inside the buffer even when the sender leaves out
// the last NUL or whole fields.
constexpr std::size_t max_message_size = 36862;
constexpr std::size_t receive_buffer_size = max_message_size + 2;

// --- Building (the web server's side) -----------------------------------

enum class Method { get, post };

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
// path.  A NUL byte in path or query gives 400, a message over
// max_message_size gives 413: the application never sees a truncated or
// reinterpreted request.
BuiltMessage build_request_message(std::string_view path, Method method, std::string_view url_query,
                                   std::string_view body);

// --- Parsing (the application's side) -----------------------------------

struct RequestFields {
    const char *path;
    const char *method; // NULL when the method field reads as zero
    const char *query;  // NULL when the message holds only a path
};

// Splits the n received bytes of buf into the request fields, writing NULs
// into buf.  buf must hold at least n + 2 bytes; every pointer returned
// points into buf.
RequestFields parse_request_message(char *buf, std::size_t n) noexcept;

} // namespace lum
