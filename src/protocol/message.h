// The request message a web server hands to an application, in one place:
// its size limit, the builder the front ends use and the parser the library
// uses.  The format is in docs/protocol.md:
//
//     path \0 METHOD:1 \0 query \0 [ headers/1 \0 { name \0 value \0 }* \0 ]
#pragma once

#include <glib.h>

#include <cstddef>
#include <span>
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

// One request header as the client sent it.
struct HeaderField {
    std::string_view name, value;
};

// The bytes that open the header section, its NUL included.  The version is
// in the marker: a receiver skips a section whose marker it does not know.
constexpr std::string_view header_section_marker{"headers/1\0", 10};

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
//
// Then the header section with headers in their order, as many as fit in
// max_message_size: the first that does not fit ends it.  Headers never make
// a request fail; one with an empty name or a NUL in its name or value is
// left out, and no section is written when no header is carried.
BuiltMessage build_request_message(std::string_view path, Method method, std::string_view url_query,
                                   std::string_view body, std::span<const HeaderField> headers = {});

// --- Parsing (the application's side) -----------------------------------

struct RequestFields {
    const char *path;
    const char *method; // NULL when the method field reads as zero
    const char *query;  // NULL when the message holds only a path
    // The complete name/value pairs of a "headers/1" section, without the
    // marker and the empty name that ends it; empty without such a section.
    // Read it with for_each_header().
    std::string_view header_section;
};

// Splits the n received bytes of buf into the request fields, writing NULs
// into buf.  buf must hold at least n + 2 bytes; every pointer returned
// points into buf, and header_section into its n received bytes.
RequestFields parse_request_message(char *buf, std::size_t n) noexcept;

// Takes the first complete "name\0value\0" pair off section.  False, leaving
// section as it is, at an empty name (the section's end) or a pair cut short.
inline bool next_header(std::string_view &section, HeaderField &field) noexcept
{
    const std::size_t name_end = section.find('\0');
    if (name_end == 0 || name_end == std::string_view::npos)
        return false;
    const std::size_t value_end = section.find('\0', name_end + 1);
    if (value_end == std::string_view::npos)
        return false;
    field.name = section.substr(0, name_end);
    field.value = section.substr(name_end + 1, value_end - name_end - 1);
    section.remove_prefix(value_end + 1);
    return true;
}

// Calls visit(name, value), two std::string_view into header_section, for
// each complete pair in order.
template <typename F>
void for_each_header(std::string_view header_section, F &&visit)
{
    HeaderField field;
    while (next_header(header_section, field))
        visit(field.name, field.value);
}

} // namespace lum
