// The C++ rule behind lum_http_util_parse_query().
#pragma once

#include <glib.h>

#include <string_view>

namespace lum {

// The parameter table of a query (see lum_http_util_parse_query() for the
// rules), or NULL for an empty one.  GLib allocates it: the caller owns it.
GHashTable *parse_query(std::string_view query) noexcept;

} // namespace lum
