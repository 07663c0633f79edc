// lum_http_util_parse_query on any C string: never crashes, no NULL key,
// the same table as a plain split where the last occurrence of a key wins.
#include "oracle.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A C string ends at its first NUL, as the library's callers see it.
    std::string query(reinterpret_cast<const char *>(data), size);
    GHashTable *table = lum_http_util_parse_query(query.c_str());
    fuzz::check_params(query.c_str(), table);
    if (table)
        g_hash_table_unref(table);
    return 0;
}
