/*
 * Drives the Android routes over a served test server, with a scripted helper in place of the
 * platform and a clock that moves only on request. Tests steer the helper through fixture files
 * and then read back what it recorded: its runs, its input and its calls. Icon tests bypass the
 * helper and put files straight into the cache directory. Together they pin down status codes,
 * messages, the serialising of helper runs, the provisioning pause and the HTTP rules for file
 * answers.
 */
#include "internal/httpapi/android.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/json.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testserver.h"
#include "internal/paths/paths.h"
#include "testing/androidtools/fake_android.h"

namespace httpapi {
namespace {

using testing::RawAnswer;
using testing::ServedServer;
using namespace std::chrono_literals;

// The data object must come back from the apps route byte for byte, so its member order matters.
constexpr char kApps[] =
    R"({"schema":1,"ok":true,"code":"p.apps","message":"","data":{"apps":[{"package":"a.b","icon":"k"}]}})";
// Has no data member: enough for provisioning, but invalid output for the app list.
constexpr char kDelivered[] = R"({"schema":1,"ok":true,"code":"p.delivered","message":""})";

// Turns every outcome into comparable text: a missing answer gives a marker, unparsable JSON or an
// absent member gives an empty string, and a non-string member gives its JSON form.
std::string AnswerMember(const std::optional<RawAnswer>& a, std::string_view name) {
  if (!a) return "<no answer>";
  auto v = base::json::Parse(a->body);
  if (!v.ok() || v->Find(name) == nullptr) return "";
  const base::json::Value* m = v->Find(name);
  return m->is_string() ? m->as_string() : base::json::Write(*m);
}

// A server whose platform helper is the stand-in script and whose
// provisioning clock the test moves.
class AndroidRoutesTest : public ::testing::Test {
 protected:
  // The hooks have to be complete before the server is built, since they are handed over in its
  // constructor.
  AndroidRoutesTest() {
    auto client = std::make_shared<androidplatform::Client>("/m/bin/android-platform.dex");
    client->Program = androidtools::FakeAndroid::ToolsDir() + "/app_process";
    ServerHooks hooks;
    hooks.android.platform = client;
    // Captures this, so the fixture must outlive the server's use of the clock.
    hooks.android.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_.load()));
    };
    server_ = std::make_unique<ServedServer>(nullptr, hooks);
  }

  // Writes app_process.<op>.<kind> into the fixture directory. For some kinds, such as hold and
  // big, the file's presence is enough and the content stays empty.
  void Play(const std::string& op, const std::string& kind, const std::string& content = "") {
    testutil::WriteFile(fake_.fixture_dir() + "/app_process." + op + "." + kind, content);
  }
  void Unplay(const std::string& op, const std::string& kind) {
    ::unlink((fake_.fixture_dir() + "/app_process." + op + "." + kind).c_str());
  }
  std::string Recorded(const std::string& name) const {
    return testutil::ReadFile(fake_.fixture_dir() + "/app_process." + name);
  }
  // Counts the helper's begin marks, so a run that is still held is included.
  int Runs() const {
    std::string runs = Recorded("runs");
    int n = 0;
    for (size_t at = 0; (at = runs.find("begin", at)) != std::string::npos; at++) n++;
    return n;
  }
  // A body brings its JSON content type with it; an empty one sends neither, which the route
  // accepts as well.
  std::optional<RawAnswer> Provision(const std::string& body = "") {
    std::string extra = body.empty() ? "" : "Content-Type: application/json\r\n";
    return server_->Do("POST", "/api/v1/auth/provision", extra, body, false);
  }
  std::string IconDir() const { return paths::New(server_->module_dir()).AndroidIcons(); }
  std::optional<RawAnswer> Icon(const std::string& key, const std::string& extra = "") {
    return server_->Do("GET", "/api/v1/android/icons/" + key, extra);
  }
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

  androidtools::FakeAndroid fake_;
  // Atomic because the server may read the clock on another thread while a test advances it. It
  // starts an hour past the epoch, later than the zero provision_after, so the first attempt is
  // not refused.
  std::atomic<int64_t> now_ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  // Declared last and so destroyed first, while the clock and the fake helper it uses still exist.
  std::unique_ptr<ServedServer> server_;
};

