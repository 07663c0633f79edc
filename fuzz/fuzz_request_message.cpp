// lum::parse_request_message on exactly the received bytes plus the two the
// receive buffer keeps for terminators: ASan catches any access past them.
#include "oracle.h"
#include "protocol/message.h"

#include <cstring>

namespace {

// p lies inside buf and a NUL follows it before the buffer ends.
void check_field(const char *buf, size_t size, const char *p, const char *what)
{
    fuzz::check(p >= buf && p < buf + size, what);
    fuzz::check(memchr(p, '\0', static_cast<size_t>(buf + size - p)) != nullptr, what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > lum::max_message_size)
        return 0; // the socket refuses longer datagrams before parsing
    const size_t buffer_size = size + 2;
    auto *buf = static_cast<char *>(malloc(buffer_size));
    memcpy(buf, data, size);
    // Garbage where the terminators go, so a parser that relies on them
    // without writing them shows up.
    buf[size] = 'X';
    buf[size + 1] = 'X';

    lum::RequestFields f = lum::parse_request_message(buf, size);
    check_field(buf, buffer_size, f.path, "path outside the buffer or not terminated");
    fuzz::check(f.path == buf, "the path does not start the message");
    if (f.method)
        check_field(buf, buffer_size, f.method, "method outside the buffer or not terminated");
    if (f.query)
        check_field(buf, buffer_size, f.query, "query outside the buffer or not terminated");
    // The path is the received text up to its first NUL (or all of it).
    const void *nul = memchr(data, '\0', size);
    size_t path_length = nul ? static_cast<const uint8_t *>(nul) - data : size;
    fuzz::check(strlen(f.path) == path_length && memcmp(f.path, data, path_length) == 0, "path is not the first field");

    GHashTable *params = lum_http_util_parse_query(f.query);
    fuzz::check_params(f.query, params);
    // The query as handed on never starts with '&' nor holds "&&".
    if (f.query) {
        fuzz::check(f.query[0] != '&', "query starts with '&'");
        fuzz::check(strstr(f.query, "&&") == nullptr, "query holds \"&&\"");
    }
    if (params)
        g_hash_table_unref(params);
    free(buf);
    return 0;
}
