/*
 * Runs Subscription end to end against servers on the loopback interface and checks both what it
 * returns and what the servers saw. FetchTest cuts downloads off from the machine's settings:
 * names go to a FakeResolver, the environment is empty and the trust store holds nothing until a
 * test fills it. Tests compare error texts in full and read the requests that TestServer and
 * TestProxy recorded. CancelTest adds a second thread that cancels a running download. Several
 * tests change hooks_ or count requests across downloads, so the order of their steps matters.
 */
#include "internal/fetch/fetch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/base/file.h"
#include "internal/fetch/errors.h"
#include "internal/fetch/redirect.h"
#include "internal/fetch/testserver.h"
#include "testing/testutil/testutil.h"

namespace fetch {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// Resolves the names it knows to 127.0.0.1 and remembers every name asked.
class FakeResolver : public Resolver {
 public:
  explicit FakeResolver(std::vector<std::string> names) : names_(std::move(names)) {}
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx,
                                                const std::string& host) const override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the name is judged, so asked() also shows lookups that failed;
    // ProxiedTargetIsNeverResolvedLocally relies on this.
    asked_.push_back(host);
    if (std::find(names_.begin(), names_.end(), host) == names_.end()) {
      return base::Error::New(std::string(kCodeLookup), "fake: no such host");
    }
    return std::vector<std::string>{"127.0.0.1"};
  }
  std::string Name() const override { return "fake"; }
  std::vector<std::string> asked() const {
    // Returns a copy made under the lock, so the caller's list does not change while a lookup
    // runs.
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::vector<std::string> names_;
  // Lookup is const in the interface, so the lock and the record it changes have to be mutable.
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

// A resolver that never answers: it waits for its context.
class HangingResolver : public Resolver {
 public:
  // The sleep ends early when ctx does, and ctx's error becomes the result. One hour stands for
  // "never" here: the test that uses this resolver cancels after 300 ms.
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx,
                                                const std::string&) const override {
    (void)ctx.SleepFor(std::chrono::hours(1));
    return ctx.Err();
  }
  std::string Name() const override { return "hanging"; }
};

