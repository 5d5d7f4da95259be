#include "internal/base/url.h"

#include <gtest/gtest.h>

#include <cstring>

namespace base::url {
namespace {

struct ParseCase {
  const char* raw;
  const char* error;  // nullptr: parses
  URL want;
  const char* hostname;
  const char* port;
};

// Expected splits are those of Go's net/url for the same texts.
TEST(URLParseTest, SplitsLikeGo) {
  const ParseCase cases[] = {
      {"ss://YWVz@example.com:8388#My%20Node",
       nullptr,
       {.scheme = "ss",
        .user = Userinfo{"YWVz", "", false},
        .host = "example.com:8388",
        .fragment = "My Node"},
       "example.com",
       "8388"},
      {"ss://aes:pa%3Ass@[2001:db8::1]:8388/?plugin=a%3Bb#t+a",
       nullptr,
       {.scheme = "ss",
        .user = Userinfo{"aes", "pa:ss", true},
        .host = "[2001:db8::1]:8388",
        .path = "/",
        .raw_query = "plugin=a%3Bb",
        .fragment = "t+a"},
       "2001:db8::1",
       "8388"},
      {"socks://u:p@[fe80::1%25eth0]:1080",
       nullptr,
       {.scheme = "socks", .user = Userinfo{"u", "p", true}, .host = "[fe80::1%eth0]:1080"},
       "fe80::1%eth0",
       "1080"},
      {"HTTP://User:Pw@Host:80/p%20a?x=1#fr%2Bag",
       nullptr,
       {.scheme = "http",
        .user = Userinfo{"User", "Pw", true},
        .host = "Host:80",
        .path = "/p a",
        .raw_query = "x=1",
        .fragment = "fr+ag"},
       "Host",
       "80"},
      {"http://h:1?", nullptr, {.scheme = "http", .host = "h:1", .force_query = true}, "h", "1"},
      {"http://h:1?a?b", nullptr, {.scheme = "http", .host = "h:1", .raw_query = "a?b"}, "h", "1"},
      {"http://a@b@c:1",
       nullptr,
       {.scheme = "http", .user = Userinfo{"a@b", "", false}, .host = "c:1"},
       "c",
       "1"},
      {"http://:p@h:1",
       nullptr,
       {.scheme = "http", .user = Userinfo{"", "p", true}, .host = "h:1"},
       "h",
       "1"},
      {"http://user:99999/x@host:1",
       nullptr,
       {.scheme = "http", .host = "user:99999", .path = "/x@host:1"},
       "user",
       "99999"},
      {"http://[::1]", nullptr, {.scheme = "http", .host = "[::1]"}, "::1", ""},
      {"http://h:/", nullptr, {.scheme = "http", .host = "h:", .path = "/"}, "h", ""},
      {"http://[fe80::1%25eth%C3%A9\xff]:1",
       nullptr,  // Go refuses the escaped zone bytes
       {.scheme = "http", .host = "[fe80::1%eth\xC3\xA9\xff]:1"},
       "fe80::1%eth\xC3\xA9\xff",
       "1"},
      {"http://[fe80::1%25a%2F]:1", "invalid URL escape"},
      {"http://h%C3%A9:1", nullptr, {.scheme = "http", .host = "h\xC3\xA9:1"}, "h\xC3\xA9", "1"},
      {"http:x", nullptr, {.scheme = "http", .opaque = "x"}, "", ""},
      {"x/y:z", nullptr, {.path = "x/y:z"}, "", ""},
      {"http://h:1#a\tb", nullptr, {.scheme = "http", .host = "h:1", .fragment = "a\tb"}, "h", "1"},
      {"://x", "missing protocol scheme"},
      {"s_s://x", "first path segment in URL cannot contain colon"},
      {"http://h:1/\t", "net/url: invalid control character in URL"},
      {"http://a b@h:1", "net/url: invalid userinfo"},
      {"http://[::1", "missing ']' in host"},
      {"http://[::1]x:1", "invalid port after host"},
      {"vless://u@host:0x1", "invalid port after host"},
      {"http://a%zzb@h:1", "invalid URL escape"},
      {"http://h%41:1", "invalid URL escape"},
      {"http://h:1#a%zz", "invalid URL escape"},
      {"http://h<x:1", nullptr, {.scheme = "http", .host = "h<x:1"}, "h<x", "1"},
      {"http://h{x:1", "主机名中有无效字符"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = Parse(c.raw);
    if (c.error != nullptr) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(c.error, u.error().ToString());
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().ToString();
    EXPECT_EQ(c.want.scheme, u->scheme);
    EXPECT_EQ(c.want.opaque, u->opaque);
    EXPECT_EQ(c.want.user, u->user);
    EXPECT_EQ(c.want.host, u->host);
    EXPECT_EQ(c.want.path, u->path);
    EXPECT_EQ(c.want.raw_query, u->raw_query);
    EXPECT_EQ(c.want.force_query, u->force_query);
    EXPECT_EQ(c.want.fragment, u->fragment);
    EXPECT_EQ(c.hostname, u->Hostname());
    EXPECT_EQ(c.port, u->Port());
  }
}

TEST(URLEscapeTest, EachPartKeepsItsOwnBytes) {
  const std::string s = "a Z9-._~!$&'()*+,/:;=?@[]<>\"%#{}|\\^`\xC3\xA9";
  struct Case {
    Encoding mode;
    const char* want;
  } cases[] = {
      {Encoding::kQueryComponent,
       "a+Z9-._~%21%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D%3C%3E%22%25%23%7B%7D%7C%5C%5E%"
       "60%C3%A9"},
      {Encoding::kPathSegment,
       "a%20Z9-._~%21$&%27%28%29%2A+%2C%2F:%3B=%3F@%5B%5D%3C%3E%22%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
      {Encoding::kUserPassword,
       "a%20Z9-._~%21$&%27%28%29%2A+,%2F%3A;=%3F%40%5B%5D%3C%3E%22%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
      {Encoding::kFragment,
       "a%20Z9-._~!$&%27()*+,/:;=?@%5B%5D%3C%3E%22%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
      {Encoding::kHost, "a%20Z9-._~!$&'()*+,%2F:;=%3F%40[]<>\"%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(c.want, Escape(s, c.mode));
    if (c.mode != Encoding::kHost) {
      auto back = Unescape(c.want, c.mode);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(s, *back);
    }
  }
  EXPECT_EQ(" x+", QueryUnescape("+x%2B").value());
  EXPECT_EQ("+x+", PathUnescape("+x%2B").value());
  EXPECT_FALSE(QueryUnescape("%4").ok());
}

TEST(URLQueryTest, ParsesAndEncodesLikeGo) {
  Values v = ParseQuery("b=2&a=1&a=%zz&&c&b=x+y;z&a=3&=e&d=%26%3D");
  Values want = {{"", {"e"}}, {"a", {"1", "3"}}, {"b", {"2"}}, {"c", {""}}, {"d", {"&="}}};
  EXPECT_EQ(want, v);
  EXPECT_EQ("1", Get(v, "a"));
  EXPECT_EQ("", Get(v, "missing"));
  EXPECT_EQ("=e&a=1&a=3&b=2&c=&d=%26%3D", EncodeQuery(v));
  EXPECT_EQ("", EncodeQuery({}));
  EXPECT_EQ("k+1=v+%2B", EncodeQuery({{"k 1", {"v +"}}}));
}

TEST(URLQueryTest, StrictParseFailsOnTheFirstUnreadablePair) {
  struct Case {
    const char* query;
    const char* error;  // "" for success
  } cases[] = {
      {"", ""},
      {"a=1&&b", ""},
      {"a=1&b=%zz&c=;", "invalid URL escape"},
      {"a=1;b=2&c=%zz", "invalid semicolon separator in query"},
      {"%4=1", "invalid URL escape"},
      {"a=%2", "invalid URL escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = ParseQueryStrict(c.query);
    if (*c.error == '\0') {
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(ParseQuery(c.query), *v);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(c.error, v.error().ToString());
      EXPECT_TRUE(v.error().Is(kCodeInvalid));
    }
  }
}

// Go's own texts, on request, for inputs that hold no secret; the private
// texts above repeat no part of the input.
TEST(URLParseTest, GoTextsQuoteTheInput) {
  const struct {
    const char* raw;
    const char* go;
  } cases[] = {
      {"http://127.0.0.1:abc", "parse \"http://127.0.0.1:abc\": invalid port \":abc\" after host"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://[::1]x:1", "parse \"http://[::1]x:1\": invalid port \"x:1\" after host"},
      {"http://a%zzb@h:1", "parse \"http://a%zzb@h:1\": invalid URL escape \"%zz\""},
      {"http://h%41:1", "parse \"http://h%41:1\": invalid URL escape \"%41\""},
      {"http://h{x:1", "parse \"http://h{x:1\": 主机名中有无效字符 \"{\""},
      {"http://h:1/\t", "parse \"http://h:1/\\t\": net/url: invalid control character in URL"},
      {"http://a b@h:1", "parse \"http://a b@h:1\": net/url: invalid userinfo"},
      {"s_s://x", "parse \"s_s://x\": first path segment in URL cannot contain colon"},
      // The fragment is cut off the quoted text, except when it is the fault.
      {"http://h/%zz#x", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h:1#a%zz", "parse \"http://h:1#a%zz\": invalid URL escape \"%zz\""},
      {"http://h/a%2", "parse \"http://h/a%2\": invalid URL escape \"%2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto go = Parse(c.raw, ErrorText::kGo);
    ASSERT_FALSE(go.ok());
    EXPECT_EQ(c.go, go.error().ToString());
    EXPECT_TRUE(go.error().Is(kCodeInvalid));
    auto quiet = Parse(c.raw);
    ASSERT_FALSE(quiet.ok());
    EXPECT_TRUE(quiet.error().Is(kCodeInvalid));
    EXPECT_EQ(nullptr, std::strstr(c.raw, quiet.error().ToString().c_str()));
    EXPECT_EQ(std::string::npos, quiet.error().ToString().find('"'));
  }
  auto bad = Unescape("a%4", Encoding::kPath);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("invalid URL escape", bad.error().ToString());
}

// Expected texts are those of Go's URL.String, RawPath and RequestURI (with
// the query made safe for a request line).
TEST(URLStringTest, WritesLikeGo) {
  const struct {
    const char* raw;
    const char* string;
    const char* raw_path;
    const char* request_target;
  } cases[] = {
      {"http://u%40:p%3A@h.test:1/a%2Fb/c%20d?q=a b#fr ag",
       "http://u%40:p%3A@h.test:1/a%2Fb/c%20d?q=a b#fr%20ag", "/a%2Fb/c%20d",
       "/a%2Fb/c%20d?q=a%20b"},
      {"HTTP://H/a b", "http://H/a%20b", "/a b", "/a%20b"},
      {"x/y:z", "x/y:z", "", "x/y:z"},
      {"http://h", "http://h", "", "/"},
      {"http:opaque?q", "http:opaque?q", "", "opaque?q"},
      {"http://h?", "http://h?", "", "/?"},
      {"/a%2fb", "/a%2fb", "/a%2fb", "/a%2fb"},
      {"*", "*", "", "*"},
      {"http:/p#a%2Fb", "http:/p#a%2Fb", "", "/p"},
      {"http://[fe80::1%25eth0]:1/", "http://[fe80::1%25eth0]:1/", "", "/"},
      {"http://h/a[b]", "http://h/a[b]", "/a[b]", "/a[b]"},
      {"http://h/p?a=%22x%22&b=\xC3\xA9<>", "http://h/p?a=%22x%22&b=\xC3\xA9<>", "",
       "/p?a=%22x%22&b=%C3%A9%3C%3E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = Parse(c.raw);
    ASSERT_TRUE(u.ok()) << u.error().ToString();
    EXPECT_EQ(c.string, u->String());
    EXPECT_EQ(c.raw_path, u->raw_path);
    EXPECT_EQ(c.request_target, RequestTarget(*u));
    // What String writes reads back as the same URL.
    auto again = Parse(u->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(u->path, again->path);
    EXPECT_EQ(u->host, again->host);
    EXPECT_EQ(u->user, again->user);
    EXPECT_EQ(u->fragment, again->fragment);
    EXPECT_EQ(u->String(), again->String());
  }
  EXPECT_EQ("./a:b/c", URL{.path = "a:b/c"}.String());
}

URL U(const std::string& s) {
  auto u = Parse(s);
  EXPECT_TRUE(u.ok()) << s;
  return u.ok() ? *u : URL{};
}

TEST(URLResolveReferenceTest, ResolvesLikeGo) {
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://other.test/x", "http://other.test/x"},
      {"//other.test:8080/y?z", "https://other.test:8080/y?z"},
      {"/abs?q=1", "https://h.test:8443/abs?q=1"},
      {"rel", "https://h.test:8443/a/rel"},
      {"../up", "https://h.test:8443/up"},
      {"?only", "https://h.test:8443/a/b?only"},
      {"", "https://h.test:8443/a/b?t=1"},
      {"sp ace", "https://h.test:8443/a/sp%20ace"},
      {"#f", "https://h.test:8443/a/b?t=1#f"},
      {"../../../x/./y/..", "https://h.test:8443/x/"},
      {"./", "https://h.test:8443/a/"},
      {"..", "https://h.test:8443/"},
      {"a/b/../../c/.", "https://h.test:8443/a/c/"},
      {"http://u:p@x.test/%2F/../a", "http://u:p@x.test/a"},
      {"mailto:x@y", "mailto:x@y"},
      {"//[::1]:1", "https://[::1]:1"},
      {"/a%2Fb/../c", "https://h.test:8443/c"},
      {"g;x?y#s", "https://h.test:8443/a/g;x?y#s"},
  };
  URL from = U("https://h.test:8443/a/b?t=1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = ResolveReference(from, c.ref);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(c.want, r->String());
  }
  EXPECT_FALSE(ResolveReference(from, "http://h/\n").ok());
}

TEST(URLParseTest, RefusesMalformed) {
  for (const char* s :
       {"http://h/\n", "http://h:port/", "http://a b/", "http://[::1/", ":nope", "http://%zz/"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(Parse(s).ok());
  }
}

TEST(URLOriginTest, UsesDefaultPorts) {
  EXPECT_TRUE(SameOrigin(U("https://Sub.Example.test/a"), U("HTTPS://sub.example.test:443/b")));
  EXPECT_TRUE(SameOrigin(U("http://h.test/a"), U("http://h.test:80/")));
  EXPECT_FALSE(SameOrigin(U("http://h.test/a"), U("https://h.test/a")));
  EXPECT_FALSE(SameOrigin(U("http://h.test/a"), U("http://h.test:8080/a")));
  EXPECT_FALSE(SameOrigin(U("http://h.test/a"), U("http://g.test/a")));

  const struct {
    const char* raw;
    const char* port;
    const char* host_port;
    const char* absolute;
  } cases[] = {
      {"http://h.test/p?q", "80", "h.test:80", "http://h.test/p?q"},
      {"https://u:p@[::1]/#f", "443", "[::1]:443", "https://[::1]/"},
      {"socks5h://p.test", "1080", "p.test:1080", "socks5h://p.test/"},
      {"http://h.test:8080", "8080", "h.test:8080", "http://h.test:8080/"},
      {"ftp://h.test", "", "h.test:", "ftp://h.test/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    URL u = U(c.raw);
    EXPECT_EQ(c.port, EffectivePort(u));
    EXPECT_EQ(c.host_port, HostPort(u));
    EXPECT_EQ(c.absolute, AbsoluteRequestTarget(u));
  }
}

}  // namespace
}  // namespace base::url
