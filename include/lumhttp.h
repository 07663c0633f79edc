/* liblumhttp: answer HTTP requests for an application's own web paths.
 *
 * The device's web server accepts each HTTP connection and forwards the
 * request over a Unix-domain socket that this library keeps open for the
 * application.  The library checks the sender, parses the request, calls
 * the application back with a GOutputStream, and relays the application's
 * CGI-style output (header lines, an empty line, the body) to the client
 * as an HTTP/1.0 response.
 *
 * Contract, stated once for every function below:
 *
 * - Records are opaque.  Every *_new returns a new record or NULL; on
 *   failure nothing is left allocated.  Every *_free accepts NULL and
 *   releases everything the record owns.
 * - Failures are reported by results (NULL or FALSE).  Only
 *   lum_http_handler_new_full() also says why, with a GError in
 *   LUM_HTTP_ERROR; every other function leaves errors to its result.
 * - Handlers and server sockets are created, served and freed in the thread
 *   that runs the GLib default main context.  Request callbacks are called
 *   in that thread.
 * - path, method and query handed to a callback are borrowed and valid only
 *   until the callback returns.  method and query may be NULL.
 * - params is a GHashTable of string to string (a value may be NULL), or
 *   NULL when the request has no parameters.  It passes to the callback's
 *   caller-side owner: the library releases it when the callback returns;
 *   take a reference with g_hash_table_ref() to keep it.
 * - The GOutputStream given to a LUMHttpRequestCallback is borrowed.  The
 *   response is complete when the stream is closed or its last reference is
 *   dropped; take a reference with g_object_ref() to answer later, from the
 *   main loop or from another thread.
 * - Strings returned through a gchar ** belong to the caller: g_free() them.
 * - The stream's descriptor is non-blocking.  Blocking writes
 *   (g_output_stream_write_all() and friends) still wait until the client
 *   has taken enough, so never make them from the main loop with more than
 *   the pipe holds (64 KiB on Linux, a little more in practice since the
 *   relay reads as you write): one client that stops reading would stall
 *   every other request.  Write a larger body from another thread, or with
 *   the asynchronous calls (g_output_stream_write_all_async(),
 *   g_pollable_output_stream_write_nonblocking()), which never block.
 * - A client that accepts no byte of its response for the send timeout
 *   (60 s, LUMHTTP_SEND_TIMEOUT_MS) is dropped; what the application's
 *   writes then see is described in docs/relay.md.  Waiting for the
 *   application is never limited.
 * - To end cleanly, call lum_http_handler_stop() before
 *   lum_http_handler_free(): responses in flight are otherwise cut short
 *   when the process exits.
 */
#ifndef LUMHTTP_H
#define LUMHTTP_H

#include <glib.h>
#include <gio/gio.h>

G_BEGIN_DECLS

#if defined(LUMHTTP_COMPILATION)
#define LUM_HTTP_API __attribute__((visibility("default")))
#else
#define LUM_HTTP_API
#endif

/* Server socket: the raw rendezvous socket, without the response relay. */

typedef struct _LUMHttpServerSocket LUMHttpServerSocket;

/* Called once per accepted request.  params and fd (the client connection)
 * pass to the callback: it must release the table with g_hash_table_unref()
 * and close the descriptor. */
typedef void (*LUMHttpSocketCallback)(const gchar *path, const gchar *method, const gchar *query,
                                      GHashTable *params, gint fd, gpointer user_data);

/* Opens RUNDIR/name/http (RUNDIR is /var/run/http on a device) and watches it
 * in the default main context.  name must not be NULL. */
LUM_HTTP_API LUMHttpServerSocket *lum_http_server_socket_new(const gchar *name,
                                                             LUMHttpSocketCallback callback,
                                                             gpointer user_data);
/* Stops watching, closes and unlinks the socket, removes the directory when empty. */
LUM_HTTP_API void lum_http_server_socket_free(LUMHttpServerSocket *socket);

/* Handler: the whole library, configured from the package configuration
 * (APPNAME and HTTPCGIPATHS). */

typedef struct _LUMHttpHandler LUMHttpHandler;

/* Called once per accepted request; write a CGI-style response to output. */
typedef void (*LUMHttpRequestCallback)(const gchar *path, const gchar *method, const gchar *query,
                                       GHashTable *params, GOutputStream *output, gpointer user_data);

/* NULL when callback is NULL, the package configuration lacks APPNAME or
 * HTTPCGIPATHS, or the socket cannot be created.  Says nothing about why:
 * lum_http_handler_new_full() does. */
LUM_HTTP_API LUMHttpHandler *lum_http_handler_new(LUMHttpRequestCallback callback, gpointer user_data);

/* Why lum_http_handler_new_full() failed; the message names the file,
 * directory, key or user and gives the system's reason. */