// Copies the value out of the view, so it may outlive the request. A missing header gives nullopt,
// which a test can tell from an empty value.
std::optional<std::string> Header(const SeenRequest& r, std::string_view name) {
  auto v = HeaderValue(r.headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 15 is zlib's largest window; adding 16 makes it write a gzip header and trailer instead of the
  // zlib ones.
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that one deflate call with Z_FINISH completes the stream;
  // total_out then gives the real length.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class FetchTest : public ::testing::Test {
 protected:
  FetchTest()
      : resolver_(std::make_shared<FakeResolver>(
            std::vector<std::string>{"sub.example.test", "other.example.test"})) {
    hooks_.dial.resolvers = {resolver_};
    // No variable is ever set, so a proxy configured on the developer's machine cannot divert a
    // download.
    hooks_.getenv = [](const std::string&) { return std::optional<std::string>(); };
    // An empty store: https fails verification until a test adds a directory or sets
    // allow_insecure.
    hooks_.trust = TrustStore{.openssl_defaults = false, .files = {}, .dirs = {}};
  }

  // Overwrites `req.url`, so callers leave it out of the Request. The background context is never
  // cancelled, which leaves the call's own time-out as the only limit.
  Outcome Get(const std::string& url, Request req = {}) {
    req.url = url;
    return Subscription(base::Context::Background(), req, hooks_);
  }

  std::shared_ptr<FakeResolver> resolver_;
  Hooks hooks_;
};

TEST_F(FetchTest, SendsManagedAndCustomHeadersAndReads304) {
  TestServer server([](const SeenRequest&) {
    return Reply{.status = 304,
                 .headers = {{"ETag", "\"v2\""},
                             {"Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT"},
                             {"subscription-userinfo", "upload=1; download=2; total=10; expire=0"},
                             {"Profile-Title", "base64:5oiR55qE6K6i6ZiF"}},
                 .content_length = false};
  });
  Request req{.hwid = "hw-1",
              .custom_headers = {{"x-token", "t0k"}, {"accept", "text/plain"}, {"x-API-key", "k"}},
              .etag = "\"v1\"",
              .last_modified = "Wed, 31 Dec 2025 00:00:00 GMT"};
  Outcome out = Get(server.Url("/sub?token=abc"), req);
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_TRUE(out.result.meta.not_modified);
  EXPECT_EQ(304, out.result.meta.status_code);
  EXPECT_EQ("", out.result.content);
  EXPECT_EQ("\"v2\"", out.result.meta.etag);
  // The server sent the title in base64 behind a "base64:" prefix; the metadata must hold the
  // decoded text.
  EXPECT_EQ("我的订阅", out.result.meta.profile_title);
  // Upload, download, total and expire, in the order of the subscription-userinfo header above.
  EXPECT_EQ((Usage{1, 2, 10, 0}), out.result.meta.usage);

  ASSERT_EQ(1u, server.requests().size());
  SeenRequest r = server.requests()[0];
  EXPECT_EQ("GET", r.method);
  EXPECT_EQ("/sub?token=abc", r.target);
  EXPECT_EQ("sing-box", Header(r, "User-Agent"));
  EXPECT_EQ("text/plain", Header(r, "Accept"));  // a custom Accept replaces */*
  EXPECT_EQ("hw-1", Header(r, "X-Hwid"));
  EXPECT_EQ("t0k", Header(r, "X-Token"));
  EXPECT_EQ("k", Header(r, "X-Api-Key"));
  EXPECT_EQ("\"v1\"", Header(r, "If-None-Match"));
  EXPECT_EQ("Wed, 31 Dec 2025 00:00:00 GMT", Header(r, "If-Modified-Since"));
  // Added by the client itself, as the custom headers name neither Accept-Encoding nor Range.
  EXPECT_EQ("gzip", Header(r, "Accept-Encoding"));
  // Names go out in canonical form.
  bool canonical = false;
  // Compares the stored spelling byte for byte, so "x-API-key" sent unchanged would fail here.
  for (const auto& h : r.headers) canonical |= h.name == "X-Api-Key";
  EXPECT_TRUE(canonical);

  // A blank hardware id must leave the header out, not send it empty, and nothing of the first
  // request, such as its entity tag, may carry over.
  Outcome plain = Get(server.Url("/"), Request{.user_agent = "clash", .hwid = "  "});
  ASSERT_TRUE(plain.error.ok());
  SeenRequest second = server.requests()[1];
  EXPECT_EQ("clash", Header(second, "User-Agent"));
  EXPECT_EQ("*/*", Header(second, "Accept"));
  EXPECT_EQ(std::nullopt, Header(second, "X-Hwid"));
  EXPECT_EQ(std::nullopt, Header(second, "If-None-Match"));
}

TEST_F(FetchTest, RefusesBeforeSendingAnything) {
  // Exists only to stay unused: the last check of the test is that it saw no request.
  TestServer server([](const SeenRequest&) { return Reply{.body = "x"}; });
  const std::string url = server.Url("/sub?token=SECRET");
  // "SECRET" stands in URLs and in refused values, so the loop can check that no error text
  // repeats them. In the row with a NUL the length 7 is given explicitly, as the string would
  // otherwise end after "SEC".
  struct Case {
    const char* name;
    // Two rows depend on order. "If-None-Match" is reported before "user-agent" because 'I' (0x49)
    // sorts before 'u' (0x75). "host" is reported although "A-Bad" sorts before it, because
    // BuildHeaders looks for managed names before it validates anything.
    Request req;
    // Searched for in the whole chain: the two scheme rows expect fetch.request_failed, which
    // wraps a fetch.invalid_url.
    std::string_view code;
    std::string text;
  } cases[] = {
      {"blank url", {.url = " \t"}, kCodeURLRequired, "subscription URL is required"},
      {"control character", {.url = url + "\n"}, kCodeInvalidURL, "invalid subscription URL"},
      {"bad proxy",
       {.url = url, .proxy_url = "http://p:xx"},
       kCodeInvalidProxy,
       "invalid proxy URL: invalid port after host"},
      {"host",
       {.url = url, .custom_headers = {{" Host ", "evil"}}},
       kCodeHeaderRefused,
       "custom header \" Host \" is managed by Travolen"},
      {"hwid any case",
       {.url = url, .custom_headers = {{"X-Hwid", "v"}}},
       kCodeHeaderRefused,
       "custom header \"X-Hwid\" is managed by Travolen"},
      {"first refused name in byte order",
       {.url = url, .custom_headers = {{"user-agent", "v"}, {"If-None-Match", "v"}}},
       kCodeHeaderRefused,
       "custom header \"If-None-Match\" is managed by Travolen"},
      {"content-length",
       {.url = url, .custom_headers = {{"content-length", "1"}}},
       kCodeHeaderRefused,
       "custom header \"content-length\" is managed by Travolen"},
      {"name not a token",
       {.url = url, .custom_headers = {{"X Bad", "v"}}},
       kCodeHeaderRefused,
       "custom header \"X Bad\" is not a valid header name"},
      {"CRLF in value",
       {.url = url, .custom_headers = {{"X-A", "SECRET\r\nX-Injected: 1"}}},
       kCodeHeaderRefused,
       "custom header \"X-A\" has an invalid value"},
      {"NUL in value",
       {.url = url, .custom_headers = {{"X-A", std::string("SEC\0RET", 7)}}},
       kCodeHeaderRefused,
       "custom header \"X-A\" has an invalid value"},
      {"other control in value",
       {.url = url, .custom_headers = {{"X-A", "SECRET\x1b"}}},
       kCodeHeaderRefused,
       "custom header \"X-A\" has an invalid value"},
      {"CR in hwid",
       {.url = url, .hwid = "SECRET\r"},
       kCodeHeaderRefused,
       "hardware id is not a valid header value"},
      {"CRLF in user agent",
       {.url = url, .user_agent = "SECRET\r\nX-Injected: 1"},
       kCodeHeaderRefused,
       "user agent is not a valid header value"},
      {"managed name reported before any bad value",
       {.url = url,
        .user_agent = "SECRET\n",
        .hwid = "SECRET\r",
        .custom_headers = {{"A-Bad", "SECRET\r\n"}, {"B Bad", "v"}, {"host", "h"}}},
       kCodeHeaderRefused,
       "custom header \"host\" is managed by Travolen"},
      {"ftp",
       {.url = "ftp://127.0.0.1/SECRET"},
       kCodeRequestFailed,
       "subscription request failed: unsupported protocol scheme \"ftp\""},
      {"no scheme is not guessed",
       {.url = "127.0.0.1/SECRET"},
       kCodeRequestFailed,
       "subscription request failed: unsupported protocol scheme \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, since Get would overwrite the URL that some rows are about.
    Outcome out = Subscription(base::Context::Background(), c.req, hooks_);
    ASSERT_FALSE(out.error.ok());
    EXPECT_EQ(c.text, out.error.ToString());
    EXPECT_TRUE(out.error.Is(c.code));
    // No response arrived, so the metadata must still be in its default state.
    EXPECT_EQ(ResponseMeta{}, out.result.meta);
    EXPECT_EQ(std::string::npos, out.error.ToString().find("SECRET"));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchTest, ErrorStatusKeepsMetadata) {
  TestServer server([](const SeenRequest&) {
    return Reply{.status = 404, .headers = {{"Profile-Title", "gone"}}, .body = "not here"};
  });
  Outcome out = Get(server.Url("/s"));
  EXPECT_EQ("subscription request failed: HTTP 404", out.error.ToString());
  EXPECT_TRUE(out.error.Is(kCodeHTTPStatus));
  EXPECT_EQ(404, out.result.meta.status_code);
  EXPECT_EQ("gone", out.result.meta.profile_title);
  // The server did send a body with the 404; it must not turn up as content.
  EXPECT_EQ("", out.result.content);
}

TEST_F(FetchTest, SizeLimitCountsDecodedBytes) {
  // The limit is inclusive: this size passes and one byte more fails.
  const std::string exact(kMaxContentBytes, 'a');
  const std::string over(kMaxContentBytes + 1, 'a');
  // A run of one letter shrinks to a small fraction of the limit, so counting the bytes on the
  // wire would wrongly let it pass.
  const std::string gz_over = Gzip(over);
  const std::string gz_small = Gzip("hello, gzip");
  // Captures the bodies by reference; they are declared before the server and therefore outlive
  // it.
  TestServer server([&](const SeenRequest& r) {
    Reply reply{.headers = {{"Profile-Title", "t"}}};
    if (r.target == "/exact") reply.body = exact;
    if (r.target == "/over") reply.body = over;
    // Without a Content-Length the client can learn the size only by reading.
    if (r.target == "/over-unsized") reply.body = over, reply.content_length = false;
    // The connection breaks after the limit: the failure is never read.
    if (r.target == "/over-then-cut") {
      reply.body = over + std::string(1 << 20, 'a');
      // 100 bytes past the limit, while ReadBody stops after kMaxContentBytes + 1. The client must
      // report the size, not the broken connection.
      reply.stall_after = kMaxContentBytes + 100;
      reply.close_instead = true;
    }
    if (r.target == "/gz-empty") reply.headers.push_back({"Content-Encoding", "gzip"});
    if (r.target == "/gz-over" || r.target == "/gz-small") {
      reply.body = r.target == "/gz-over" ? gz_over : gz_small;
      reply.headers.push_back({"Content-Encoding", "gzip"});
    }
    return reply;
  });
  Outcome ok = Get(server.Url("/exact"));
  ASSERT_TRUE(ok.error.ok()) << ok.error.ToString();
  EXPECT_EQ(kMaxContentBytes, ok.result.content.size());

  // Four ways over the limit, with a declared length, without one, cut off later and compressed,
  // must end in the same error.
  for (const char* path : {"/over", "/over-unsized", "/over-then-cut", "/gz-over"}) {
    SCOPED_TRACE(path);
    Outcome out = Get(server.Url(path));
    EXPECT_EQ("subscription content exceeds 20971520 bytes", out.error.ToString());
    EXPECT_TRUE(out.error.Is(kCodeTooLarge));
    EXPECT_EQ("", out.result.content);
    // The headers were parsed before the body was read, so they survive its refusal.
    EXPECT_EQ("t", out.result.meta.profile_title);
  }

  Outcome gz = Get(server.Url("/gz-small"));
  ASSERT_TRUE(gz.error.ok()) << gz.error.ToString();
  EXPECT_EQ("hello, gzip", gz.result.content);
  // A caller who picks the encoding gets the bytes as sent.
  Outcome raw =
      Get(server.Url("/gz-small"), Request{.custom_headers = {{"Accept-Encoding", "gzip"}}});
  ASSERT_TRUE(raw.error.ok());
  EXPECT_EQ(gz_small, raw.result.content);
  // So does one who asks for a byte range, and the client then asks for no
  // encoding itself.
  Outcome range = Get(server.Url("/gz-small"), Request{.custom_headers = {{"Range", "bytes=0-"}}});
  ASSERT_TRUE(range.error.ok());
  EXPECT_EQ(gz_small, range.result.content);
  // back() is the Range download, the latest request the server has seen.
  EXPECT_EQ(std::nullopt, Header(server.requests().back(), "Accept-Encoding"));
  // An empty body holds no gzip member and is an empty download.
  Outcome empty = Get(server.Url("/gz-empty"));
  ASSERT_TRUE(empty.error.ok()) << empty.error.ToString();
  EXPECT_EQ("", empty.result.content);
}

TEST_F(FetchTest, InformationalAnswersArePassedOver) {
  TestServer server([](const SeenRequest& r) {
    // Two different informational answers come before the 200; the checks below expect the body
    // and metadata of the 200.
    Reply reply{.headers = {{"Profile-Title", "t"}}, .body = "nodes", .informational = {103, 100}};
    // Six answers, one more than the five the client passes over.
    if (r.target == "/many") reply.informational = {103, 103, 103, 103, 103, 103};
    // 101 is informational by its number but ends the exchange, so it must surface as a final
    // status outside 2xx.
    if (r.target == "/switch") reply.status = 101, reply.body.clear(), reply.informational.clear();
    return reply;
  });
  Outcome ok = Get(server.Url("/s"));
  ASSERT_TRUE(ok.error.ok()) << ok.error.ToString();
  EXPECT_EQ("nodes", ok.result.content);
  EXPECT_EQ(200, ok.result.meta.status_code);
  EXPECT_EQ("t", ok.result.meta.profile_title);

  Outcome many = Get(server.Url("/many"));
  EXPECT_EQ("subscription request failed: net/http: too many 1xx informational responses",
            many.error.ToString());
  // The exchange failed before a final response, so there is nothing to fill the metadata from;
  // the 101 below does fill it.
  EXPECT_EQ(ResponseMeta{}, many.result.meta);
  Outcome switched = Get(server.Url("/switch"));
  EXPECT_EQ("subscription request failed: HTTP 101", switched.error.ToString());
  EXPECT_EQ(101, switched.result.meta.status_code);
}

TEST_F(FetchTest, ChunkedBodiesAreDecoded) {
  // Its chunk size is 186a0 in hex, so the size line has several digits and the data has to be
  // gathered over more than one read.
  const std::string big(100000, 'c');
  // One row cuts this after 7 bytes, inside gzip's ten-byte header, so the decoder has to put the
  // header together from two chunks.
  const std::string zipped = Gzip("zipped nodes");
  // Frames the data as one chunk: size in hex, CRLF, data, CRLF. "hello " becomes "6\r\nhello
  // \r\n". The closing "0\r\n\r\n" is left to the rows, so that one of them can omit it.
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  struct Case {
    std::string name;
    std::string framed;
    bool gzip;
    std::string want;  // the content, or the error's text
  } cases[] = {
      {"two chunks", chunk("hello ") + chunk("world") + "0\r\n\r\n", false, "hello world"},
      {"a chunk larger than one read", chunk(big) + "0\r\n\r\n", false, big},
      {"gzip in chunks", chunk(zipped.substr(0, 7)) + chunk(zipped.substr(7)) + "0\r\n\r\n", true,
       "zipped nodes"},
      {"cut before the last chunk", chunk("hello "), false, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) {
      // `framed` is already in its wire form, and a Content-Length must not stand beside
      // Transfer-Encoding.
      Reply r{
          .headers = {{"Transfer-Encoding", "chunked"}}, .body = c.framed, .content_length = false};
      if (c.gzip) r.headers.push_back({"Content-Encoding", "gzip"});
      return r;
    });
    Outcome out = Get(server.Url("/s"));
    EXPECT_EQ(c.want, out.error.ok() ? out.result.content : out.error.ToString());
  }
}

TEST_F(FetchTest, BodyReadFailureIsReturnedWithMetadata) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/bad-gzip") {
      return Reply{.headers = {{"Content-Encoding", "gzip"}, {"ETag", "e"}},
                   .body = "not gzip at all"};
    }
    // Breaks off after 10 of 1000 bytes, once the headers have arrived.
    return Reply{.headers = {{"ETag", "e"}},
                 .body = std::string(1000, 'x'),
                 .stall_after = 10,
                 .close_instead = true};
  });
  Outcome cut = Get(server.Url("/cut"));
  // No "subscription request failed" prefix: once the body is being read, errors are returned
  // unwrapped.
  EXPECT_EQ("unexpected EOF", cut.error.ToString());
  EXPECT_EQ("e", cut.result.meta.etag);
  EXPECT_EQ("", cut.result.content);
  Outcome bad = Get(server.Url("/bad-gzip"));
  EXPECT_EQ("gzip: invalid header", bad.error.ToString());
  // The status and headers were fine; only the decoding failed, so the metadata is kept.
  EXPECT_EQ(200, bad.result.meta.status_code);
}

