// The handler: what an application creates to serve its web paths.
#include "handler/dispatch.h"
#include "handler/handler_private.h"

#include "server_socket/server_socket_private.h"
#include "protocol/settings.h"
#include "relay/pool.h"

#include <lumpackage.h>

#include <algorithm>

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
        handler->send_timeout_ms = lum::send_timeout_ms(lum::default_send_timeout_ms);
        handler->responses = std::make_shared<lum::ResponseCount>();
        lum::relay_pool::add_user();
        handler->pool_user = true;
        handler->server_socket.reset(
            lum_http_server_socket_new(handler->app_name.get(), lum::handle_request, handler));
        if (handler->server_socket)
            return handler;
    }
    lum_http_handler_free(handler);
    return nullptr;
}

namespace {

gboolean mark_expired(gpointer expired) noexcept
{
    *static_cast<bool *>(expired) = true;
    return G_SOURCE_REMOVE;
}

// Runs the default main context, so that responses written from its
// sources can finish, until none is running or the time is up.  The last
// relay thread to finish wakes the context.
bool wait_for_responses(lum::ResponseCount &responses, guint timeout_ms) noexcept
{
    // Set before the count is read, so a relay finishing meanwhile wakes us.
    responses.awaited.store(true, std::memory_order_seq_cst);
    bool expired = false;
    guint timer = g_timeout_add_full(G_PRIORITY_HIGH, timeout_ms, mark_expired, &expired, nullptr);
    while (responses.running.load(std::memory_order_acquire) != 0 && !expired)
        g_main_context_iteration(nullptr, TRUE);
    if (!expired)
        g_source_remove(timer);
    responses.awaited.store(false, std::memory_order_release);
    return responses.running.load(std::memory_order_acquire) == 0;
}

} // namespace

gboolean lum_http_handler_stop(LUMHttpHandler *handler, guint timeout_ms)
{
    g_return_val_if_fail(handler != nullptr, FALSE);
    if (handler->server_socket) {
        // What the web server already sent is served; after that it finds
        // no socket and can answer its clients itself.
        lum::serve_queued_requests(handler->server_socket.get());
        handler->server_socket.reset();
    }
    return wait_for_responses(*handler->responses, timeout_ms);
}

void lum_http_handler_free(LUMHttpHandler *handler)
{
    if (handler == nullptr)
        return;
    handler->server_socket.reset();
    handler->app_name.reset();
    if (handler->pool_user)
        lum::relay_pool::remove_user(); // the last handler's going ends the waiting relay threads
    lum::slice_delete(handler);
}
