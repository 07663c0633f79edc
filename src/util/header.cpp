// Parsers for the few CGI header lines the response relay interprets.
#include "util/header.h"

#include "lumhttp.h"
#include "util/trim.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace {

std::string_view skip_spaces(std::string_view text) noexcept
{
    return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

// "Status:" is seven bytes; the code starts right after its colon.
constexpr gsize status_value_offset = 7;
// "Status:" plus at least two more bytes: anything shorter cannot carry a code.
constexpr gsize status_min_length = 9;

struct Number {
    std::uint64_t value;
    std::size_t length;
};

// text starts with a digit.  The base comes from the prefix as strtoull's
// base 0 takes it: "0x" counts only before a hexadecimal digit (else the
// number is the "0"), and any other leading 0 means octal.
Number read_number(std::string_view text) noexcept
{
    int base = 10;
    std::size_t prefix = 0;
    if (text[0] == '0') {
        base = 8;
        if (text.size() > 2 && (text[1] == 'x' || text[1] == 'X') && g_ascii_isxdigit(text[2])) {
            base = 16;
            prefix = 2;
        }
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data() + prefix, text.data() + text.size(), value, base);
    // from_chars still steps over every digit of a number too large.
    if (error == std::errc::result_out_of_range)
        value = std::numeric_limits<std::uint64_t>::max();
    return {value, static_cast<std::size_t>(end - text.data())};
}

} // namespace

std::optional<lum::StatusLine> lum::parse_status(std::string_view line) noexcept
{
    if (line.size() < status_min_length)
        return std::nullopt;
    std::string_view number = skip_spaces(line.substr(status_value_offset));
    // A digit is required so that signs and garbage are refused rather than
    // read as 0.
    if (number.empty() || !g_ascii_isdigit(number[0]))
        return std::nullopt;
    Number code = read_number(number);
    return StatusLine{code.value, skip_spaces(number.substr(code.length))};
}

gsize lum_http_util_strip_trailing(gchar *str, gint c)
{
    g_return_val_if_fail(str != nullptr, 0);

    gsize length = strlen(str);
    gsize stripped = 0;
    // Compared as signed char so that c in 128..255 never matches a high byte,
    // the way a C caller passing a plain char would expect.
    while (length > 0 && static_cast<signed char>(str[length - 1]) == c) {
        str[--length] = '\0';
        ++stripped;
    }
    return stripped;
}

gboolean lum_http_util_parse_header_content_type(const gchar *line, gchar **value)
{
    g_return_val_if_fail(line != nullptr, FALSE);
    g_return_val_if_fail(value != nullptr, FALSE);

    std::string_view text(line);
    gsize colon = text.find(':');
    if (colon == std::string_view::npos)
        return FALSE;
    // Later colons belong to the value (URLs, times).
    std::string_view trimmed = lum::trim_ascii_space(text.substr(colon + 1));
    *value = g_strndup(trimmed.data(), trimmed.size());
    return TRUE;
}

gboolean lum_http_util_parse_header_location(const gchar *line, gchar **value)
{
    return lum_http_util_parse_header_content_type(line, value);
}

gboolean lum_http_util_parse_header_status(const gchar *line, gint *code, gchar **text)
{
    g_return_val_if_fail(line != nullptr, FALSE);
    g_return_val_if_fail(code != nullptr, FALSE);
    g_return_val_if_fail(text != nullptr, FALSE);

    std::optional<lum::StatusLine> status = lum::parse_status(line);
    if (!status)
        return FALSE;
    // What this function has always stored: the number as strtoll reads it
    // (saturated at G_MAXINT64), cut to its low 32 bits.
    std::uint64_t value = std::min<std::uint64_t>(status->code, G_MAXINT64);
    *code = static_cast<gint>(static_cast<guint32>(value));
    *text = g_strndup(status->reason.data(), status->reason.size());
    return TRUE;
}
