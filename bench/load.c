/* bench-load: a small closed-loop HTTP load generator for the benchmark.
 *
 * N threads each repeat one exchange as fast as the server answers: connect
 * to 127.0.0.1:PORT, send "GET PATH", read the answer, check it is a 200 with
 * the expected body, and record the latency from connect to the last byte.
 *
 * Modes:
 *   close      HTTP/1.0, one request per connection, read to EOF.  The client
 *              closes with SO_LINGER 0, so no TIME_WAIT piles up on our side
 *              and the ephemeral ports do not run out (the server closed
 *              first, so its side is already past FIN and takes the reset).
 *   keepalive  HTTP/1.1 on one connection per thread, answers framed by
 *              Content-Length; a latency is one request/answer pair.
 *
 * Usage: bench-load PORT PATH THREADS SECONDS [close|keepalive] [BODY]
 * Prints one line: rps=... p50_us=... p99_us=... errors=... requests=...
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define ANSWER_MAX 8192

struct options {
    int port;
    const char *path;
    int threads;
    double seconds;
    int keepalive;
    const char *body;
};

struct worker {
    const struct options *opt;
    pthread_t thread;
    uint32_t *latency_us; /* one per answered request */
    size_t count, capacity;
    unsigned long errors;
};

static atomic_int stop_flag;

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void record(struct worker *w, uint64_t ns)
{
    if (w->count == w->capacity) {
        w->capacity = w->capacity ? w->capacity * 2 : 65536;
        w->latency_us = realloc(w->latency_us, w->capacity * sizeof *w->latency_us);
        if (!w->latency_us)
            abort();
    }
    w->latency_us[w->count++] = (uint32_t)(ns / 1000);
}

static int connect_server(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void close_abortive(int fd)
{
    struct linger lg = {.l_onoff = 1, .l_linger = 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

static int send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* A 200 whose body (after the empty line) is exactly the expected one. */
static int answer_ok(const char *answer, size_t n, const char *body)
{
    if (n < 12 || strncmp(answer, "HTTP/1.", 7) != 0 || strncmp(answer + 8, " 200", 4) != 0)
        return 0;
    const char *end = memmem(answer, n, "\r\n\r\n", 4);
    if (!end)
        return 0;
    end += 4;
    return (size_t)(answer + n - end) == strlen(body) && memcmp(end, body, strlen(body)) == 0;
}

static void one_close_exchange(struct worker *w, const char *request, size_t request_len)
{
    char answer[ANSWER_MAX];
    uint64_t start = now_ns();
    int fd = connect_server(w->opt->port);
    if (fd < 0) {
        w->errors++;
        usleep(1000);
        return;
    }
    size_t n = 0;
    int ok = send_all(fd, request, request_len) == 0;
    while (ok) {
        ssize_t k = recv(fd, answer + n, sizeof answer - 1 - n, 0);
        if (k == 0)
            break;
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 || n + (size_t)k >= sizeof answer - 1)
            ok = 0;
        else
            n += (size_t)k;
    }
    uint64_t done = now_ns();
    close_abortive(fd);
    if (ok && answer_ok(answer, n, w->opt->body))
        record(w, done - start);
    else
        w->errors++;
}

/* Reads one Content-Length framed answer; returns its length or -1. */
static ssize_t read_framed(int fd, char *answer, size_t cap)
{
    size_t n = 0;
    for (;;) {
        ssize_t k = recv(fd, answer + n, cap - 1 - n, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return -1;
        n += (size_t)k;
        answer[n] = '\0';
        const char *end = memmem(answer, n, "\r\n\r\n", 4);
        if (!end) {
            if (n >= cap - 1)
                return -1;
            continue;
        }
        const char *cl = strcasestr(answer, "\r\nContent-Length:");
        if (!cl || cl > end)
            return -1;
        size_t want = (size_t)(end + 4 - answer) + strtoul(cl + 17, NULL, 10);
        if (want >= cap)
            return -1;
        if (n >= want)
            return (ssize_t)n;
    }
}

static void *run_worker(void *data)
{
    struct worker *w = data;
    char request[1024];
    int len = snprintf(request, sizeof request,
                       w->opt->keepalive ? "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                         : "GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
                       w->opt->path);
    if (!w->opt->keepalive) {
        while (!atomic_load_explicit(&stop_flag, memory_order_relaxed))
            one_close_exchange(w, request, (size_t)len);
        return NULL;
    }
    char answer[ANSWER_MAX];
    int fd = -1;
    while (!atomic_load_explicit(&stop_flag, memory_order_relaxed)) {
        if (fd < 0 && (fd = connect_server(w->opt->port)) < 0) {
            w->errors++;
            usleep(1000);
            continue;
        }
        uint64_t start = now_ns();
        ssize_t n = send_all(fd, request, (size_t)len) == 0 ? read_framed(fd, answer, sizeof answer) : -1;
        uint64_t done = now_ns();
        if (n > 0 && answer_ok(answer, (size_t)n, w->opt->body)) {
            record(w, done - start);
        } else {
            w->errors++;
            close_abortive(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        close_abortive(fd);
    return NULL;
}

static int compare_u32(const void *a, const void *b)
{
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s PORT PATH THREADS SECONDS [close|keepalive] [BODY]\n", argv[0]);
        return 2;
    }
    struct options opt = {
        .port = atoi(argv[1]),
        .path = argv[2],
        .threads = atoi(argv[3]),
        .seconds = atof(argv[4]),
        .keepalive = argc > 5 && strcmp(argv[5], "keepalive") == 0,
        .body = argc > 6 ? argv[6] : "ok\n",
    };
    if (opt.threads < 1 || opt.seconds <= 0)
        return 2;
    struct worker *workers = calloc((size_t)opt.threads, sizeof *workers);
    uint64_t start = now_ns();
    for (int i = 0; i < opt.threads; i++) {
        workers[i].opt = &opt;
        if (pthread_create(&workers[i].thread, NULL, run_worker, &workers[i]) != 0)
            return 1;
    }
    struct timespec pause = {.tv_sec = (time_t)opt.seconds,
                             .tv_nsec = (long)((opt.seconds - (double)(time_t)opt.seconds) * 1e9)};
    nanosleep(&pause, NULL);
    atomic_store(&stop_flag, 1);
    size_t total = 0;
    unsigned long errors = 0;
    for (int i = 0; i < opt.threads; i++) {
        pthread_join(workers[i].thread, NULL);
        total += workers[i].count;
        errors += workers[i].errors;
    }
    double elapsed = (double)(now_ns() - start) / 1e9;
    uint32_t *all = malloc((total ? total : 1) * sizeof *all);
    size_t at = 0;
    for (int i = 0; i < opt.threads; i++) {
        memcpy(all + at, workers[i].latency_us, workers[i].count * sizeof *all);
        at += workers[i].count;
        free(workers[i].latency_us);
    }
    qsort(all, total, sizeof *all, compare_u32);
    unsigned p50 = total ? all[total / 2] : 0;
    unsigned p99 = total ? all[(size_t)((double)total * 0.99)] : 0;
    printf("rps=%.0f p50_us=%u p99_us=%u errors=%lu requests=%zu\n", (double)total / elapsed, p50, p99, errors,
           total);
    free(all);
    free(workers);
    return 0;
}
