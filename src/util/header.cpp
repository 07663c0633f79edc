// Parsers for the few CGI header lines the response relay interprets.
#include "lumhttp.h"
#include "util/trim.h"

#include <cstring>
#include <string_view>

namespace {

const gchar *skip_spaces(const gchar *p) noexcept
{
    while (*p == ' ')
        ++p;
    return p;
}

// "Status:" is seven bytes; the code starts right after its colon.
constexpr gsize status_value_offset = 7;
// "Status:" plus at least two more bytes: anything shorter cannot carry a code.
constexpr gsize status_min_length = 9;

} // namespace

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

    if (strlen(line) < status_min_length)
        return FALSE;
    const gchar *number = skip_spaces(line + status_value_offset);
    // A digit is required so that signs and garbage are refused rather than
    // read as 0 by strtoll.
    if (!g_ascii_isdigit(*number))
        return FALSE;

    gchar *number_end = nullptr;
    // Base 0 accepts the 0x and leading-0 forms a C printf user might write.
    gint64 value = g_ascii_strtoll(number, &number_end, 0);
    *code = static_cast<gint>(static_cast<guint32>(value));
    *text = g_strdup(skip_spaces(number_end));
    return TRUE;
}