// Adds nothing to the fixture; it gives the redirect tests a suite name of their own.
class RedirectTest : public FetchTest {};

TEST_F(RedirectTest, CrossOriginStripsHeadersForTheRestOfTheChain) {
  // The handler of `b` needs the port of `a`, which does not exist yet. It captures this variable
  // by reference, and the value is set before the first download.
  int a_port = 0;
  TestServer b([&](const SeenRequest&) {
    return Reply{.status = 307,
                 .headers = {{"Location", "http://127.0.0.1:" + std::to_string(a_port) + "/back"}}};
  });
  TestServer a([&](const SeenRequest& r) {
    if (r.target == "/start") return Reply{.status = 302, .headers = {{"Location", "/same"}}};
    if (r.target == "/same") return Reply{.status = 301, .headers = {{"Location", b.Url("/b")}}};
    return Reply{.headers = {{"Profile-Title", "final"}}, .body = "nodes"};
  });
  a_port = a.port();
  Request req{
      .hwid = "hw", .custom_headers = {{"X-Token", "tok"}}, .etag = "e", .last_modified = "lm"};
  Outcome out = Get(a.Url("/start"), req);
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_EQ("nodes", out.result.content);
  EXPECT_EQ("final", out.result.meta.profile_title);

  std::vector<SeenRequest> at_a = a.requests();
  // /start, /same and /back, in this order.
  ASSERT_EQ(3u, at_a.size());
  EXPECT_EQ("tok", Header(at_a[1], "X-Token"));  // same origin keeps everything
  EXPECT_EQ("hw", Header(at_a[1], "X-Hwid"));
  ASSERT_EQ(1u, b.requests().size());
  // The second request is back at the first origin and still lacks the token and the hardware id:
  // what a foreign hop removed is not restored. User agent, Accept and the conditional headers are
  // kept throughout.
  for (const SeenRequest& r : {b.requests()[0], at_a[2]}) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(std::nullopt, Header(r, "X-Token"));
    EXPECT_EQ(std::nullopt, Header(r, "X-Hwid"));
    EXPECT_EQ("sing-box", Header(r, "User-Agent"));
    EXPECT_EQ("*/*", Header(r, "Accept"));
    EXPECT_EQ("e", Header(r, "If-None-Match"));
    EXPECT_EQ("lm", Header(r, "If-Modified-Since"));
  }
}

