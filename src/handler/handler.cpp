// The handler: what an application creates to serve its web paths.
#include "handler/dispatch.h"
#include "handler/handler_private.h"

#include <lumpackage.h>

LUMHttpHandler *lum_http_handler_new(LUMHttpRequestCallback callback, gpointer user_data)
{
    if (callback == nullptr)
        return nullptr;
    LUMHttpHandler *handler = lum::slice_new<LUMHttpHandler>();
    gchar *app_name = nullptr;
    gchar *cgi_paths = nullptr;
    // HTTPCGIPATHS tells the web server what to forward; here it must only be present.
    if (lum_package_get("APPNAME", &app_name) && lum_package_get("HTTPCGIPATHS", &cgi_paths)) {
        handler->app_name.reset(g_strdup(app_name));
        handler->callback = callback;
        handler->user_data = user_data;
        handler->server_socket.reset(
            lum_http_server_socket_new(handler->app_name.get(), lum::handle_request, handler));
        if (handler->server_socket)
            return handler;
    }
    lum_http_handler_free(handler);
    return nullptr;
}

void lum_http_handler_free(LUMHttpHandler *handler)
{
    if (handler == nullptr)
        return;
    handler->server_socket.reset();
    handler->app_name.reset();
    lum::slice_delete(handler);
}
