/* libhandoff: hand a client connection to another process over a Unix socket.
 *
 * Development stand-in for the device's descriptor-passing IPC library.  The
 * wire protocol (docs/protocol.md): one AF_UNIX SOCK_DGRAM datagram per
 * request, carrying the request message, at most one SCM_RIGHTS descriptor,
 * and the sender's kernel-verified credentials (the receiver sets
 * SO_PASSCRED).
 *
 * Every function returns a negative errno value on failure and never leaves
 * a descriptor behind on any path.
 */
#ifndef HANDOFF_H
#define HANDOFF_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(HANDOFF_COMPILATION)
#define HANDOFF_API __attribute__((visibility("default")))
#else
#define HANDOFF_API
#endif

/* A close-on-exec datagram socket bound at path, the socket file chmod-ed to
 * mode, SO_PASSCRED on.  Returns the descriptor. */
HANDOFF_API int handoff_server_socket(const char *path, int mode);

/* Receives one datagram without blocking.  Stores the descriptor that came
 * with it in *fd_out (-1 when none; close-on-exec) and the sender's uid in
 * *uid_out, and returns the number of bytes.  -EAGAIN: nothing queued;
 * -EMSGSIZE: the datagram was longer than len; -EBADMSG: its control data was
 * truncated or carried no credentials.  Surplus descriptors, and all those of
 * a rejected datagram, are closed. */
HANDOFF_API int handoff_recv_with_uid(int fd, void *buf, size_t len, int *fd_out, uid_t *uid_out);

/* The web server's side: sends buf as one datagram to the socket at path,
 * carrying fd (none when fd is negative).  Never blocks: -EAGAIN when the
 * receiver's queue is full.  Returns 0. */
HANDOFF_API int handoff_send(const char *path, const void *buf, size_t len, int fd);

/* For a web server that sends many requests to one application: a
 * close-on-exec datagram socket connected to the socket at path (the
 * caller closes it), so that each request costs one sendmsg() instead of
 * a socket, a send and a close.  -ENOENT or -ECONNREFUSED when nobody is
 * bound there. */
HANDOFF_API int handoff_connect(const char *path);

/* handoff_send() on a socket from handoff_connect().  -ECONNREFUSED once
 * the application's socket is gone (it stopped, or was restarted and bound
 * a new one), -ENOTCONN on later sends: connect again. */
HANDOFF_API int handoff_send_connected(int sock, const void *buf, size_t len, int fd);

#ifdef __cplusplus
}
#endif

#endif /* HANDOFF_H */
