// Request dispatch: the socket callback that the handler registers.
#pragma once

#include <glib.h>

namespace lum {

// A LUMHttpSocketCallback whose user_data is the LUMHttpHandler.  Takes
// ownership of params and fd.
void handle_request(const gchar *path, const gchar *method, const gchar *query, GHashTable *params, gint fd,
                    gpointer user_data) noexcept;

} // namespace lum
