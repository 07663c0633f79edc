// The gateway's pure parts: HTTPCGIPATHS parsing and routing, --listen
// parsing.  The request message it builds is tested with the protocol.
#include <gtest/gtest.h>

#include <string>

#include "options.h"
#include "routes.h"

using namespace gateway;

TEST(GatewayRoutes, CgiPathsFormat)
{
    std::vector<std::string> e;
    std::string err;
    ASSERT_TRUE(parse_cgi_paths("  /a/ /b\t/c/d  /a/ ", &e, &err));
    EXPECT_EQ(e, (std::vector<std::string>{"/a/", "/b", "/c/d"}));
    e.clear();
    EXPECT_FALSE(parse_cgi_paths("a/", &e, &err));
    e.clear();
    EXPECT_FALSE(parse_cgi_paths("/a/../b", &e, &err));
    e.clear();
    EXPECT_FALSE(parse_cgi_paths("   ", &e, &err));
}

TEST(GatewayRoutes, LongestMatchWins)
{
    RouteTable t;
    std::string err;
    ASSERT_TRUE(t.add("one", "/example/ /exact", "/run", &err)) << err;
    ASSERT_TRUE(t.add("two", "/example/deep/ /example/x", "/run", &err)) << err;
    ASSERT_NE(t.lookup("/example/"), nullptr);
    EXPECT_EQ(t.lookup("/example/")->name, "one");
    EXPECT_EQ(t.lookup("/example/a/b")->name, "one");
    EXPECT_EQ(t.lookup("/example/deep/")->name, "two");
    EXPECT_EQ(t.lookup("/example/deep/z")->name, "two");
    EXPECT_EQ(t.lookup("/example/x")->name, "two");
    EXPECT_EQ(t.lookup("/example/xy")->name, "one");
    EXPECT_EQ(t.lookup("/exact")->name, "one");
    EXPECT_EQ(t.lookup("/exact/"), nullptr);
    EXPECT_EQ(t.lookup("/exactly"), nullptr);
    EXPECT_EQ(t.lookup("/example"), nullptr);
    EXPECT_TRUE(t.wants_slash("/example"));
    EXPECT_FALSE(t.wants_slash("/exact"));
    EXPECT_EQ(t.lookup("/other"), nullptr);
    EXPECT_EQ(t.lookup("/example/")->socket_path, "/run/one/http");
}

TEST(GatewayRoutes, DuplicateClaimsAndNamesAreRefused)
{
    RouteTable t;
    std::string err;
    ASSERT_TRUE(t.add("one", "/a/", "/run", &err));
    EXPECT_FALSE(t.add("two", "/b /a/", "/run", &err));
    EXPECT_NE(err.find("/a/"), std::string::npos);
    EXPECT_FALSE(t.add("one", "/c", "/run", &err));
    EXPECT_FALSE(t.add("../x", "/d", "/run", &err));
    EXPECT_FALSE(t.add("long", "/e", std::string(200, 'r'), &err));
    // A failed add leaves nothing behind.
    EXPECT_EQ(t.lookup("/b"), nullptr);
}

TEST(GatewayOptions, Listen)
{
    std::string host;
    guint16 port = 0;
    ASSERT_TRUE(parse_listen("127.0.0.1:8080", &host, &port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    ASSERT_TRUE(parse_listen("[::1]:0", &host, &port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 0);
    EXPECT_FALSE(parse_listen("localhost:80", &host, &port));
    EXPECT_FALSE(parse_listen("127.0.0.1", &host, &port));
    EXPECT_FALSE(parse_listen("127.0.0.1:65536", &host, &port));
    EXPECT_FALSE(parse_listen("127.0.0.1:8x", &host, &port));
}
