// In-place trimming shared by the header-line parsers and the relay.
#pragma once

#include <glib.h>

#include <string_view>

namespace lum {

// Without the white space g_strstrip() removes from both ends.
inline std::string_view trim_ascii_space(std::string_view text) noexcept
{
    while (!text.empty() && g_ascii_isspace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && g_ascii_isspace(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace lum