TEST_F(RedirectTest, ChainHoldsAtMostTenRequests) {
  // /hop/N redirects to /hop/N+1 until N reaches the path's limit.
  TestServer server([](const SeenRequest& r) {
    // For "/10/0" the last slash is at 3, so n is 0 and the limit is 10; the reply then points to
    // "/10/1".
    size_t slash = r.target.rfind('/');
    int n = std::stoi(r.target.substr(slash + 1));
    int limit = std::stoi(r.target.substr(1, r.target.find('/', 1) - 1));
    if (n < limit) {
      return Reply{
          .status = 308,
          .headers = {{"Location", r.target.substr(0, slash + 1) + std::to_string(n + 1)}}};
    }
    return Reply{.body = "done"};
  });
  Outcome nine = Get(server.Url("/9/0"));
  ASSERT_TRUE(nine.error.ok()) << nine.error.ToString();
  // /9/0 to /9/9: nine redirects and the final answer.
  EXPECT_EQ(10u, server.requests().size());

  Outcome ten = Get(server.Url("/10/0"));
  EXPECT_EQ("subscription request failed: subscription redirect rejected: 重定向次数超过限制",
            ten.error.ToString());
  // The typed error must still be found beneath the "subscription request failed" wrapper.
  ASSERT_NE(nullptr, ten.error.As<RedirectError>());
  // Ten more, /10/0 to /10/9. The eleventh is refused before it is sent.
  EXPECT_EQ(20u, server.requests().size());
  EXPECT_EQ(ResponseMeta{}, ten.result.meta);
}

