#include "request_limits.h"

#include <algorithm>

namespace gateway {

namespace {

// What the head says about its body, field by field.
struct Framing {
    int fields = 0;
    int lengths = 0;            // Content-Length fields
    bool length_malformed = false;
    bool lengths_differ = false;
    size_t length = 0;          // saturated at max_body + 1
    int codings = 0;            // Transfer-Encoding fields
    bool only_chunked = true;
};

// Digits only: no sign, no blank value.  A value past max saturates at
// max + 1, so twenty digits are "too long", not an overflow.
bool parse_length(const char *value, size_t max, size_t *out)
{
    if (*value == '\0')
        return false;
    size_t n = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        if (!g_ascii_isdigit(*p))
            return false;
        n = std::min(n * 10 + static_cast<size_t>(*p - '0'), max + 1);
    }
    *out = n;
    return true;
}

void note_length(Framing *f, const char *value, size_t max_body)
{
    size_t n = 0;
    if (!parse_length(value, max_body, &n)) {
        f->length_malformed = true;
        return;
    }
    if (f->lengths > 0 && n != f->length)
        f->lengths_differ = true;
    f->length = n;
    f->lengths++;
}

Framing read_framing(SoupMessageHeaders *headers, size_t max_body)
{
    Framing f;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name = nullptr;
    const char *value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        f.fields++;
        if (g_ascii_strcasecmp(name, "Content-Length") == 0) {
            note_length(&f, value, max_body);
        } else if (g_ascii_strcasecmp(name, "Transfer-Encoding") == 0) {
            f.codings++;
            f.only_chunked = f.only_chunked && g_ascii_strcasecmp(value, "chunked") == 0;
        }
    }
    return f;
}

} // namespace

HeadVerdict check_head(SoupMessageHeaders *headers, size_t max_body)
{
    const Framing f = read_framing(headers, max_body);
    if (f.fields > max_header_fields)
        return {status_header_fields_too_large, "too many header fields"};
    // Either framing alone is unambiguous; both together are how one body
    // is read as two requests somewhere along the way.
    if (f.codings > 0 && (f.lengths > 0 || f.length_malformed))
        return {SOUP_STATUS_BAD_REQUEST, "Transfer-Encoding and Content-Length together"};
    // libsoup answers other codings with 501 itself, but takes "identity"
    // or a second "chunked" field as no coding or one.
    if (f.codings > 1 || !f.only_chunked)
        return {SOUP_STATUS_NOT_IMPLEMENTED, "chunked is the only transfer coding accepted"};
    if (f.length_malformed)
        return {SOUP_STATUS_BAD_REQUEST, "malformed Content-Length"};
    if (f.lengths_differ)
        return {SOUP_STATUS_BAD_REQUEST, "differing Content-Length fields"};
    if (f.lengths > 0 && f.length > max_body)
        return {SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "the request is too long to hand to an application"};
    return {};
}

} // namespace gateway
