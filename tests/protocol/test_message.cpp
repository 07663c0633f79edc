// The request message: what the front ends build, what the library parses
// (path, method, query, params), and that the one reads back the other.
#include "lumhttp.h"
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Params = std::map<std::string, std::optional<std::string>>;
using Text = std::optional<std::string>;

struct MessageCase {
    std::string message; // the bytes as sent, NULs included
    std::string path;
    Text method;
    Text query;
    Params params;
    const char *why;
};

using namespace std::string_literals;

const MessageCase parse_cases[] = {
    {"index.cgi"s, "index.cgi", "", std::nullopt, {}, "no NUL at all: empty method, no query"},
    {""s, "", "", std::nullopt, {}, "an empty message"},
    {"/a.cgi\0"s, "/a.cgi", "", std::nullopt, {}, "only a path"},
    {"/a.cgi\0&&&\0"s, "/a.cgi", "", std::nullopt, {}, "only separators after the path"},
    {"/a.cgi\0GET:1\0x=1&y=2"s, "/a.cgi", "GET", "x=1&y=2", {{"x", "1"}, {"y", "2"}}, "GET with a query"},
    {"/a.cgi\0GET:1\0x=1&y=2\0"s, "/a.cgi", "GET", "x=1&y=2", {{"x", "1"}, {"y", "2"}}, "with its last NUL"},
    {"/a.cgi\0&&POST:12\0name=%41"s, "/a.cgi", "POST", "name=%41", {{"name", "A"}}, "separators skipped"},
    {"/a.cgi\0x=1&y=2"s, "/a.cgi", std::nullopt, "x=1&y=2", {{"x", "1"}, {"y", "2"}},
     "no known prefix and no number: the text is the query"},
    {"/a.cgi\0GET:0\0x=1"s, "/a.cgi", std::nullopt, "GET", {{"GET", std::nullopt}}, "zero: the method field is the query"},
    {"/a.cgi\0GET:5abc\0x=1"s, "/a.cgi", "GET", "x=1", {{"x", "1"}}, "text after the number is ignored"},
    {"/a.cgi\0" "7up\0x=1"s, "/a.cgi", "7up", "x=1", {{"x", "1"}}, "other text that reads as a number"},
    {"/a.cgi\0PUT:3\0x=1"s, "/a.cgi", std::nullopt, "PUT:3", {{"PUT:3", std::nullopt}}, "unknown prefix reads as zero"},
    {"/a.cgi\0GET:1\0x=1&&junk"s, "/a.cgi", "GET", "x=1", {{"x", "1"}}, "cut at the first &&"},
    {"/a.cgi\0GET:1\0&x=1"s, "/a.cgi", "GET", "", {}, "a leading & empties the query"},
    {"/a.cgi\0GET:1\0x=1&y"s, "/a.cgi", "GET", "x=1&y", {{"x", "1"}, {"y", std::nullopt}}, "a single & never cuts"},
    {"/a.cgi\0GET:1"s, "/a.cgi", "GET", "", {}, "nothing after the number: empty query, not NULL"},
    {"/a.cgi\0POST:0x10\0a=b"s, "/a.cgi", "POST", "a=b", {{"a", "b"}}, "hexadecimal number"},
    {"/a.cgi\0POST:-1\0a=b"s, "/a.cgi", "POST", "a=b", {{"a", "b"}}, "a sign is accepted"},
    {"/a.cgi\0GET:4294967296\0a=b"s, "/a.cgi", std::nullopt, "GET", {{"GET", std::nullopt}},
     "only the low 32 bits are tested"},
    {"/a.cgi\0get:1\0a=b"s, "/a.cgi", std::nullopt, "get:1", {{"get:1", std::nullopt}}, "prefixes are case-sensitive"},
    {"/a.cgi\0GET: 1\0a=b"s, "/a.cgi", "GET", "a=b", {{"a", "b"}}, "white space before the number"},
    {"/a.cgi\0GET:1\0a=1\0b=2"s, "/a.cgi", "GET", "a=1", {{"a", "1"}}, "the query ends at its NUL"},
};

Params to_map(GHashTable *table)
{
    Params out;
    if (table == nullptr)
        return out;
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key, &value))
        out[static_cast<char *>(key)] = value ? Text(static_cast<char *>(value)) : std::nullopt;
    return out;
}

Text text(const char *s)
{
    return s ? Text(s) : std::nullopt;
}

bool inside(const std::vector<char> &buf, const char *p)
{
    return p == nullptr || (p >= buf.data() && p < buf.data() + buf.size());
}

TEST(RequestMessage, Cases)
{
    for (const MessageCase &c : parse_cases) {
        SCOPED_TRACE(c.why);
        // Exactly the received bytes plus the two the parser may write.
        std::vector<char> buf(c.message.begin(), c.message.end());
        buf.resize(c.message.size() + 2, 'X');
        lum::RequestFields f = lum::parse_request_message(buf.data(), c.message.size());
        EXPECT_TRUE(inside(buf, f.path) && inside(buf, f.method) && inside(buf, f.query));
        EXPECT_EQ(f.path, c.path);
        EXPECT_EQ(text(f.method), c.method);
        EXPECT_EQ(text(f.query), c.query);
        GHashTable *params = lum_http_util_parse_query(f.query);
        EXPECT_EQ(to_map(params), c.params);
        if (c.params.empty() && c.query.value_or("").empty()) {
            EXPECT_EQ(params, nullptr) << "no parameters means no table";
        }
        if (params)
            g_hash_table_unref(params);
    }
}

