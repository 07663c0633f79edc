// Parsing of one received request message, in place.
#pragma once

#include <glib.h>

#include <cstddef>

namespace lum {

// The longest message accepted, and the receive buffer: two bytes more, so
// that every field ends inside the buffer even when the sender leaves out
// the last NUL or whole fields.
constexpr size_t kMaxMessage = 36862;
constexpr size_t kReceiveBuffer = kMaxMessage + 2;

struct RequestFields {
    const char *path;
    const char *method; // NULL when the method field reads as zero
    const char *query;  // NULL when the message holds only a path
};

// Splits the n received bytes of buf into the request fields, writing NULs
// into buf.  buf must hold at least n + 2 bytes; every pointer returned
// points into buf.
RequestFields parse_request_message(char *buf, size_t n) noexcept;

} // namespace lum