typedef enum {
    LUM_HTTP_ERROR_CONFIGURATION, /* package configuration missing, unreadable, malformed, or without a key */
    LUM_HTTP_ERROR_NAME,          /* APPNAME is not one directory name */
    LUM_HTTP_ERROR_RUN_DIRECTORY, /* RUNDIR or RUNDIR/APPNAME cannot be made, or is not the application's own */
    LUM_HTTP_ERROR_IN_USE,        /* another process receives on RUNDIR/APPNAME/http */
    LUM_HTTP_ERROR_SOCKET,        /* the socket cannot be bound or watched */
    LUM_HTTP_ERROR_WEB_USER,      /* the web server's user does not exist, or cannot be looked up */
    LUM_HTTP_ERROR_INVALID_ARGUMENT /* callback is NULL */
} LUMHttpError;

#define LUM_HTTP_ERROR (lum_http_error_quark())

/* lum_http_handler_new() that says why: on failure NULL and *error set (when
 * error is not NULL).  It also checks up front that the web server's user
 * (LUMHTTP_WEB_USER, else "www") exists and that APPNAME can be one
 * directory name.  notify, when not NULL, is called with user_data exactly
 * once: when the handler is finally released, or before this returns NULL. */
LUM_HTTP_API LUMHttpHandler *lum_http_handler_new_full(LUMHttpRequestCallback callback, gpointer user_data,
                                                       GDestroyNotify notify, GError **error);
/* Handlers are reference counted (a boxed type, for language bindings).  A
 * new handler holds one reference; lum_http_handler_free() drops one, and
 * the last releases the handler.  Callers that never call ref see no
 * difference.  Responses still being relayed finish on their own. */
LUM_HTTP_API LUMHttpHandler *lum_http_handler_ref(LUMHttpHandler *handler);
LUM_HTTP_API void lum_http_handler_free(LUMHttpHandler *handler);
LUM_HTTP_API GType lum_http_handler_get_type(void);
/* Stops taking requests: the messages already queued on the socket are
 * served, then the socket is closed and removed, so the web server answers
 * later requests itself.  Then runs the default main context (so responses
 * written from its sources go on) until every response of this handler has
 * been relayed or timeout_ms have passed.  TRUE when none is left running.
 * Call it from the main-context thread, outside a request callback; free the
 * handler afterwards as usual.  A second call only waits. */
LUM_HTTP_API gboolean lum_http_handler_stop(LUMHttpHandler *handler, guint timeout_ms);
/* The quark of "LUMHttpError", the domain of LUMHttpError codes. */
LUM_HTTP_API GQuark lum_http_error_quark(void);

/* Facts about a request, through the GOutputStream its callback got.  Valid
 * for the life of that stream and callable from any thread; a stream the
 * library did not make has none (NULL). */

/* The client's address, from the connection itself: a new reference, or
 * NULL when the connection has none (a socketpair). */
LUM_HTTP_API GSocketAddress *lum_http_request_get_remote_address(GOutputStream *output);
/* A request header by name, compared without regard to case; the first
 * when the request had several.  NULL when it had none, or when the web
 * server sent no headers.  Owned by the stream. */
LUM_HTTP_API const gchar *lum_http_request_get_header(GOutputStream *output, const gchar *name);
/* Cancelled, from the relay thread, as soon as the client cannot get the
 * response any more (a failed send, the send timeout), whatever the
 * process's SIGPIPE disposition: pass it to writes, or check it, to stop
 * producing.  Owned by the stream. */
LUM_HTTP_API GCancellable *lum_http_request_get_cancellable(GOutputStream *output);

/* Text utilities. */

/* Parses "k=v&k2=v2" into a new table (see params above): '+' becomes a space
 * in keys and values, values are percent-decoded (NULL when an escape is
 * malformed or decodes to NUL), keys are not, the last occurrence of a key
 * wins, empty pairs are skipped.  NULL for a NULL or empty query. */
LUM_HTTP_API GHashTable *lum_http_util_parse_query(const gchar *query);
/* Overwrites every trailing c of str with NUL; returns how many.  Bytes are
 * compared as signed char. */
LUM_HTTP_API gsize lum_http_util_strip_trailing(gchar *str, gint c);
/* The trimmed text after the first ':'; FALSE (nothing stored) without a ':'. */
LUM_HTTP_API gboolean lum_http_util_parse_header_content_type(const gchar *line, gchar **value);
/* Same rules as the Content-Type parser. */
LUM_HTTP_API gboolean lum_http_util_parse_header_location(const gchar *line, gchar **value);
/* "Status: 404 Not Found" -> 404, "Not Found".  FALSE (nothing stored) for a
 * line shorter than 9 bytes or without a digit after "Status:" and spaces. */
LUM_HTTP_API gboolean lum_http_util_parse_header_status(const gchar *line, gint *code, gchar **text);

G_END_DECLS

#endif /* LUMHTTP_H */