TEST_F(RedirectTest, RefusedTargetsAndUnfollowedRedirects) {
  testing::TestPKI pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  TestServer plain([](const SeenRequest&) { return Reply{.body = "plain"}; });
  // Served over TLS, because a downgrade needs a chain that starts with https.
  TestServer server(
      [&](const SeenRequest& r) {
        if (r.target == "/downgrade")
          return Reply{.status = 302, .headers = {{"Location", plain.Url("/")}}};
        if (r.target == "/ftp")
          return Reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}};
        return Reply{.status = 302, .headers = {{"ETag", "e"}}};  // no Location
      },
      &pki);
  // Turns off certificate checks only; the redirect rules below must hold all the same.
  Request insecure{.allow_insecure = true};
  Outcome down = Get(server.Url("/downgrade"), insecure);
  EXPECT_EQ("subscription request failed: subscription redirect rejected: 禁止 HTTPS 降级到 HTTP",
            down.error.ToString());
  EXPECT_TRUE(down.error.Is(kCodeRedirectRejected));
  Outcome ftp = Get(server.Url("/ftp"), insecure);
  EXPECT_EQ("subscription request failed: subscription redirect rejected: 重定向目标协议不受支持",
            ftp.error.ToString());
  // The plain server was the target of the downgrade; the refusal must come before any request to
  // it.
  EXPECT_TRUE(plain.requests().empty());

  // With no Location there is nothing to follow, so the 302 becomes an ordinary status error and
  // keeps its metadata.
  Outcome none = Get(server.Url("/none"), insecure);
  EXPECT_EQ("subscription request failed: HTTP 302", none.error.ToString());
  EXPECT_EQ("e", none.result.meta.etag);
}

