/*
 * Checks parsing, escaping and query handling against tables of fixed texts and expected results.
 * The Parse table gives each raw URL either an error text or the full set of parts, and also
 * checks the host name and port derived from the parsed host. The escaping test sends one sample
 * string through several modes and, where the mode allows it, back again. The query test parses
 * one crowded query and encodes the resulting map again.
 */
#include "internal/sharelink/url.h"

#include <gtest/gtest.h>

namespace sharelink::url {
namespace {

// Rows that expect an error leave `want`, `hostname` and `port` unset, and the loop moves on
// before reading them. A row that parses must give both strings, since a null pointer cannot be
// compared with a std::string.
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
      {"ss://YWVz@example.com:8388#My%20Node", nullptr,
       {.scheme = "ss", .user = Userinfo{"YWVz", "", false}, .host = "example.com:8388", .fragment = "My Node"},
       "example.com", "8388"},
      {"ss://aes:pa%3Ass@[2001:db8::1]:8388/?plugin=a%3Bb#t+a", nullptr,
       {.scheme = "ss", .user = Userinfo{"aes", "pa:ss", true}, .host = "[2001:db8::1]:8388", .path = "/",
        .raw_query = "plugin=a%3Bb", .fragment = "t+a"},
       "2001:db8::1", "8388"},
      {"socks://u:p@[fe80::1%25eth0]:1080", nullptr,
       {.scheme = "socks", .user = Userinfo{"u", "p", true}, .host = "[fe80::1%eth0]:1080"}, "fe80::1%eth0", "1080"},
      {"HTTP://User:Pw@Host:80/p%20a?x=1#fr%2Bag", nullptr,
       {.scheme = "http", .user = Userinfo{"User", "Pw", true}, .host = "Host:80", .path = "/p a", .raw_query = "x=1",
        .fragment = "fr+ag"},
       "Host", "80"},
      {"http://h:1?", nullptr, {.scheme = "http", .host = "h:1", .force_query = true}, "h", "1"},
      {"http://h:1?a?b", nullptr, {.scheme = "http", .host = "h:1", .raw_query = "a?b"}, "h", "1"},
      {"http://a@b@c:1", nullptr, {.scheme = "http", .user = Userinfo{"a@b", "", false}, .host = "c:1"}, "c", "1"},
      {"http://:p@h:1", nullptr, {.scheme = "http", .user = Userinfo{"", "p", true}, .host = "h:1"}, "h", "1"},
      {"http://user:99999/x@host:1", nullptr, {.scheme = "http", .host = "user:99999", .path = "/x@host:1"}, "user",
       "99999"},
      {"http://[::1]", nullptr, {.scheme = "http", .host = "[::1]"}, "::1", ""},
      {"http://h:/", nullptr, {.scheme = "http", .host = "h:", .path = "/"}, "h", ""},
      {"http://[fe80::1%25eth%C3%A9\xff]:1", nullptr,  // Go refuses the escaped zone bytes
       {.scheme = "http", .host = "[fe80::1%eth\xC3\xA9\xff]:1"}, "fe80::1%eth\xC3\xA9\xff", "1"},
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
      {"http://h{x:1", "invalid character in host name"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = Parse(c.raw);
    if (c.error != nullptr) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(c.error, u.error().ToString());
      continue;
    }
    // ASSERT leaves the whole test here, because reading the parts of a failed result below would
    // be invalid.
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
  // Holds a space, letters, a digit, all ASCII punctuation and the two UTF-8 bytes of one accented
  // letter, which are escaped separately as %C3%A9.
  const std::string s = "a Z9-._~!$&'()*+,/:;=?@[]<>\"%#{}|\\^`\xC3\xA9";
  struct Case {
    Encoding mode;
    const char* want;
  } cases[] = {
      {Encoding::kQueryComponent,
       "a+Z9-._~%21%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D%3C%3E%22%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
      {Encoding::kPathSegment,
       "a%20Z9-._~%21$&%27%28%29%2A+%2C%2F:%3B=%3F@%5B%5D%3C%3E%22%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
      {Encoding::kUserPassword,
       "a%20Z9-._~%21$&%27%28%29%2A+,%2F%3A;=%3F%40%5B%5D%3C%3E%22%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
      {Encoding::kFragment, "a%20Z9-._~!$&%27()*+,/:;=?@%5B%5D%3C%3E%22%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
      {Encoding::kHost, "a%20Z9-._~!$&'()*+,%2F:;=%3F%40[]<>\"%25%23%7B%7D%7C%5C%5E%60%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(c.want, Escape(s, c.mode));
    // The host mode is left out of the round trip: its escaped text holds %20, and the Parse table
    // expects an escaped ASCII byte such as h%41 to be refused in a host.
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
  // Pairs are split before unescaping, so %26%3D survives as the value "&=". "a=%zz" and the pair
  // with ";" are dropped while their neighbours stay, leaving 1 and 3 for "a".
  Values v = ParseQuery("b=2&a=1&a=%zz&&c&b=x+y;z&a=3&=e&d=%26%3D");
  Values want = {{"", {"e"}}, {"a", {"1", "3"}}, {"b", {"2"}}, {"c", {""}}, {"d", {"&="}}};
  EXPECT_EQ(want, v);
  EXPECT_EQ("1", Get(v, "a"));
  EXPECT_EQ("", Get(v, "missing"));
  // Encoding does not restore the input text: keys come out sorted with the empty key first, and a
  // bare "c" gains its "=".
  EXPECT_EQ("=e&a=1&a=3&b=2&c=&d=%26%3D", EncodeQuery(v));
  EXPECT_EQ("", EncodeQuery({}));
  EXPECT_EQ("k+1=v+%2B", EncodeQuery({{"k 1", {"v +"}}}));
}

}  // namespace
}  // namespace sharelink::url
