// lumhttp-gateway: plays the device web server's part on a development
// machine.  Each request for an application's paths is handed, with the
// client connection, to that application's socket; the application answers
// the client directly.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <string>

#include "access_log.h"
#include "clients.h"
#include "forward.h"
#include "protocol/message.h"
#include "protocol/settings.h"
#include "options.h"
#include "common/owned.h"
#include "request_limits.h"
#include "routes.h"
#include "static_files.h"

namespace {

using namespace gateway;

constexpr int kExitUsage = 2;
constexpr int kListenBacklog = 511;

struct Gateway {
    RouteTable routes;
    StaticFiles static_files;
};

// Every connection ends after one request, as with the applications'
// answers.  Besides, libsoup 3.2 never notices a client closing an idle
// keep-alive connection and would keep its descriptor forever.
void end_after_response(SoupServerMessage *msg)
{
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

void answer_text(SoupServerMessage *msg, guint status, const std::string &text)
{
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
}

// libsoup 3.2 has no phrase for 431.
const char *status_phrase(guint status)
{
    return status == kStatusHeaderFieldsTooLarge ? "Request Header Fields Too Large" : soup_status_get_phrase(status);
}

std::string status_line(guint status, const std::string &detail)
{
    std::string s = std::to_string(status) + " " + status_phrase(status);
    if (!detail.empty())
        s += ": " + detail;
    return s + "\n";
}

// The decoded, normalised path.  libsoup 3.2 percent-decodes the request
// path once and removes dot segments after decoding (so "%2e%2e" goes too),
// whatever the URI's flags claim; decoding again would turn "%2541" into
// "A".  A dot segment left anyway would let the router and the application
// disagree on the path: refused.
bool request_path(SoupServerMessage *msg, std::string *out)
{
    std::string p = g_uri_get_path(soup_server_message_get_uri(msg));
    const std::string probe = p + "/";
    if (p.empty() || p.front() != '/' || probe.find("/./") != std::string::npos ||
        probe.find("/../") != std::string::npos)
        return false;
    *out = std::move(p);
    return true;
}

// A whole answer for answer_raw_and_close(), as libsoup would have written it.
// A head never parsed has no version (libsoup says 1.0): 1.1 then.
std::string raw_answer(SoupServerMessage *msg, guint status, const char *reason)
{
    const std::string body = status_line(status, reason);
    lum::Owned<GDateTime, g_date_time_unref> now(g_date_time_new_now_utc());
    lum::OwnedString date(soup_date_time_to_string(now.get(), SOUP_DATE_HTTP));
    const bool v10 = soup_server_message_get_method(msg) != nullptr &&
                     soup_server_message_get_http_version(msg) == SOUP_HTTP_1_0;
    return std::string(v10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " + status_phrase(status) +
           "\r\nDate: " + date.get() +
           "\r\nServer: lumhttp-gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Refuses msg without reading (more of) its body.  libsoup 3.2 reads the
// whole body before sending an early handler's answer (and waits forever
// for a body that never comes), so the answer is written on the connection
// directly.
void refuse_unread(SoupServerMessage *msg, guint status, const char *reason)
{
    GUri *uri = soup_server_message_get_uri(msg);
    log_access(msg, uri ? g_uri_get_path(uri) : "", std::to_string(status));
    answer_raw_and_close(msg, raw_answer(msg, status, reason));
}

// A chunked body has no length to check up front: it is counted as it
// arrives (the accumulated body is the count) and refused as soon as it has
// outgrown the limit, so memory stays bounded whatever the client sends.
void body_chunk(SoupServerMessage *msg, GBytes *, gpointer)
{
    if (soup_server_message_get_request_body(msg)->length > static_cast<goffset>(lum::max_message_size))
        refuse_unread(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "the request is too long to hand to an application");
}

// Heads with unclear framing, too long a body or too many fields are
// answered as soon as they have arrived.
void early_handler(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer)
{
    end_after_response(msg);
    SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
    const HeadVerdict verdict = check_head(headers, lum::max_message_size);
    if (verdict.status != 0) {
        refuse_unread(msg, verdict.status, verdict.reason);
        return;
    }
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CHUNKED)
        g_signal_connect(msg, "got-chunk", G_CALLBACK(body_chunk), nullptr);
}

// libsoup 3.2 gives up on a head over 64 KiB without answering; see
// ClientLimits::oversized_head.
std::string oversized_head_answer(SoupServerMessage *msg)
{
    log_access(msg, "-", std::to_string(kStatusHeaderFieldsTooLarge));
    return raw_answer(msg, kStatusHeaderFieldsTooLarge, "the request head is over 64 KiB");
}

void forward_done(SoupServerMessage *msg, const std::string &path, const App &app, ForwardResult result, int err)
{
    switch (result) {
    case ForwardResult::Sent:
        log_access(msg, path, app.name);
        return;
    case ForwardResult::NotRunning:
        answer_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE,
                    status_line(503, "application " + app.name + " is not running"));
        log_access(msg, path, "503");
        return;
    case ForwardResult::Busy:
        answer_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, status_line(503, "application " + app.name + " is busy"));
        log_access(msg, path, "503");
        return;
    case ForwardResult::Failed:
        answer_text(msg, SOUP_STATUS_BAD_GATEWAY,
                    status_line(502, "cannot reach application " + app.name + ": " + g_strerror(err)));
        log_access(msg, path, "502");
        return;
    }
}

void handler(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer data)
{
    const Gateway &gw = *static_cast<const Gateway *>(data);
    end_after_response(msg);
    std::string path;
    if (!request_path(msg, &path)) {
        answer_text(msg, SOUP_STATUS_BAD_REQUEST, status_line(400, "malformed request path"));
        log_access(msg, g_uri_get_path(soup_server_message_get_uri(msg)), "400");
        return;
    }

    const App *app = gw.routes.lookup(path);
    if (app == nullptr) {
        if (gw.routes.wants_slash(path)) {
            lum::OwnedString location(
                g_uri_escape_string((path + "/").c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH, FALSE));
            soup_server_message_set_redirect(msg, SOUP_STATUS_MOVED_PERMANENTLY, location.get());
            log_access(msg, path, "301");
        } else if (gw.static_files.enabled()) {
            log_access(msg, path, gw.static_files.serve(msg, path));
        } else {
            answer_text(msg, SOUP_STATUS_NOT_FOUND, status_line(404, "no application serves this path"));
            log_access(msg, path, "404");
        }
        return;
    }

    // libsoup interns the method names it knows.
    const char *method_name = soup_server_message_get_method(msg);
    lum::Method method;
    if (method_name == SOUP_METHOD_GET) {
        method = lum::Method::get;
    } else if (method_name == SOUP_METHOD_POST) {
        method = lum::Method::post;
    } else {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, POST");
        answer_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, status_line(405, "applications answer GET and POST"));
        log_access(msg, path, "405");
        return;
    }