TEST_F(FetchTest, HTTPSVerifiesAgainstAndroidStyleCertificateDirectory) {
  testing::TestPKI pki = testing::MakeTestPKI({"DNS:sub.example.test"});
  testutil::TempDir dir;
  // Android names its files by an old subject hash and puts text before the PEM block.
  testutil::WriteFile(dir.Join("5ed36f99.0"), "Certificate:\n    Data: ...\n" + pki.ca_pem);
  TestServer server([](const SeenRequest&) { return Reply{.body = "secure"}; }, &pki);
  const std::string port = std::to_string(server.port());

  // The trust store is still empty here, so no issuer can be found.
  Outcome untrusted = Get("https://sub.example.test:" + port + "/s");
  EXPECT_TRUE(untrusted.error.Is(kCodeTLS));
  EXPECT_EQ(
      "subscription request failed: tls: failed to verify certificate: unable to get local issuer "
      "certificate",
      untrusted.error.ToString());
  // Same server and same empty store: passing now shows that verification was the only obstacle
  // before.
  Outcome insecure =
      Get("https://sub.example.test:" + port + "/s", Request{.allow_insecure = true});
  ASSERT_TRUE(insecure.error.ok()) << insecure.error.ToString();

  // The missing directory comes first and must be skipped without stopping the search.
  hooks_.trust.dirs = {"/nonexistent", dir.path()};
  Outcome ok = Get("https://sub.example.test:" + port + "/s");
  ASSERT_TRUE(ok.error.ok()) << ok.error.ToString();
  EXPECT_EQ("secure", ok.result.content);
  // The name from the URL goes out as SNI although the connection is made to 127.0.0.1.
  EXPECT_EQ("sub.example.test", server.requests().back().sni);

  // The resolver leads this name to the same server, whose certificate covers only
  // sub.example.test.
  Outcome mismatch = Get("https://other.example.test:" + port + "/s");
  EXPECT_EQ("subscription request failed: tls: failed to verify certificate: hostname mismatch",
            mismatch.error.ToString());

  // A certificate that names its host only in the common name names none.
  testing::TestPKI legacy = testing::MakeTestPKI({}, "sub.example.test");
  // Overwrites the trusted certificate, so the new server's issuer is known and the name alone can
  // fail.
  testutil::WriteFile(dir.Join("5ed36f99.0"), legacy.ca_pem);
  TestServer legacy_server([](const SeenRequest&) { return Reply{.body = "legacy"}; }, &legacy);
  Outcome cn_only = Get("https://sub.example.test:" + std::to_string(legacy_server.port()) + "/s");
  EXPECT_EQ("subscription request failed: tls: failed to verify certificate: hostname mismatch",
            cn_only.error.ToString());
  // The handshake failed, so no HTTP request may have reached the server.
  EXPECT_TRUE(legacy_server.requests().empty());
}

// Building the trust store parses every certificate it names: each real file
// is read once per store however many names lead to it (OpenSSL's default
// file is a link to the machine bundle), a plain http download reads none,
// and the downloads under one trust cache share one store.
TEST_F(FetchTest, TrustStoreReadsEachFileOnceAndIsSharedUnderACache) {
  testing::TestPKI pki = testing::MakeTestPKI({"DNS:sub.example.test"});
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("ca.pem"), pki.ca_pem);
  // A second name for the same file; a store that went by names would read the certificate again
  // for it.
  std::filesystem::create_symlink(dir.Join("ca.pem"), dir.Join("bundle.crt"));
  // Reads are expected under the path with all links resolved, the temporary directory's own
  // included.
  const std::string real = std::filesystem::canonical(dir.Join("ca.pem")).string();
  // OpenSSL takes its default file from this variable, so the defaults lead to the link as well.
  testutil::ScopedEnv default_file("SSL_CERT_FILE", dir.Join("bundle.crt"));
  std::map<std::string, int> reads;
  // Counts the reads by path and still returns the real content, so that verification works.
  hooks_.read_certificates = [&](const std::string& path) {
    ++reads[path];
    return base::ReadFile(path);
  };
  hooks_.trust = TrustStore{.openssl_defaults = true,
                            .files = {dir.Join("ca.pem"), dir.Join("bundle.crt")},
                            .dirs = {dir.path()}};
  TestServer tls_server([](const SeenRequest&) { return Reply{.body = "secure"}; }, &pki);
  TestServer plain_server([](const SeenRequest&) { return Reply{.body = "plain"}; });
  const std::string secure = "https://sub.example.test:" + std::to_string(tls_server.port()) + "/s";
  // Works on a copy of hooks_, so a row's trust store lasts for one download. Content and error
  // text share one string, which lets a row state either as `want`.
  auto get = [&](const base::Context& ctx, const std::string& url, const TrustStore& trust) {
    Hooks hooks = hooks_;
    hooks.trust = trust;
    Outcome out = Subscription(ctx, Request{.url = url}, hooks);
    return out.error.ok() ? out.result.content : out.error.ToString();
  };
  const TrustStore none{.openssl_defaults = false, .files = {}, .dirs = {}};
  const base::Context shared = WithTrustCache(base::Context::Background());
  const base::Context background = base::Context::Background();

  // The rows run in order over one `reads` map, so `reads_after` is a running total: 1, 2, 2, then
  // 3 to the end. Moving or removing a row changes the totals after it.
  struct Step {
    std::string name;
    // A cache is tied to the context that carries it. WithTrustCache(shared) must keep the cache
    // already there, hence no new read in that row.
    base::Context ctx;
    std::string url;
    TrustStore trust;
    std::string want;
    int reads_after;
  } steps[] = {
      {"one store, three names", background, secure, hooks_.trust, "secure", 1},
      {"no cache: built again", background, secure, hooks_.trust, "secure", 2},
      {"plain http reads nothing", background, plain_server.Url("/s"), hooks_.trust, "plain", 2},
      {"first under the cache", shared, secure, hooks_.trust, "secure", 3},
      {"the cache's store again", WithTrustCache(shared), secure, hooks_.trust, "secure", 3},
      {"another store is not the cached one", shared, secure, none,
       "subscription request failed: tls: failed to verify certificate: unable to get local issuer "
       "certificate",
       3},
      {"the cached one still serves", shared, secure, hooks_.trust, "secure", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.want, get(s.ctx, s.url, s.trust));
    // Comparing the whole map also shows that no path but the real file was read.
    EXPECT_EQ((std::map<std::string, int>{{real, s.reads_after}}), reads);
  }
}