// Maps each way the helper can end to a status and code, then checks the successful envelope, the
// cache directory and the helper's input.
TEST_F(AndroidRoutesTest, HelperAnswersToCodesAndStatuses) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fixtures;
    int status;
    std::string code;
  } cases[] = {
      {"apps", {{"out", kApps}}, 200, "android.apps"},
      {"failure answered",
       {{"out", R"({"schema":1,"ok":false,"code":"x","message":"secret detail"})"}},
       500,
       "android.query_failed"},
      {"answer with exit 2", {{"out", kApps}, {"status", "2"}}, 500, "android.query_failed"},
      {"silent failure", {{"status", "1"}}, 500, "android.unavailable"},
      {"garbage", {{"out", "<html>"}}, 500, "android.invalid_output"},
      {"ok without data", {{"out", kDelivered}}, 500, "android.invalid_output"},
      {"cut at 8 MiB", {{"out", kApps}, {"big", ""}}, 500, "android.query_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fixtures of the case before; a leftover exit status or big file would decide the
    // next result.
    for (const char* kind : {"out", "status", "big"}) Unplay("apps", kind);
    for (const auto& [kind, content] : c.fixtures) Play("apps", kind, content);
    auto a = server_->Do("GET", "/api/v1/android/apps");
    ASSERT_TRUE(a);
    EXPECT_EQ(c.status, a->status) << a->body;
    EXPECT_EQ(c.code, AnswerMember(a, "code"));
    // The helper's own failure text must not reach the client, only the mapped code and message.
    EXPECT_EQ(std::string::npos, a->body.find("secret detail"));
  }
  // The helper's data, member order and all, inside the envelope.
  Play("apps", "out", kApps);
  Unplay("apps", "status");
  // The last case left this fixture behind, and it would cut the good answer too.
  Unplay("apps", "big");
  auto ok = server_->Do("GET", "/api/v1/android/apps");
  ASSERT_TRUE(ok);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"android.apps","message":"Android 应用","data":{"apps":[{"package":"a.b","icon":"k"}]}})"
      "\n",
      ok->body);
  struct stat st {};
  // The route creates the directory itself, with access for the owner alone.
  ASSERT_EQ(0, ::stat(IconDir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_NE(std::string::npos,
            Recorded("input").find(R"({"operation":"apps","icon_cache":")" + IconDir() + "\"}"));

  // The route takes no query parameters, so an unknown one is refused rather than ignored.
  auto query = server_->Do("GET", "/api/v1/android/apps?x=1");
  ASSERT_TRUE(query);
  EXPECT_EQ(400, query->status);
  EXPECT_EQ("usage.invalid", AnswerMember(query, "code"));
}

TEST_F(AndroidRoutesTest, AppListsRunInTurn) {
  Play("apps", "out", kApps);
  // Keeps the helper running until the release file appears, which holds the first request inside
  // its turn.
  Play("apps", "hold");
  auto first =
      std::async(std::launch::async, [&] { return server_->Do("GET", "/api/v1/android/apps"); });
  // Waits up to 5 s for the first helper to begin, so the second request surely comes after the
  // turn is taken.
  for (int i = 0; i < 500 && Runs() < 1; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(1, Runs());
  auto second =
      std::async(std::launch::async, [&] { return server_->Do("GET", "/api/v1/android/apps"); });
  // Were the second request not waiting for the first, its helper would
  // start while the first one is held.
  for (int i = 0; i < 50 && Runs() < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(1, Runs());
  // Lets the first helper finish; its Give then wakes the second request. The file stays in place,
  // so the second run is not held.
  testutil::WriteFile(fake_.fixture_dir() + "/app_process.release", "");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(200, a->status);
  EXPECT_EQ(200, b->status);
  std::string runs = Recorded("runs");
  // begin, end, begin, end: never two helpers at once.
  std::vector<std::string> kinds;
  // Keeps the first word of each line: the text up to the space, then on past the newline.
  for (size_t at = 0; at < runs.size();) {
    size_t nl = runs.find('\n', at);
    kinds.push_back(runs.substr(at, runs.find(' ', at) - at));
    at = nl + 1;
  }
  EXPECT_EQ((std::vector<std::string>{"begin", "end", "begin", "end"}), kinds);
}

// Walks the clock to both sides of each pause boundary, so a pause that is too short or too long
// fails.
TEST_F(AndroidRoutesTest, ProvisioningBacksOff) {
  Play("provision", "status", "1");
  int runs = 0;
  // Each pause doubles the one before until 48 would exceed the limit; the second 30 shows that it
  // stays there.
  for (int pause : {3, 6, 12, 24, 30, 30}) {
    SCOPED_TRACE(pause);
    auto failed = Provision();
    ASSERT_TRUE(failed);
    EXPECT_EQ(500, failed->status);
    EXPECT_EQ("android.unavailable", AnswerMember(failed, "code"));
    EXPECT_EQ(++runs, Runs());
    // Stops 1 ms short of the end: for the 3 s pause the clock has moved 2999 ms, and the request
    // must still be refused.
    Advance(std::chrono::seconds(pause) - 1ms);
    auto early = Provision();
    ASSERT_TRUE(early);
    EXPECT_EQ(409, early->status);
    EXPECT_EQ("api.busy", AnswerMember(early, "code"));
    // A refused request starts no helper and, as the next round shows, does not lengthen the
    // pause.
    EXPECT_EQ(runs, Runs());
    // Brings the clock exactly to provision_after. The route refuses only earlier times, so the
    // next attempt is accepted.
    Advance(1ms);
  }
  Play("provision", "out", kDelivered);
  Unplay("provision", "status");
  // An empty JSON object is as good as no body.
  auto delivered = Provision("{}");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(200, delivered->status) << delivered->body;
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"api.provisioned","message":"连接资料已交付到官方管理器","data":{"delivered":true}})"
      "\n",
      delivered->body);
  // 10 s into the 30 s pause after a success the route is still busy; 21 s more makes 31, which is
  // past it.
  Advance(10s);
  EXPECT_EQ(409, Provision()->status);
  Advance(21s);
  EXPECT_EQ(200, Provision()->status);
  // Two successes add two runs; the refused request between them adds none.
  EXPECT_EQ(runs + 2, Runs());

  // The secret reaches the helper on its input only.
  const std::string secret = server_->config().Secret;
  EXPECT_NE(std::string::npos, Recorded("input").find("\"secret\":\"" + secret + "\""));
  EXPECT_EQ(std::string::npos, Recorded("calls").find(secret));
}

