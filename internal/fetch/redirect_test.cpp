/*
 * Table-driven tests for two pure decisions: which headers a redirect hop may carry, and which
 * proxy an environment selects for a target. Both tables turn URL texts into values through U, and
 * each row runs under SCOPED_TRACE so that a failure names its row. An empty expected text selects
 * the opposite branch of the loop body: an allowed hop in the first table, a direct connection in
 * the second.
 */
#include "internal/fetch/redirect.h"

#include <gtest/gtest.h>

#include "internal/fetch/proxy.h"

namespace fetch {
namespace {

using base::url::URL;

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. A text that
// does not parse marks the test failed and yields an empty URL, so the table can still be built.
URL U(const std::string& s) {
  base::Result<URL> u = base::url::Parse(s);
  EXPECT_TRUE(u.ok()) << s;
  return u.ok() ? *u : URL{};
}

TEST(CheckSubscriptionRedirectTest, Rules) {
  const Headers first = {{"User-Agent", "ua"},       {"Accept", "*/*"},
                         {"X-Hwid", "hw"},           {"Authorization", "secret"},
                         {"If-None-Match", "\"e\""}, {"If-Modified-Since", "t"}};
  // What remains of `first` after X-Hwid and Authorization are dropped; the filter appends while
  // it walks its input, so the order is kept.
  const Headers neutral = {{"User-Agent", "ua"},
                           {"Accept", "*/*"},
                           {"If-None-Match", "\"e\""},
                           {"If-Modified-Since", "t"}};
  // Sits right at the limit: nine earlier requests plus this hop make ten, which is kMaxRequests,
  // while the ten URLs below would make eleven.
  std::vector<URL> nine(9, U("https://a.test/"));
  std::vector<URL> ten(10, U("https://a.test/"));
  struct Case {
    const char* name;
    std::optional<URL> next;
    std::vector<URL> via;
    std::string reason;  // empty: allowed
    Headers headers;
  } cases[] = {
      {"missing target", std::nullopt, {U("https://a.test/")}, "重定向目标无效", {}},
      {"ftp", U("ftp://a.test/x"), {U("https://a.test/")}, "重定向目标协议不受支持", {}},
      {"tenth redirect", U("https://a.test/x"), ten, "重定向次数超过限制", {}},
      {"ninth redirect", U("https://a.test/x"), nine, "", first},
      {"no source", U("https://a.test/x"), {}, "重定向来源无效", {}},
      {"downgrade", U("http://a.test/x"), {U("https://a.test/")}, "禁止 HTTPS 降级到 HTTP", {}},
      {"upgrade, other origin", U("https://a.test/x"), {U("http://a.test/")}, "", neutral},
      {"same origin default port", U("HTTPS://A.test:443/x"), {U("https://a.test/")}, "", first},
      {"other host", U("https://b.test/x"), {U("https://a.test/")}, "", neutral},
      {"back to the first host",
       U("https://a.test/y"),
       {U("https://a.test/"), U("https://b.test/x")},
       "",
       neutral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Headers> got = CheckSubscriptionRedirect(c.next, c.via, first);
    // An allowed hop must return exactly the expected headers; `continue` then skips the error
    // checks, which would read an error that is not there.
    if (c.reason.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().ToString();
      EXPECT_EQ(c.headers, *got);
      continue;
    }
    ASSERT_FALSE(got.ok());
    // Reads the typed record back out of the error, so the bare reason is checked apart from the
    // prefixed text.
    const RedirectError* r = got.error().As<RedirectError>();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.reason, r->reason);
    EXPECT_EQ("subscription redirect rejected: " + c.reason, got.error().ToString());
  }
  // Without a reason the message also loses its colon and space.
  EXPECT_EQ("subscription redirect rejected", RedirectError{}.Message());
}

TEST(ProxyFromEnvironmentTest, Rules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* target;
    const char* want;  // "" for direct
  } cases[] = {
      {"https uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p.test:3128"}, {"HTTP_PROXY", "http://q.test"}},
       "https://s.test/",
       "http://p.test:3128"},
      {"http uses http_proxy",
       {{"http_proxy", "socks5://q.test:1080"}},
       "http://s.test/",
       "socks5://q.test:1080"},
      {"bare address means http",
       {{"HTTPS_PROXY", "127.0.0.1:7080"}},
       "https://s.test/",
       "http://127.0.0.1:7080"},
      {"host:port means http",
       {{"HTTPS_PROXY", "localhost:7080"}},
       "https://s.test/",
       "http://localhost:7080"},
      {"no variable", {}, "https://s.test/", ""},
      {"value that is no URL means direct", {{"HTTPS_PROXY", "p.test:1\n"}}, "https://s.test/", ""},
      {"loopback never proxied", {{"HTTPS_PROXY", "p.test:1"}}, "https://127.0.0.1:8443/", ""},
      {"localhost never proxied", {{"HTTPS_PROXY", "p.test:1"}}, "https://localhost/", ""},
      {"no_proxy star", {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "*"}}, "https://s.test/", ""},
      {"no_proxy domain and subdomains",
       {{"HTTPS_PROXY", "p.test:1"}, {"no_proxy", "x.test, s.test"}},
       "https://a.s.test/",
       ""},
      {"no_proxy dot only subdomains",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", ".s.test"}},
       "https://s.test/",
       "http://p.test:1"},
      {"no_proxy star dot",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "*.s.test"}},
       "https://a.s.test/",
       ""},
      {"no_proxy port mismatch",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "s.test:8443"}},
       "https://s.test/",
       "http://p.test:1"},
      {"no_proxy port match",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "s.test:443"}},
       "https://s.test/",
       ""},
      {"no_proxy cidr",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.1.2.3/",
       ""},
      {"no_proxy ip",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "10.1.2.3"}},
       "https://10.1.2.4/",
       "http://p.test:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the process environment, so variables set on the test machine have no effect.
    // A missing key gives nullopt, meaning unset. It captures the row by reference and is used
    // only within this iteration.
    Getenv env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    base::Result<std::optional<URL>> got = ProxyFromEnvironment(env, U(c.target));
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    // A direct connection is a success holding an empty optional, not an error, which is why ok()
    // is asserted first and has_value() is tested separately.
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      // Both sides are parsed and printed the same way, so only the meaning of the URL is
      // compared, not its spelling in the table.
      EXPECT_EQ(U(c.want).String(), (*got)->String());
    }
  }
}

}  // namespace
}  // namespace fetch
