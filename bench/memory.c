/* bench-memory: what an application costs while it holds many streaming
 * responses open at once.  A child process is the application (a handler
 * that answers every request with its headers and keeps the stream); the
 * parent plays the web server and the clients, sends COUNT requests, waits
 * until every client has its headers, then reads the child's resident set,
 * descriptors and threads from /proc.
 *
 * Usage: bench-memory COUNT...   (run with LUMHTTP_RUNDIR, LUMHTTP_WEB_USER
 * and LUM_PACKAGE_CONF set, as bench/run does)
 * Prints one line per COUNT: open=... rss_kib=... fds=... threads=... */
#define _GNU_SOURCE
#include <lumhttp.h>
#include <handoff.h>

#include <dirent.h>
#include <errno.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static const char headers[] = "Content-Type: text/plain\n\n";

/* Each open response costs a thread, a pipe and the connection. */
static void raise_fd_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

static void keep_open(const gchar *path, const gchar *method, const gchar *query, GHashTable *params,
                      GOutputStream *output, gpointer user_data)
{
    (void)path, (void)method, (void)query, (void)params, (void)user_data;
    g_output_stream_write_all(output, headers, sizeof headers - 1, NULL, NULL, NULL);
    g_output_stream_flush(output, NULL, NULL);
    g_object_ref(output); /* never released: the response streams "forever" */
}

static gboolean on_term(gpointer loop)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static int run_application(int ready_fd)
{
    raise_fd_limit();
    LUMHttpHandler *handler = lum_http_handler_new(keep_open, NULL);
    if (!handler)
        return 1;
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, on_term, loop);
    (void)!write(ready_fd, "r", 1);
    close(ready_fd);
    g_main_loop_run(loop);
    _exit(0); /* the open responses would only be torn down */
}

static long status_field(pid_t pid, const char *field)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    long value = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, field, strlen(field)) == 0)
            value = strtol(line + strlen(field), NULL, 10);
    if (f)
        fclose(f);
    return value;
}

static long count_fds(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    DIR *dir = opendir(path);
    long n = 0;
    struct dirent *entry;
    while (dir && (entry = readdir(dir)))
        n += entry->d_name[0] != '.';
    if (dir)
        closedir(dir);
    return n;
}

/* Reads until the client has the whole header block. */
static int wait_for_headers(int client)
{
    char buf[256];
    size_t n = 0;
    while (n < sizeof buf - 1) {
        ssize_t k = read(client, buf + n, sizeof buf - 1 - n);
        if (k <= 0)
            return -1;
        n += (size_t)k;
        buf[n] = '\0';
        if (strstr(buf, "\r\n\r\n"))
            return 0;
    }
    return -1;
}

static int measure(int count, const char *socket_path)
{
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    pid_t app = fork();
    if (app == 0) {
        close(ready[0]);
        _exit(run_application(ready[1]));
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1)
        return 1;
    close(ready[0]);
    long base_rss = status_field(app, "VmRSS:"), base_fds = count_fds(app);
    int *clients = calloc((size_t)count, sizeof *clients);
    static const char message[] = "/hello\0GET:1\0x=1";
    int failed = 0;
    for (int i = 0; i < count && !failed; i++) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            failed = 1;
            break;
        }
        int rc;
        while ((rc = handoff_send(socket_path, message, sizeof message, pair[1])) == -EAGAIN)
            usleep(200);
        close(pair[1]);
        clients[i] = pair[0];
        if (rc != 0 || wait_for_headers(pair[0]) != 0)
            failed = 1;
    }
    if (!failed)
        printf("open=%d rss_kib=%ld rss_per_response_kib=%.1f fds=%ld fds_per_response=%.2f threads=%ld\n", count,
               status_field(app, "VmRSS:"), (double)(status_field(app, "VmRSS:") - base_rss) / count,
               count_fds(app), (double)(count_fds(app) - base_fds) / count, status_field(app, "Threads:"));
    else
        printf("open=%d failed after some responses (%s)\n", count, strerror(errno));
    fflush(stdout);
    kill(app, SIGTERM);
    waitpid(app, NULL, 0);
    for (int i = 0; i < count; i++)
        if (clients[i] > 0)
            close(clients[i]);
    free(clients);
    return failed;
}

int main(int argc, char **argv)
{
    const char *rundir = getenv("LUMHTTP_RUNDIR");
    if (argc < 2 || !rundir || !getenv("LUM_PACKAGE_CONF")) {
        fprintf(stderr, "usage: LUMHTTP_RUNDIR=... LUM_PACKAGE_CONF=... %s COUNT...\n", argv[0]);
        return 2;
    }
    raise_fd_limit();
    signal(SIGPIPE, SIG_IGN);
    char *socket_path = g_strdup_printf("%s/benchapp/http", rundir);
    int status = 0;
    for (int i = 1; i < argc; i++)
        status |= measure(atoi(argv[i]), socket_path);
    g_free(socket_path);
    return status;
}