TEST_F(AndroidRoutesTest, ProvisioningBodyRefusalsLeaveItFree) {
  Play("provision", "out", kDelivered);
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"x":1})", "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"[]", "请求正文必须为 JSON 对象"},
      {"{" + std::string(2000, ' ') + "}", "请求正文超出大小限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 10));
    auto refused = Provision(c.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(c.message, AnswerMember(refused, "message"));
  }
  // No helper ran, no pause began and the mutex was given back each time.
  EXPECT_EQ(0, Runs());
  // Succeeds without moving the clock; had a refusal started a pause, this would be 409.
  EXPECT_EQ(200, Provision()->status);
}

TEST_F(AndroidRoutesTest, Icons) {
  const std::string key(64, 'a');
  const std::string max_key(64, 'b'), big_key(64, 'c'), empty_key(64, 'd'), link_key(64, 'e'),
      dir_key(64, 'f'), fifo_key = std::string(63, '0') + "1";
  // 6 signature bytes and 1000 fillers make 1006, the total seen in the range answers below. The
  // explicit length covers just those 6 bytes.
  std::string png = std::string("\x89PNG\r\n", 6) + std::string(1000, 'p');
  testutil::WriteFile(IconDir() + "/" + key + ".png", png);
  // The size limit is inclusive: 262144 bytes are served, 262145 are refused, and so is an empty
  // file.
  testutil::WriteFile(IconDir() + "/" + max_key + ".png", std::string(kMaxIconBytes, 'x'));
  testutil::WriteFile(IconDir() + "/" + big_key + ".png", std::string(kMaxIconBytes + 1, 'x'));
  testutil::WriteFile(IconDir() + "/" + empty_key + ".png", "");
  // The link points to a valid icon, so its refusal can only come from being a link.
  ASSERT_EQ(0, ::symlink((IconDir() + "/" + key + ".png").c_str(),
                         (IconDir() + "/" + link_key + ".png").c_str()));
  ASSERT_EQ(0, ::mkdir((IconDir() + "/" + dir_key + ".png").c_str(), 0700));
  // No writer ever opens this FIFO, so a blocking open for reading would hang the request.
  ASSERT_EQ(0, ::mkfifo((IconDir() + "/" + fifo_key + ".png").c_str(), 0600));

  struct Case {
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {std::string(64, 'A'), 400, "图标资源标识无效"},
      {std::string(63, 'a'), 400, "图标资源标识无效"},
      {key + "?v=1", 400, "图标资源标识无效"},
      {std::string(64, '9'), 404, "图标缓存不存在，请刷新应用清单"},
      {big_key, 400, "图标缓存无效"},
      {empty_key, 400, "图标缓存无效"},
      {link_key, 400, "图标缓存无效"},
      {dir_key, 400, "图标缓存无效"},
      {fifo_key, 400, "图标缓存无效"},
  };
  // Names that fail the key check and files that fail the file check both give 400, so the message
  // tells them apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = Icon(c.target);
    ASSERT_TRUE(a);
    EXPECT_EQ(c.status, a->status);
    EXPECT_EQ(c.message, AnswerMember(a, "message"));
  }

  auto full = Icon(key);
  ASSERT_TRUE(full);
  EXPECT_EQ(200, full->status);
  EXPECT_EQ(png, full->body);
  EXPECT_EQ("image/png", full->headers["content-type"]);
  EXPECT_EQ("private, max-age=604800, immutable", full->headers["cache-control"]);
  EXPECT_EQ("\"" + key + "\"", full->headers["etag"]);
  EXPECT_EQ("bytes", full->headers["accept-ranges"]);
  // The largest allowed file arrives whole.
  EXPECT_EQ(kMaxIconBytes, static_cast<int64_t>(Icon(max_key)->body.size()));

  // The tag the client already holds gives 304 with no body and no Last-Modified.
  auto again = Icon(key, "If-None-Match: \"" + key + "\"\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(304, again->status);
  EXPECT_EQ("", again->body);
  EXPECT_EQ(0u, again->headers.count("last-modified"));
  auto other_tag = Icon(key, "If-None-Match: \"" + max_key + "\"\r\n");
  EXPECT_EQ(200, other_tag->status);
  // HTTP dates carry whole seconds while the file time has nanoseconds, so the fraction must not
  // make the file look newer than its own Last-Modified.
  auto since = Icon(key, "If-Modified-Since: " + full->headers["last-modified"] + "\r\n");
  EXPECT_EQ(304, since->status);

  // Both ends are inclusive and count from 0: byte 0 is \x89, so bytes 1 to 3 are the letters PNG.
  auto part = Icon(key, "Range: bytes=1-3\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(206, part->status);
  EXPECT_EQ("PNG", part->body);
  EXPECT_EQ("bytes 1-3/1006", part->headers["content-range"]);
  // A range without a start counts from the end, here the last two bytes.
  auto tail = Icon(key, "Range: bytes=-2\r\n");
  EXPECT_EQ("pp", tail->body);
  // If-Range names another tag, so the range is dropped and the whole file is sent.
  auto stale = Icon(key, "Range: bytes=1-3\r\nIf-Range: \"" + max_key + "\"\r\n");
  EXPECT_EQ(200, stale->status);
  EXPECT_EQ(png, stale->body);
  // Starts beyond the 1006 bytes, so nothing can be sent; the answer gives the actual size
  // instead.
  auto beyond = Icon(key, "Range: bytes=5000-\r\n");
  EXPECT_EQ(416, beyond->status);
  EXPECT_EQ("bytes */1006", beyond->headers["content-range"]);
}

}  // namespace
}  // namespace httpapi

