// The gateway's pure parts: HTTPCGIPATHS parsing and routing, --listen
// parsing, the access log's time stamps.  The request message it builds is
// tested with the protocol.
#include <gtest/gtest.h>

#include <string>

#include "common/owned.h"
#include "options.h"
#include "routes.h"
#include "stamp.h"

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

// Every stamp must read as GLib's own would, whatever the zone, a change of
// offset within the cached second's neighbours, or a time before 1970.
TEST(GatewayAccessLog, StampsReadAsGLibWritesThem)
{
    const char *zones[] = {"UTC", "+05:30", "-03:00", "Europe/Berlin"};
    const gint64 seconds[] = {
        1798070502,        // 2026-12-24T00:41:42Z
        1774746000 - 1,    // the second before Berlin's clocks go forward in 2026
        1774746000,        // and the second they do
        -1,                // 1969
    };
    const gint64 fractions[] = {0, 1, 500000, 999999};
    for (const char *name : zones) {
        lum::OwnedTimeZone zone(g_time_zone_new_identifier(name));
        if (!zone)
            continue; // no tzdata for it here
        StampFormatter stamps(zone.get());
        for (gint64 second : seconds)
            for (gint64 usec : fractions) {
                lum::OwnedDateTime utc(g_date_time_new_from_unix_utc(second));
                lum::OwnedDateTime at(g_date_time_add(utc.get(), usec));
                lum::OwnedDateTime local(g_date_time_to_timezone(at.get(), zone.get()));
                lum::OwnedString expected(g_date_time_format_iso8601(local.get()));
                EXPECT_EQ(stamps.format(second * G_USEC_PER_SEC + usec), expected.get())
                    << name << " " << second << " " << usec;
            }
    }
}
