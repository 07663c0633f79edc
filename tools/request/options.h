// Command-line options and exit statuses of lumhttp-request.
#pragma once

#include "protocol/message.h"

#include <string>
#include <utility>
#include <vector>

namespace request {

// Each failure its own status, so that a script can tell them apart; --help
// lists them.
enum ExitStatus : int {
    exit_answered = 0,
    exit_failure = 1,    // anything not below
    exit_usage = 2,      // bad options, unreadable body, message not buildable
    exit_no_socket = 3,  // ENOENT, ECONNREFUSED: the application is not running
    exit_refused = 4,    // closed without a byte: above all, a wrong web user
    exit_queue_full = 5, // EAGAIN
    exit_timeout = 6,    // silent for --timeout seconds
};

enum class Output {
    raw,       // the answer as it arrives
    body_only, // the body on stdout, the head dropped
    split,     // the head on stderr, the body on stdout
};

struct Options {
    std::string socket; // RUNDIR/APPNAME/http or --socket
    std::string path;
    lum::Method method = lum::Method::get;
    std::string query;
    bool has_body = false;
    std::string body_file; // "-" for stdin
    std::vector<std::pair<std::string, std::string>> headers;
    int timeout_ms = 10000;
    Output output = Output::raw;
    bool version = false; // --version: nothing else is checked
};

// Parses argv into *out.  On failure returns false with a one-line reason in
// *error.  --help is handled by GLib (prints and exits 0).
bool parse_options(int argc, char **argv, Options *out, std::string *error);

// Splits "Name: value" as a client would send it: the name up to the first
// ':', the value without the white space around it.  False when there is no
// ':' or the name is empty.
bool parse_header(const char *text, std::string *name, std::string *value);

} // namespace request