    const char *query = g_uri_get_query(soup_server_message_get_uri(msg));
    std::string_view body;
    lum::Owned<GBytes, g_bytes_unref> flat;
    if (method == lum::Method::post) {
        flat.reset(soup_message_body_flatten(soup_server_message_get_request_body(msg)));
        gsize size = 0;
        const char *bytes = static_cast<const char *>(g_bytes_get_data(flat.get(), &size));
        body = std::string_view(bytes ? bytes : "", size);
    }
    lum::BuiltMessage built = lum::build_request_message(path, method, query ? query : "", body);
    if (built.status != 0) {
        answer_text(msg, built.status, status_line(built.status, built.reason));
        log_access(msg, path, std::to_string(built.status));
        return;
    }

    const App &target = *app;
    forward(msg, target.socket_path, std::move(built.bytes),
            [msg, path, &target](ForwardResult result, int err) { forward_done(msg, path, target, result, err); });
}

// Created here rather than by soup_server_listen_local() for the backlog: a
// load test's bursts of connections must not overflow the default queue.
lum::ObjectRef<GSocket> listen_socket(const Options &opts, std::string *error)
{
    GError *raw = nullptr;
    lum::ObjectRef<GInetAddress> addr(g_inet_address_new_from_string(opts.listen_host.c_str()));
    lum::ObjectRef<GSocketAddress> sa(g_inet_socket_address_new(addr.get(), opts.listen_port));
    lum::ObjectRef<GSocket> sock(g_socket_new(g_inet_address_get_family(addr.get()), G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_TCP, &raw));
    if (sock) {
        g_socket_set_listen_backlog(sock.get(), kListenBacklog);
        if (g_socket_bind(sock.get(), sa.get(), TRUE, &raw) && g_socket_listen(sock.get(), &raw))
            return sock;
    }
    *error = "cannot listen on " + opts.listen_host + ":" + std::to_string(opts.listen_port) + ": " + raw->message;
    g_error_free(raw);
    return {};
}