namespace httpapi {
namespace {

// The rules of static file answers that the icon route shares with the
// diagnostics download, on a 1006-byte icon.
TEST_F(AndroidRoutesTest, StaticFileRules) {
  const std::string key(64, 'a');
  std::string png = std::string("\x89PNG\r\n", 6) + std::string(1000, 'p');
  testutil::WriteFile(IconDir() + "/" + key + ".png", png);
  // Includes the quotes, as the ETag header does; the W/ cases put the weak mark in front of them.
  const std::string tag = "\"" + key + "\"";
  // In the first case 0-1 is 2 bytes and 0-5000 is cut to 1006; the sum of 1008 exceeds the file,
  // so it is sent whole. The range 1000-9999 is cut to 1000-1005, six bytes. The date in 2100
  // would give 304 by itself, which shows that a non-matching If-None-Match overrides it.
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string body;  // "*" for the whole file
  } cases[] = {
      {"ranges adding up past the file", "Range: bytes=0-1,0-5000\r\n", 200, "*"},
      {"not bytes", "Range: items=0-1\r\n", 416, "invalid range\n"},
      {"not a number", "Range: bytes=a-b\r\n", 416, "invalid range\n"},
      {"end before start", "Range: bytes=5-2\r\n", 416, "invalid range\n"},
      {"end past the file", "Range: bytes=1000-9999\r\n", 206, std::string(6, 'p')},
      {"empty range list", "Range: bytes=\r\n", 200, "*"},
      {"If-Match another tag", "If-Match: \"x\"\r\n", 412, ""},
      {"If-Match any", "If-Match: *\r\n", 200, "*"},
      {"If-Match list with ours", "If-Match: \"x\", " + tag + "\r\n", 200, "*"},
      {"weak tag does not match strongly", "If-Match: W/" + tag + "\r\n", 412, ""},
      {"weak tag matches If-None-Match", "If-None-Match: W/" + tag + "\r\n", 304, ""},
      {"If-None-Match beats If-Modified-Since",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 200, "*"},
      {"old If-Modified-Since", "If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n", 200, "*"},
      {"unreadable If-Modified-Since", "If-Modified-Since: yesterday\r\n", 200, "*"},
      {"If-Range with our tag", "Range: bytes=0-0\r\nIf-Range: " + tag + "\r\n", 206, "\x89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Icon(key, c.headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(c.status, a->status);
    // Compares complete bodies, so a 412 or 304 that carried any text would fail as well.
    EXPECT_EQ(c.body == "*" ? png : c.body, a->body);
  }
}

}  // namespace
}  // namespace httpapi
