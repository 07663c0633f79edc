// Client connections: accepted by the gateway itself rather than by
// libsoup's listener, which in libsoup 3.2 stops accepting for good after
// its first accept() error (EMFILE).  Running out of descriptors pauses
// accepting here; so does a cap on open connections below the descriptor
// limit.  Each connection has a deadline while the gateway holds it.
#pragma once

#include <libsoup/soup.h>
#include <sys/resource.h>

#include <string>

namespace gateway {

struct ClientLimits {
    int max_clients = 0;           // 0: derived from RLIMIT_NOFILE
    guint head_timeout_ms = 10000; // accepted to request read (head and body)
    guint answer_timeout_ms = 60000; // request read to connection closed or handed over
    // libsoup 3.2 gives up on a request head over 64 KiB and closes the
    // connection without a word.  When the client is still there, this
    // returns the whole answer (as for answer_raw_and_close()) to send it
    // before the connection closes.  nullptr: just close.
    std::string (*oversized_head)(SoupServerMessage *msg) = nullptr;
};

// Raises the soft RLIMIT_NOFILE to the hard one.  Returns the soft limit now
// in force.
rlim_t raise_descriptor_limit();

// Starts accepting connections on listening (bound and listening) for
// server, from the thread-default main context.
void clients_start(SoupServer *server, GSocket *listening, const ClientLimits &limits);

// Stops accepting and drops every deadline; connections stay with libsoup.
void clients_stop();

// The client socket of msg's connection, or nullptr.
GSocket *client_socket(SoupServerMessage *msg);

// The gateway is about to give up msg's connection (steal it): no deadline
// may touch the socket afterwards, as another process may hold it.
void client_release(SoupServerMessage *msg);

// Sends response (a complete HTTP response, "Connection: close" included)
// on msg's connection without reading the request body, then closes it.
// msg's connection is stolen; msg must not be answered otherwise.
void answer_raw_and_close(SoupServerMessage *msg, std::string response);

} // namespace gateway