// Cancellation and the call's own time-out, at each stage that can block.
class CancelTest : public FetchTest {
 protected:
  struct Timed {
    Outcome out;
    // Time from the planned cancellation to the return, not the length of the whole download.
    Clock::duration took;
  };
  // Runs the download and cancels it after `after`.
  Timed CancelAfter(const std::string& url, std::chrono::milliseconds after, Request req = {}) {
    base::WithCancelResult c = base::WithCancel(base::Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(after);
      c.cancel();
    });
    req.url = url;
    auto start = Clock::now();
    Outcome out = Subscription(c.ctx, req, hooks_);
    auto took = Clock::now() - start;
    // The thread refers to `c` and `after` in this frame, so it has to end before the function
    // returns.
    canceller.join();
    return {std::move(out), took - after};
  }
};

TEST_F(CancelTest, HonouredDuringResolutionConnectAndBody) {
  TestServer stall([](const SeenRequest& r) {
    if (r.target == "/headers") return Reply{.stall_before_headers = true};
    // The headers and 100 of 4096 bytes arrive, then nothing more: the client is left waiting
    // inside the body.
    return Reply{.body = std::string(4096, 'x'), .stall_after = 100};
  });
  // A listener whose queue is full drops new connection attempts, so a
  // connect to it hangs.
  int full = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero, so the kernel picks one; getsockname below writes it back into `a`, for the
  // fillers and for full_url.
  ASSERT_EQ(0, ::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // Asks for the shortest queue. Nothing calls accept, so the connects below are enough to fill
  // it.
  ASSERT_EQ(0, ::listen(full, 0));
  socklen_t len = sizeof a;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  const std::string full_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  struct Case {
    const char* name;
    std::string url;
    // The address in that row does not matter: the name is never resolved, so nothing is dialled.
    bool hang_resolver;
  } cases[] = {
      {"resolution", "http://sub.example.test:1/", true},
      {"connect", full_url, false},
      {"response headers", stall.Url("/headers"), false},
      {"body", stall.Url("/body"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hang_resolver) hooks_.dial.resolvers = {std::make_shared<HangingResolver>()};
    // 300 ms gives the download time to reach the stage that hangs before it is cancelled.
    Timed t = CancelAfter(c.url, std::chrono::milliseconds(300));
    // Put back at once, so the next row does not inherit the hanging resolver.
    hooks_.dial.resolvers = {resolver_};
    EXPECT_TRUE(t.out.error.Is(base::kCodeCanceled)) << t.out.error.ToString();
    // The caller's cancellation must not pass for the call's own time-out; the next test checks
    // the reverse.
    EXPECT_FALSE(t.out.error.Is(kCodeTimeout));
    // Far below the 15 s allowed for a connect and the 60 s for a download, so returning in time
    // shows the cancellation was noticed.
    EXPECT_LT(t.took, std::chrono::seconds(2));
  }
  for (int f : fillers) ::close(f);
  ::close(full);
}

TEST_F(CancelTest, TimeOutIsTellableFromCancellation) {
  TestServer stall([](const SeenRequest& r) {
    if (r.target == "/headers") return Reply{.stall_before_headers = true};
    return Reply{.headers = {{"ETag", "e"}}, .body = std::string(4096, 'x'), .stall_after = 100};
  });
  Request req{.timeout = std::chrono::milliseconds(400)};
  req.url = stall.Url("/headers");
  Outcome headers = Subscription(base::Context::Background(), req, hooks_);
  EXPECT_EQ(
      "subscription request failed: download time-out of 400ms exceeded: context deadline exceeded",
      headers.error.ToString());
  // One error answers to two codes: the call's own fetch.timeout and the deadline error it wraps.
  // It must not look like a cancellation.
  EXPECT_TRUE(headers.error.Is(kCodeTimeout));
  EXPECT_TRUE(headers.error.Is(base::kCodeDeadlineExceeded));
  EXPECT_FALSE(headers.error.Is(base::kCodeCanceled));

  // A body cut short by the time-out is a read failure, returned as it is.
  req.url = stall.Url("/body");
  Outcome body = Subscription(base::Context::Background(), req, hooks_);
  EXPECT_EQ("download time-out of 400ms exceeded: context deadline exceeded",
            body.error.ToString());
  // The headers came in before the time ran out, so their metadata is returned with the error.
  EXPECT_EQ("e", body.result.meta.etag);
}

TEST_F(FetchTest, ProxiedTargetIsNeverResolvedLocally) {
  testing::TestPKI pki = testing::MakeTestPKI({"DNS:sub.example.test"});
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("ca.0"), pki.ca_pem);
  hooks_.trust.dirs = {dir.path()};
  TestServer tls_origin([](const SeenRequest&) { return Reply{.body = "over tls"}; }, &pki);
  TestServer origin([](const SeenRequest&) { return Reply{.body = "over http"}; });
  // Returns the requested port unchanged, so that names the resolver does not know still lead to
  // the local server on that port.
  testing::TestProxy proxy([&](const std::string&, int port) { return port; });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The names below are unknown to the resolver: only the proxy can reach them.
  auto knows_nothing = std::make_shared<FakeResolver>(std::vector<std::string>{});
  hooks_.dial.resolvers = {knows_nothing};

  struct Case {
    const char* name;
    std::string url;
    std::string proxy_url;
    // What the environment holds for the row. It is filled only in the last one, whose proxy_url
    // is empty, as a fixed proxy would take precedence.
    std::map<std::string, std::string> env;
    std::string want_body;
    // What the proxy was asked for. The first word tells the tunnel, the absolute-form request and
    // the SOCKS5 connection apart.
    std::string want_target;
  } cases[] = {
      {"CONNECT for https",
       "https://sub.example.test:" + std::to_string(tls_origin.port()) + "/s",
       proxy_url,
       {},
       "over tls",
       "CONNECT sub.example.test:" + std::to_string(tls_origin.port())},
      {"absolute form for http",
       "http://sub.example.test:" + std::to_string(origin.port()) + "/p?q=1",
       proxy_url,
       {},
       "over http",
       "GET http://sub.example.test:" + std::to_string(origin.port()) + "/p?q=1"},
      {"socks5h",
       "https://sub.example.test:" + std::to_string(tls_origin.port()) + "/s",
       "socks5h://127.0.0.1:" + std::to_string(proxy.port()),
       {},
       "over tls",
       "SOCKS sub.example.test:" + std::to_string(tls_origin.port())},
      {"environment without scheme",
       "https://sub.example.test:" + std::to_string(tls_origin.port()) + "/s",
       "",
       {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}},
       "over tls",
       "CONNECT sub.example.test:" + std::to_string(tls_origin.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the current row through a reference, so it is installed anew in each pass.
    hooks_.getenv = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    Outcome out = Get(c.url, Request{.proxy_url = c.proxy_url});
    ASSERT_TRUE(out.error.ok()) << out.error.ToString();
    EXPECT_EQ(c.want_body, out.result.content);
    ASSERT_FALSE(proxy.targets().empty());
    EXPECT_EQ(c.want_target, proxy.targets().back());
  }
  // TLS runs through the tunnel to the origin itself, which therefore sees the target's name and
  // not the proxy's address.
  EXPECT_EQ("sub.example.test", tls_origin.requests().back().sni);
  // Not even a failed lookup was made, as the resolver records those too. The proxy is given as an
  // IP literal and needs none either.
  EXPECT_TRUE(knows_nothing->asked().empty());
}

TEST_F(FetchTest, FailedProxyIsAPlainFailureAndDirectWorks) {
  TestServer origin([](const SeenRequest&) { return Reply{.body = "direct"}; });
  // A port that was free a moment ago: nothing listens there.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  Outcome proxied = Get(origin.Url("/s"), Request{.proxy_url = dead});
  // The origin is reachable, so a silent fall-back to a direct connection would show up as a
  // success here.
  ASSERT_FALSE(proxied.error.ok());
  EXPECT_TRUE(proxied.error.Is(kCodeProxy));
  // A caller can tell a broken proxy from a redirect refused by the rules.
  EXPECT_EQ(nullptr, proxied.error.As<RedirectError>());
  EXPECT_NE(std::string::npos, proxied.error.ToString().find("connect: connection refused"));
  // No proxy is given and the environment names none, so this goes direct; the failed attempt must
  // have left nothing behind.
  Outcome direct = Get(origin.Url("/s"));
  ASSERT_TRUE(direct.error.ok()) << direct.error.ToString();
  EXPECT_EQ("direct", direct.result.content);
}

}  // namespace
}  // namespace fetch
