#include "protocol/message.h"

#include <cstring>

namespace lum {

std::string normalise_query(std::string_view query)
{
    std::string out;
    out.reserve(query.size());
    for (char c : query) {
        if (c == '&' && (out.empty() || out.back() == '&'))
            continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == '&')
        out.pop_back();
    return out;
}

std::string combined_query(Method method, std::string_view url_query, std::string_view body)
{
    if (method == Method::get)
        return normalise_query(url_query);
    std::string joined;
    joined.reserve(url_query.size() + 1 + body.size());
    joined.append(url_query);
    joined.push_back('&');
    joined.append(body);
    return normalise_query(joined);
}

namespace {

// The section's last byte: the empty name.
constexpr std::size_t section_end_size = 1;

bool carries(const HeaderField &h) noexcept
{
    return !h.name.empty() && h.name.find('\0') == std::string_view::npos &&
           h.value.find('\0') == std::string_view::npos;
}

// The header section for headers in at most room bytes, or nothing when no
// header is carried.  The first header that does not fit ends it, so that
// what the application misses is always the end of the list.
std::string header_section(std::span<const HeaderField> headers, std::size_t room)
{
    std::string section(header_section_marker);
    for (const HeaderField &h : headers) {
        if (!carries(h))
            continue;
        const std::size_t pair = h.name.size() + 1 + h.value.size() + 1;
        if (section.size() + pair + section_end_size > room)
            break;
        section.append(h.name).push_back('\0');
        section.append(h.value).push_back('\0');
    }
    if (section.size() == header_section_marker.size())
        return {};
    section.push_back('\0');
    return section;
}

} // namespace

BuiltMessage build_request_message(std::string_view path, Method method, std::string_view url_query,
                                   std::string_view body, std::span<const HeaderField> headers)
{
    BuiltMessage m;
    if (path.empty() || path.front() != '/') {
        m.status = 400;
        m.reason = "the request path must start with '/'";
        return m;
    }
    if (path.find('\0') != std::string_view::npos) {
        m.status = 400;
        m.reason = "the request path holds a NUL byte";
        return m;
    }
    if (url_query.find('\0') != std::string_view::npos || body.find('\0') != std::string_view::npos) {
        m.status = 400;
        m.reason = "the query or request body holds a NUL byte";
        return m;
    }
    const std::string_view method_field = method == Method::get ? "GET:1" : "POST:1";
    const std::string query = combined_query(method, url_query, body);
    const size_t total = path.size() + 1 + method_field.size() + 1 + query.size() + 1;
    if (total > max_message_size) {
        m.status = 413;
        m.reason = "the request is too long to hand to the application";
        return m;
    }
    const std::string section = header_section(headers, max_message_size - total);
    m.bytes.reserve(total + section.size());
    m.bytes.append(path);
    m.bytes.push_back('\0');
    m.bytes.append(method_field);
    m.bytes.push_back('\0');
    m.bytes.append(query);
    m.bytes.push_back('\0');
    m.bytes.append(section);
    return m;
}


namespace {

// The colon of a "POST:" or "GET:" prefix becomes the method's NUL; returns
// where the number starts.
char *split_method_prefix(char *method_field) noexcept
{
    if (strncmp(method_field, "POST:", 5) == 0) {
        method_field[4] = '\0';
        return method_field + 5;
    }
    if (strncmp(method_field, "GET:", 4) == 0) {
        method_field[3] = '\0';
        return method_field + 4;
    }
    return method_field;
}

// A query that begins with '&' is empty; otherwise it ends before the first
// "&&".  A single '&' never cuts.
void cut_query(char *query) noexcept
{
    if (query[0] == '&') {
        query[0] = '\0';
        return;
    }
    if (char *pair = strstr(query, "&&"))
        *pair = '\0';
}

// The complete pairs of a known section at the start of rest (the received
// bytes after the query's NUL): a section cut short keeps its whole pairs.
std::string_view section_pairs(std::string_view rest) noexcept
{
    if (!rest.starts_with(header_section_marker))
        return {};
    rest.remove_prefix(header_section_marker.size());
    std::string_view left = rest;
    for (HeaderField field; next_header(left, field);)
        continue;
    return rest.substr(0, rest.size() - left.size());
}

} // namespace

RequestFields parse_request_message(char *buf, std::size_t n) noexcept
{
    buf[n] = '\0';
    buf[n + 1] = '\0';
    RequestFields fields{buf, nullptr, nullptr, {}};
    char *method_field = buf + strlen(buf) + 1;
    while (*method_field == '&')
        ++method_field;
    if (*method_field == '\0') {
        fields.method = method_field;
        return fields;
    }
    char *method_end = method_field + strlen(method_field);
    char *number = split_method_prefix(method_field);
    // Only the low 32 bits are tested against zero.
    auto value = static_cast<guint32>(g_ascii_strtoull(number, nullptr, 0));
    char *query;
    if (value != 0) {
        fields.method = method_field;
        query = method_end + 1;
        // Measured before cut_query() writes its NUL.  A section follows
        // only a query whose own NUL was received.
        const char *after_query = query + strlen(query) + 1;
        if (after_query <= buf + n)
            fields.header_section = section_pairs({after_query, static_cast<std::size_t>(buf + n - after_query)});
    } else {
        query = method_field;
    }
    cut_query(query);
    fields.query = query;
    return fields;
}

} // namespace lum
