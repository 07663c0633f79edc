// What a request head must satisfy before the gateway reads its body: one
// unambiguous body framing, a length that can fit in a request message, and
// a bounded number of header fields.  libsoup 3.2 alone takes the last of
// several Content-Length fields, reads "-5", "+3" and "" as lengths, wraps a
// length past 2^63 to a negative one, and ignores Content-Length next to
// Transfer-Encoding.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>

namespace gateway {

// libsoup 3.2 has no name for it.
inline constexpr guint status_header_fields_too_large = 431;

// Far more than any browser sends; libsoup itself stops only at 64 KiB.
inline constexpr int max_header_fields = 100;

struct HeadVerdict {
    // 0 when the body may be read; otherwise the status to answer with at
    // once (400, 413, 431, 501) and a short reason.
    guint status = 0;
    const char *reason = nullptr;
};

// Checks headers, as libsoup parsed them, against the rules above; a body
// longer than max_body is refused.
HeadVerdict check_head(SoupMessageHeaders *headers, size_t max_body);

} // namespace gateway