TEST(RequestMessage, LongestMessageStaysInsideItsBuffer)
{
    std::vector<char> buf(lum::receive_buffer_size, 'a');
    lum::RequestFields f = lum::parse_request_message(buf.data(), lum::max_message_size);
    EXPECT_EQ(strlen(f.path), lum::max_message_size);
    EXPECT_STREQ(f.method, "");
    EXPECT_EQ(f.query, nullptr);
}

using lum::BuiltMessage;
using lum::Method;
using lum::build_request_message;
using lum::combined_query;
using lum::max_message_size;
using lum::normalise_query;

// What the application receives for each method, URL query and body.
TEST(BuildMessage, MethodQueryAndBodyTable)
{
    struct Case {
        const char *path;
        Method method;
        const char *query;
        const char *body;
        std::string expected;
    };
    const Case cases[] = {
        {"/example/echo", Method::get, "name=Bob&x=1", "", "/example/echo\0GET:1\0name=Bob&x=1\0"s},
        // No URL query still carries an empty one, never a missing field.
        {"/example/", Method::get, "", "", "/example/\0GET:1\0\0"s},
        {"/e", Method::post, "", "a=1&b=2", "/e\0POST:1\0a=1&b=2\0"s},
        {"/e", Method::post, "q=1", "a=1", "/e\0POST:1\0q=1&a=1\0"s},
        {"/e", Method::post, "q=1", "", "/e\0POST:1\0q=1\0"s},
        {"/e", Method::post, "", "", "/e\0POST:1\0\0"s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " query=" + c.query + " body=" + c.body);
        BuiltMessage m = build_request_message(c.path, c.method, c.query, c.body);
        ASSERT_EQ(m.status, 0u);
        EXPECT_EQ(m.bytes, c.expected);
    }
}

TEST(BuildMessage, AmpersandRunsAreNormalised)
{
    EXPECT_EQ(normalise_query("&&a=1&&&b=2&"), "a=1&b=2");
    EXPECT_EQ(normalise_query("&"), "");
    EXPECT_EQ(normalise_query("a"), "a");
    EXPECT_EQ(combined_query(Method::post, "&q=1&", "&a=1"), "q=1&a=1");
    BuiltMessage m = build_request_message("/e", Method::get, "&&x=1&&y=2", "");
    EXPECT_EQ(m.bytes, "/e\0GET:1\0x=1&y=2\0"s);
    EXPECT_EQ(m.bytes.find("&&"), std::string::npos);
}

TEST(BuildMessage, NulIsRefused)
{
    EXPECT_EQ(build_request_message("/e", Method::post, "", "a\0b"s).status, 400u);
    EXPECT_EQ(build_request_message("/e", Method::get, "a\0b"s, "").status, 400u);
    EXPECT_EQ(build_request_message("/e\0x"s, Method::get, "", "").status, 400u);
    EXPECT_EQ(build_request_message("e", Method::get, "", "").status, 400u);
}

TEST(BuildMessage, LengthLimitIsExact)
{
    // "/e\0POST:1\0" is 10 bytes, the final NUL one more.
    std::string fits(max_message_size - 11, 'x');
    BuiltMessage ok = build_request_message("/e", Method::post, "", fits);
    ASSERT_EQ(ok.status, 0u);
    EXPECT_EQ(ok.bytes.size(), max_message_size);
    BuiltMessage big = build_request_message("/e", Method::post, "", fits + "x");
    EXPECT_EQ(big.status, 413u);
    EXPECT_TRUE(big.bytes.empty());
    // Normalising can bring an over-long body back under the limit.
    EXPECT_EQ(build_request_message("/e", Method::post, "", fits + "&&").status, 0u);
}

// What a front end builds, the library reads back as the request it meant.
TEST(RequestMessage, RoundTrip)
{
    struct Case {
        std::string path;
        Method method;
        std::string url_query;
        std::string body;
        Text method_read;
        Text query_read;
        Params params;
    };
    const Case cases[] = {
        {"/example/echo", Method::get, "name=Bob&x=1", "", "GET", "name=Bob&x=1", {{"name", "Bob"}, {"x", "1"}}},
        {"/example/", Method::get, "", "", "GET", "", {}},
        {"/e", Method::post, "q=1", "a=1&b=%20", "POST", "q=1&a=1&b=%20", {{"q", "1"}, {"a", "1"}, {"b", " "}}},
        {"/e", Method::post, "", "", "POST", "", {}},
        {"/e", Method::get, "&&x=1&&&y=2&", "", "GET", "x=1&y=2", {{"x", "1"}, {"y", "2"}}},
        {"/e", Method::post, "&q", "&&a&&", "POST", "q&a", {{"q", std::nullopt}, {"a", std::nullopt}}},
        {"/p%41th/x", Method::get, "k=v+w", "", "GET", "k=v+w", {{"k", "v w"}}},
        {"/e", Method::post, "", std::string(max_message_size - 11, 'x'), "POST", std::string(max_message_size - 11, 'x'),
         {{std::string(max_message_size - 11, 'x'), std::nullopt}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + c.url_query.substr(0, 40) + " " + c.body.substr(0, 40));
        BuiltMessage built = build_request_message(c.path, c.method, c.url_query, c.body);
        ASSERT_EQ(built.status, 0u) << built.reason;
        std::vector<char> buf(built.bytes.begin(), built.bytes.end());
        buf.resize(built.bytes.size() + 2);
        lum::RequestFields f = lum::parse_request_message(buf.data(), built.bytes.size());
        EXPECT_EQ(f.path, c.path);
        EXPECT_EQ(text(f.method), c.method_read);
        EXPECT_EQ(text(f.query), c.query_read);
        GHashTable *params = lum_http_util_parse_query(f.query);
        EXPECT_EQ(to_map(params), c.params);
        if (params)
            g_hash_table_unref(params);
    }
}

} // namespace