// Checked before binding, so a wrong --user fails before anything happens.
bool resolve_user(const std::string &name, struct passwd *pw, std::string *storage, std::string *error)
{
    storage->resize(16384);
    struct passwd *found = nullptr;
    int rc = getpwnam_r(name.c_str(), pw, storage->data(), storage->size(), &found);
    if (found == nullptr) {
        *error = "--user: no user named " + name + (rc != 0 ? std::string(" (") + g_strerror(rc) + ")" : "");
        return false;
    }
    if (geteuid() != 0 && pw->pw_uid != geteuid()) {
        *error = "--user " + name + ": switching users needs root";
        return false;
    }
    return true;
}

bool become_user(const struct passwd &pw, std::string *error)
{
    if (geteuid() != 0)
        return true; // already that user
    if (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0) {
        *error = std::string("cannot become user ") + pw.pw_name + ": " + g_strerror(errno);
        return false;
    }
    if (getuid() != pw.pw_uid || geteuid() != pw.pw_uid || getgid() != pw.pw_gid || getegid() != pw.pw_gid ||
        (pw.pw_uid != 0 && setuid(0) == 0)) {
        *error = std::string("cannot drop root privileges for user ") + pw.pw_name;
        return false;
    }
    return true;
}

gboolean on_signal(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

int fail(const std::string &message, int status)
{
    fprintf(stderr, "lumhttp-gateway: %s\n", message.c_str());
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // A client that disappears mid-answer must not kill the gateway.
    signal(SIGPIPE, SIG_IGN);

    Options opts;
    std::string error;
    if (!parse_options(argc, argv, &opts, &error))
        return fail(error, kExitUsage);

    Gateway gw;
    for (const std::string &conf : opts.apps)
        if (!gw.routes.add_app(conf, opts.rundir, &error))
            return fail(error, kExitUsage);
    if (!opts.static_dir.empty() && !gw.static_files.open(opts.static_dir, &error))
        return fail(error, kExitUsage);

    struct passwd pw = {};
    std::string pw_storage;
    if (!opts.user.empty() && !resolve_user(opts.user, &pw, &pw_storage, &error))
        return fail(error, kExitUsage);

    lum::ObjectRef<GSocket> sock = listen_socket(opts, &error);
    if (!sock)
        return fail(error, 1);
    if (!opts.user.empty() && !become_user(pw, &error))
        return fail(error, 1);

    lum::ObjectRef<SoupServer> server(
        static_cast<SoupServer *>(g_object_new(SOUP_TYPE_SERVER, "server-header", "lumhttp-gateway ", nullptr)));
    soup_server_add_early_handler(server.get(), nullptr, early_handler, &gw, nullptr);
    soup_server_add_handler(server.get(), nullptr, handler, &gw, nullptr);
    ClientLimits limits;
    limits.max_clients = opts.max_clients;
    limits.head_timeout_ms = opts.head_timeout_ms;
    limits.oversized_head = oversized_head_answer;
    clients_start(server.get(), sock.get(), limits);

    // Before announcing the address: whoever reads it may stop us at once.
    lum::Owned<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
    guint sigint = g_unix_signal_add(SIGINT, on_signal, loop.get());
    guint sigterm = g_unix_signal_add(SIGTERM, on_signal, loop.get());

    lum::ObjectRef<GSocketAddress> bound(g_socket_get_local_address(sock.get(), nullptr));
    guint16 port = bound ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get())) : opts.listen_port;
    bool v6 = opts.listen_host.find(':') != std::string::npos;
    printf("lumhttp-gateway: listening on http://%s%s%s:%u/ (rundir %s)\n", v6 ? "[" : "", opts.listen_host.c_str(),
           v6 ? "]" : "", port, opts.rundir.c_str());
    for (const App &app : gw.routes.apps())
        printf("lumhttp-gateway: application %s at %s\n", app.name.c_str(), app.socket_path.c_str());
    fflush(stdout);

    g_main_loop_run(loop.get());

    g_source_remove(sigint);
    g_source_remove(sigterm);
    clients_stop();
    forward_cancel_all();
    soup_server_disconnect(server.get());
    server.reset();
    return 0;
}
