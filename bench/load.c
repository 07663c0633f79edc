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
 * The threads start spread over a short ramp (a fifth of a second at most),
 * so a thousand connects do not all hit the server's listen queue in the
 * same instant: a full queue drops SYNs, and the client's first retransmit
 * comes a whole second later, a start-up artefact that would dominate p99.
 * SECONDS is measured after the ramp.  requests/s counts the answers that
 * arrive within those SECONDS; the latencies and errors are those of the
 * exchanges that start within them (the last ones are waited for, at most
 * the exchange timeout).
 *
 * Usage: bench-load PORT PATH THREADS SECONDS [close|keepalive] [BODY]
 * Prints one line:
 *   rps=... p50_us=... p99_us=... errors=... requests=...
 *   err_connect=... err_closed=... err_timeout=... err_answer=... load_cpu_us=...
 * requests is every answer over the whole run, ramp and tail included (the
 * suite divides the server's CPU over the same run by it); load_cpu_us is
 * this program's own CPU per answer.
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define ANSWER_MAX 8192
/* Each thread needs little more than its answer buffer; glibc's default of
 * 8 MiB per thread is 8 GiB of address space at 1,024 threads, which a
 * strict overcommit policy or an address-space limit refuses. */
#define STACK_SIZE (256 * 1024)
/* Descriptors beside one socket per thread: stdio and what libc opens. */
#define SPARE_FDS 16
/* An exchange (connect, send or the wait for the next byte) that takes longer
 * counts as a timeout, so a server that stops answering cannot hang the run. */
#define EXCHANGE_TIMEOUT_S 10
#define RAMP_MAX_S 0.2

enum { ERR_CONNECT, ERR_CLOSED, ERR_TIMEOUT, ERR_ANSWER, ERR_KINDS };

struct options {
    int port;
    const char *path;
    int threads;
    double seconds;
    double ramp;
    int keepalive;
    const char *body;
};

struct worker {
    const struct options *opt;
    int index;
    pthread_t thread;
    uint32_t *latency_us; /* one per answered exchange started in the window */
    size_t count, capacity;
    size_t answered;  /* every answer, ramp and tail included */
    size_t in_window; /* answers that arrived within the window */
    unsigned long errors[ERR_KINDS];
};

/* RAMP: threads starting, nothing recorded; WINDOW: measured; STOP. */
enum { RAMP, WINDOW, STOP };
static atomic_int phase;
static pthread_barrier_t start_line;

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void sleep_s(double s)
{
    struct timespec ts = {.tv_sec = (time_t)s, .tv_nsec = (long)((s - (double)(time_t)s) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

static int current_phase(void) { return atomic_load_explicit(&phase, memory_order_relaxed); }

static void record(struct worker *w, uint64_t ns)
{
    if (w->count == w->capacity) {
        w->capacity = w->capacity ? w->capacity * 2 : 4096;
        w->latency_us = realloc(w->latency_us, w->capacity * sizeof *w->latency_us);
        if (!w->latency_us)
            abort();
    }
    w->latency_us[w->count++] = (uint32_t)(ns / 1000);
}

/* Books one finished exchange: STARTED is the phase when it began. */
static void finish(struct worker *w, int started, int error, uint64_t ns)
{
    if (error < 0) {
        w->answered++;
        if (current_phase() == WINDOW)
            w->in_window++;
    }
    if (started != WINDOW)
        return;
    if (error < 0)
        record(w, ns);
    else
        w->errors[error]++;
}

static int timeout_kind(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == ETIMEDOUT ? ERR_TIMEOUT : -1;
}

/* Returns a connected socket, or -1 with *error set. */
static int connect_server(int port, int *error)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ERR_CONNECT;
        return -1;
    }
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    /* SO_SNDTIMEO bounds connect() as well as send(). */
    struct timeval tv = {.tv_sec = EXCHANGE_TIMEOUT_S};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    while ((rc = connect(fd, (struct sockaddr *)&sa, sizeof sa)) != 0 && errno == EINTR)
        ;
    if (rc != 0) {
        int kind = timeout_kind(errno);
        *error = kind >= 0 ? kind : ERR_CONNECT;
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

/* 0, or the kind of error. */
static int send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return timeout_kind(errno) >= 0 ? ERR_TIMEOUT : ERR_CLOSED;
        if (k == 0)
            return ERR_CLOSED;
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
    int started = current_phase();
    uint64_t start = now_ns();
    int error = -1;
    int fd = connect_server(w->opt->port, &error);
    if (fd < 0) {
        finish(w, started, error, 0);
        /* Refused at once: do not turn the retries into a storm. */
        usleep(1000);
        return;
    }
    size_t n = 0;
    int sent = send_all(fd, request, request_len);
    if (sent)
        error = sent;
    while (error < 0) {
        ssize_t k = recv(fd, answer + n, sizeof answer - 1 - n, 0);
        if (k == 0)
            break;
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            error = timeout_kind(errno) >= 0 ? ERR_TIMEOUT : n ? ERR_ANSWER : ERR_CLOSED;
        else if (n + (size_t)k >= sizeof answer - 1)
            error = ERR_ANSWER;
        else
            n += (size_t)k;
    }
    uint64_t done = now_ns();
    close_abortive(fd);
    if (error < 0 && n == 0)
        error = ERR_CLOSED; /* closed without a byte of answer */
    if (error < 0 && !answer_ok(answer, n, w->opt->body))
        error = ERR_ANSWER;
    finish(w, started, error, done - start);
}

/* Reads one Content-Length framed answer; returns its length, or -1 with
 * *error set. */
static ssize_t read_framed(int fd, char *answer, size_t cap, int *error)
{
    size_t n = 0;
    for (;;) {
        ssize_t k = recv(fd, answer + n, cap - 1 - n, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && timeout_kind(errno) >= 0) {
            *error = ERR_TIMEOUT;
            return -1;
        }
        if (k <= 0) {
            *error = n ? ERR_ANSWER : ERR_CLOSED;
            return -1;
        }
        n += (size_t)k;
        answer[n] = '\0';
        *error = ERR_ANSWER;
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
        if (n >= want) {
            *error = -1;
            return (ssize_t)n;
        }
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
    pthread_barrier_wait(&start_line);
    sleep_s(w->opt->ramp * w->index / w->opt->threads);
    if (!w->opt->keepalive) {
        while (current_phase() != STOP)
            one_close_exchange(w, request, (size_t)len);
        return NULL;
    }
    char answer[ANSWER_MAX];
    int fd = -1;
    while (current_phase() != STOP) {
        int started = current_phase(), error = -1;
        if (fd < 0 && (fd = connect_server(w->opt->port, &error)) < 0) {
            finish(w, started, error, 0);
            usleep(1000);
            continue;
        }
        uint64_t start = now_ns();
        int sent = send_all(fd, request, (size_t)len);
        ssize_t n = sent ? -1 : read_framed(fd, answer, sizeof answer, &error);
        uint64_t done = now_ns();
        if (sent)
            error = sent;
        else if (n > 0 && !answer_ok(answer, (size_t)n, w->opt->body))
            error = ERR_ANSWER;
        finish(w, started, error, done - start);
        if (error >= 0) {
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

/* One socket per thread: without room for all of them, connects would fail
 * with EMFILE and count as the server's errors. */
static int ensure_descriptors(int threads)
{
    struct rlimit rl;
    rlim_t need = (rlim_t)threads + SPARE_FDS;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return -1;
    if (rl.rlim_cur < need && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < need) {
        fprintf(stderr, "bench-load: %d connections need %lu descriptors; the limit is %lu\n", threads,
                (unsigned long)need, (unsigned long)rl.rlim_cur);
        return -1;
    }
    return 0;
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
    opt.ramp = opt.seconds / 4 < RAMP_MAX_S ? opt.seconds / 4 : RAMP_MAX_S;
    if (ensure_descriptors(opt.threads) != 0)
        return 1;
    struct worker *workers = calloc((size_t)opt.threads, sizeof *workers);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, STACK_SIZE);
    pthread_barrier_init(&start_line, NULL, (unsigned)opt.threads + 1);
    for (int i = 0; i < opt.threads; i++) {
        workers[i].opt = &opt;
        workers[i].index = i;
        int rc = pthread_create(&workers[i].thread, &attr, run_worker, &workers[i]);
        if (rc != 0) {
            fprintf(stderr, "bench-load: cannot start thread %d of %d: %s\n", i + 1, opt.threads, strerror(rc));
            return 1; /* the threads already started wait at the barrier; exiting ends them */
        }
    }
    pthread_attr_destroy(&attr);
    pthread_barrier_wait(&start_line);
    sleep_s(opt.ramp);
    uint64_t start = now_ns();
    atomic_store(&phase, WINDOW);
    sleep_s(opt.seconds);
    atomic_store(&phase, STOP);
    double elapsed = (double)(now_ns() - start) / 1e9;
    size_t total = 0, answered = 0, in_window = 0;
    unsigned long errors[ERR_KINDS] = {0}, error_sum = 0;
    for (int i = 0; i < opt.threads; i++) {
        pthread_join(workers[i].thread, NULL);
        total += workers[i].count;
        answered += workers[i].answered;
        in_window += workers[i].in_window;
        for (int k = 0; k < ERR_KINDS; k++) {
            errors[k] += workers[i].errors[k];
            error_sum += workers[i].errors[k];
        }
    }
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
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double cpu_us = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                    (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    printf("rps=%.0f p50_us=%u p99_us=%u errors=%lu requests=%zu err_connect=%lu err_closed=%lu "
           "err_timeout=%lu err_answer=%lu load_cpu_us=%.1f\n",
           (double)in_window / elapsed, p50, p99, error_sum, answered, errors[ERR_CONNECT], errors[ERR_CLOSED],
           errors[ERR_TIMEOUT], errors[ERR_ANSWER], cpu_us / (double)(answered ? answered : 1));
    free(all);
    free(workers);
    return 0;
}
