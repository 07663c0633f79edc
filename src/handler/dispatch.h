// Request dispatch: the socket callback that the handler registers.
#pragma once

#include "protocol/message.h"

#include <glib.h>

namespace lum {

// A LUMHttpSocketCallback whose user_data is the LUMHttpHandler.  Takes
// ownership of params and fd.
void handle_request(const gchar *path, const gchar *method, const gchar *query, GHashTable *params, gint fd,
                    gpointer user_data) noexcept;

// The same with everything the message carried (its header section).
void handle_request_fields(const RequestFields &fields, GHashTable *params, int fd, gpointer user_data) noexcept;

} // namespace lum
