/* bench-fcgi: a libfcgi FastCGI responder answering every request with the
 * /hello page, on its own Unix socket, with THREADS threads accepting. */
#include <fcgiapp.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

static int listener;

static void *serve(void *unused)
{
    (void)unused;
    FCGX_Request request;
    FCGX_InitRequest(&request, listener, 0);
    for (;;) {
        /* libfcgi's accept is not safe to call from several threads at once. */
        static pthread_mutex_t accept_lock = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&accept_lock);
        int rc = FCGX_Accept_r(&request);
        pthread_mutex_unlock(&accept_lock);
        if (rc < 0)
            break;
        FCGX_PutS("Content-Type: text/plain\r\n\r\nok\n", request.out);
        FCGX_Finish_r(&request);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s SOCKET_PATH THREADS\n", argv[0]);
        return 2;
    }
    FCGX_Init();
    /* libfcgi turns SIGTERM into a flag that a thread blocked in accept()
     * never sees; bench/run ends the peers with SIGTERM. */
    signal(SIGTERM, SIG_DFL);
    listener = FCGX_OpenSocket(argv[1], 511);
    if (listener < 0) {
        fprintf(stderr, "bench-fcgi: cannot open %s\n", argv[1]);
        return 1;
    }
    chmod(argv[1], 0666); /* the nginx worker may run as another user */
    int threads = atoi(argv[2]);
    pthread_t extra[64];
    for (int i = 1; i < threads && i < 64; i++)
        pthread_create(&extra[i], NULL, serve, NULL);
    serve(NULL);
    return 0;
}
