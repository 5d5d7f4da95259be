/*
 * Drives the export route of a running server, with curl where ranges and conditional headers
 * matter and with the test server's own client elsewhere. The fixture points the runtime directory
 * at a scratch one before a server starts, so the tests can count the archive files in it. Tests
 * that produce an archive check the answer, wait for the slot to come back and only then look for
 * leftovers, since a client can hold its whole answer before the handler has cleaned up. An
 * injected archive hook makes a failure, a time-out or a hang-up come at a known moment.
 */
#include "internal/httpapi/diagnostics_download.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "internal/base/json.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testserver.h"
#include "internal/paths/paths.h"
#include "testing/testutil/testutil.h"

namespace httpapi {
namespace {

using testing::RawAnswer;
using testing::ServedServer;
using testing::TLSClient;
using namespace std::chrono_literals;

// Gives a text in every case, so that a failed comparison prints something useful: a marker when
// no answer came, and an empty string when the body is not JSON or the field is missing or not a
// string.
std::string AnswerText(const std::optional<RawAnswer>& a, std::string_view name) {
  if (!a) return "<no answer>";
  auto v = base::json::Parse(a->body);
  if (!v.ok() || v->Find(name) == nullptr || !v->Find(name)->is_string()) return "";
  return v->Find(name)->as_string();
}

// Every request runs against a scratch volatile runtime directory, whose
// http/ directory must hold no archive once a request is over.
class DiagnosticsDownloadTest : public ::testing::Test {
 protected:
  // Hooks are fixed when the server is built, so a test that needs another time-out calls this
  // again, which replaces the server.
  void Serve(DiagnosticsHooks hooks = {}) {
    ServerHooks h;
    h.diagnostics = std::move(hooks);
    server_ = std::make_unique<ServedServer>(nullptr, h);
    testutil::WriteFile(server_->module_dir() + "/logs/service.log", "a line of the service log\n");
  }
  std::string TempDir() const { return dev_.path() + "/http"; }
  // A directory that was never made counts as no leftovers.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(TempDir().c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind("diagnostics-", 0) == 0) names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
  }
  // The handler has removed its file once the slot is back.
  void WaitIdle() {
    // Up to 500 waits of 10 ms, about 5 seconds. A slot that never comes back then fails the
    // expectation below instead of hanging the test.
    for (int i = 0; i < 500 && server_->server().expensive().used() != 0; i++)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0, server_->server().expensive().used());
  }
  // curl with the host's certificate pinned as its only authority.
  testutil::RunResult Curl(std::vector<std::string> extra, const std::string& query = "") {
    testutil::WriteFile(dir_.Join("cert.pem"), server_->config().Certificate);
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-sS",
                                  "--cacert",
                                  dir_.Join("cert.pem"),
                                  "-H",
                                  "Authorization: " + server_->Bearer(),
                                  "-D",
                                  dir_.Join("head"),
                                  "-o",
                                  dir_.Join("body")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The body of the previous call is deleted before curl runs, so an answer without one, such as
    // a 304, cannot be mistaken for the earlier archive.
    argv.push_back("https://" + server_->Listen() + "/api/v1/diagnostics/export" + query);
    ::unlink(dir_.Join("body").c_str());
    return testutil::Run(argv);
  }
  std::string Head() const { return testutil::ReadFile(dir_.Join("head")); }
  std::string Body() const { return testutil::ReadFile(dir_.Join("body")); }

  // The order of these members matters: the variable needs the path of `dev_`, and the server,
  // declared last, is destroyed first, while its directories and the variable still exist.
  testutil::TempDir dev_, dir_;
  testutil::ScopedEnv dev_root_{"TRAVOLEN_DEV_ROOT", dev_.path()};
  std::unique_ptr<ServedServer> server_;
};

TEST_F(DiagnosticsDownloadTest, CurlFetchesRangesAndConditionals) {
  Serve();
  // The escaped %2B must arrive as a plus sign: the README inside the archive is expected to say
  // 1.2.3-beta+4.
  auto full = Curl({}, "?manager_version=1.2.3-beta%2B4&manager_version_code=42");
  ASSERT_EQ(0, full.status) << full.err;
  std::string head = Head();
  EXPECT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << head;
  EXPECT_NE(
      std::string::npos,
      head.find("Content-Disposition: attachment; filename=\"Travolen_Diagnostics.tar.gz\"\r\n"));
  EXPECT_NE(std::string::npos, head.find("Content-Type: application/gzip\r\n"));
  EXPECT_NE(std::string::npos, head.find("Accept-Ranges: bytes\r\n"));
  EXPECT_NE(std::string::npos, head.find("Cache-Control: no-store\r\n"));
  std::string archive = Body();
  ASSERT_GT(archive.size(), 20u);
  // The two bytes that open every gzip stream.
  EXPECT_EQ("\x1f\x8b", archive.substr(0, 2));
  testutil::WriteFile(dir_.Join("a.tar.gz"), archive);
  auto listed = testutil::Run({"/bin/tar", "-xzOf", dir_.Join("a.tar.gz"), "README.txt"});
  EXPECT_NE(std::string::npos, listed.out.find("1.2.3-beta+4")) << listed.out << listed.err;
  WaitIdle();
  EXPECT_TRUE(Leftovers().empty());

  // Both ends of a range are included, so 0-99 is 100 bytes. Each request builds a new archive, so
  // only the size and the first bytes are compared, not the earlier download.
  auto part = Curl({"-r", "0-99"});
  ASSERT_EQ(0, part.status) << part.err;
  EXPECT_EQ(0u, Head().rfind("HTTP/1.1 206", 0)) << Head();
  EXPECT_TRUE(std::regex_search(Head(), std::regex("Content-Range: bytes 0-99/[0-9]+\r\n")))
      << Head();
  EXPECT_EQ(100u, Body().size());
  EXPECT_EQ("\x1f\x8b", Body().substr(0, 2));

  auto two = Curl({"-r", "0-1,10-11"});
  ASSERT_EQ(0, two.status);
  EXPECT_NE(std::string::npos, Head().find("Content-Type: multipart/byteranges; boundary="))
      << Head();
  EXPECT_NE(std::string::npos, Body().find("Content-Range: bytes 0-1/"));
  EXPECT_NE(std::string::npos, Body().find("Content-Range: bytes 10-11/"));

  // The file is made during the request, so a date in 2100 is later than its modification time and
  // one in 1998 is earlier. The first therefore gives 304, and the If-Unmodified-Since further
  // down gives 412.
  auto unchanged = Curl({"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"});
  ASSERT_EQ(0, unchanged.status);
  EXPECT_EQ(0u, Head().rfind("HTTP/1.1 304", 0)) << Head();
  EXPECT_EQ("", Body());
  // The star matches whatever exists, so a GET is answered with 304.
  auto any = Curl({"-H", "If-None-Match: *"});
  EXPECT_EQ(0u, Head().rfind("HTTP/1.1 304", 0)) << Head();
  auto old = Curl({"-H", "If-Unmodified-Since: Thu, 01 Jan 1998 00:00:00 GMT"});
  EXPECT_EQ(0u, Head().rfind("HTTP/1.1 412", 0)) << Head();
  // The If-Range date does not match the file, so the range is dropped and the whole archive comes
  // with a 200. More than 10 bytes shows that 0-9 was not applied.
  auto stale_range = Curl({"-r", "0-9", "-H", "If-Range: Thu, 01 Jan 1998 00:00:00 GMT"});
  EXPECT_EQ(0u, Head().rfind("HTTP/1.1 200", 0)) << Head();
  EXPECT_GT(Body().size(), 10u);
  // Starts far past the end of the archive, so no byte of it can be served.
  auto beyond = Curl({"-r", "99999999-"});
  EXPECT_EQ(0u, Head().rfind("HTTP/1.1 416", 0)) << Head();
  EXPECT_EQ("invalid range: failed to overlap\n", Body());
  WaitIdle();
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DiagnosticsDownloadTest, RefusedQueries) {
  Serve();
  // The long values are one character over their limits, 65 against 64 and 21 against 20. The %20
  // is decoded to a space before the check.
  struct Case {
    std::string query;
    std::string message;
  } cases[] = {
      {"?manager_version=" + std::string(65, 'a'), "管理器版本无效"},
      {"?manager_version=a%20b", "管理器版本无效"},
      {"?manager_version=a/b", "管理器版本无效"},
      {"?manager_version_code=12a", "管理器版本号无效"},
      {"?manager_version_code=" + std::string(21, '1'), "管理器版本号无效"},
      {"?other=1", "包含未知或重复的查询参数"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = server_->Do("GET", "/api/v1/diagnostics/export" + c.query);
    ASSERT_TRUE(a);
    EXPECT_EQ(400, a->status);
    EXPECT_EQ("usage.invalid", AnswerText(a, "code"));
    EXPECT_EQ(c.message, AnswerText(a, "message"));
  }
  // Every refusal came before the handler made its directory.
  EXPECT_FALSE(testutil::Exists(TempDir()));

  // The test takes all four slots itself, so the request finds none and is refused at once instead
  // of waiting. The slots must be given back by hand, as no handler owns them.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(server_->server().expensive().TryTake());
  auto busy = server_->Do("GET", "/api/v1/diagnostics/export");
  EXPECT_EQ(409, busy->status);
  EXPECT_EQ("api.busy", AnswerText(busy, "code"));
  for (int i = 0; i < 4; i++) server_->server().expensive().Give();
}

TEST_F(DiagnosticsDownloadTest, NoArchiveOutlivesItsRequest) {
  // Chooses how the hook below behaves. It is atomic because the hook runs on a thread of the
  // server while the test sets it.
  std::atomic<int> mode{0};
  std::promise<void> entered;
  std::shared_future<void> left_client;
  std::promise<void> client_gone;
  left_client = client_gone.get_future().share();
  std::atomic<int> seen_files{0};
  auto archive = [&](const module::ByteSink& out, const module::Options&) -> base::Error {
    // Counted from inside the hook, this shows that the temporary file exists before the archive
    // is started; without it, an empty directory afterwards would prove little.
    seen_files = static_cast<int>(Leftovers().size());
    switch (mode.load()) {
      case 0:  // the archive fails half-way
        (void)out("half an archive");
        return base::Error::New("read /x: input/output error");
      case 1:  // writes until the time-out refuses them
        // Only an error from the sink ends this loop, so the request finishes only if the sink
        // notices the 300 ms time-out.
        for (;;) {
          if (base::Error e = out("more"); !e.ok()) return e;
          std::this_thread::sleep_for(5ms);
        }
      default:  // the client leaves before the archive is done
        // A promise can be set only once, so this mode serves a single export.
        entered.set_value();
        left_client.wait();
        return out("late");
    }
  };
  Serve({.archive = archive, .timeout = 300ms});

  auto failed = server_->Do("GET", "/api/v1/diagnostics/export");
  ASSERT_TRUE(failed);
  EXPECT_EQ(500, failed->status);
  EXPECT_EQ("command.failed", AnswerText(failed, "code"));
  EXPECT_EQ("read /x: input/output error", AnswerText(failed, "message"));
  EXPECT_EQ(1, seen_files.load());
  WaitIdle();
  EXPECT_TRUE(Leftovers().empty());

  mode = 1;
  auto timed_out = server_->Do("GET", "/api/v1/diagnostics/export");
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(504, timed_out->status);
  EXPECT_EQ("command.timeout", AnswerText(timed_out, "code"));
  WaitIdle();
  EXPECT_TRUE(Leftovers().empty());

  mode = 2;
  // A new server with the default time-out, so that the 300 ms one cannot end the export before
  // the client leaves.
  Serve({.archive = archive});
  auto client = TLSClient::Connect(server_->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("GET /api/v1/diagnostics/export HTTP/1.1\r\nHost: " + server_->Listen() +
                           "\r\nAuthorization: " + server_->Bearer() + "\r\n\r\n"));
  // Once the hook has been entered the file is on disk, so the count of one below does not depend
  // on timing.
  entered.get_future().wait();
  EXPECT_EQ(1u, Leftovers().size());
  client.reset();
  // The hang-up reaches the handler's context before the archive goes on.
  std::this_thread::sleep_for(200ms);
  client_gone.set_value();
  WaitIdle();
  EXPECT_TRUE(Leftovers().empty());
  // The server still answers after a client left in the middle of an export.
  auto mode_after = server_->Do("GET", "/api/v1/info");
  EXPECT_EQ(200, mode_after->status);
}

// A named pipe in place of a source fails the download at once, as the
// command line's export does, and leaves no archive behind. The pipe's
// releaser turns a wait on it into a late, wrong answer instead of a hang.
TEST_F(DiagnosticsDownloadTest, PipeInPlaceOfASourceFailsAtOnce) {
  Serve();
  const std::string module_json = server_->module_dir() + "/config/module.json";
  // Opening a pipe to read normally blocks until a writer comes. The release comes after 5
  // seconds, so an answer within 4 shows that the export never waited on it.
  testutil::ReleasedFifo pipe(module_json, 5s);
  const auto start = std::chrono::steady_clock::now();
  auto a = server_->Do("GET", "/api/v1/diagnostics/export");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_TRUE(a);
  EXPECT_EQ(500, a->status);
  EXPECT_EQ("command.failed", AnswerText(a, "code"));
  EXPECT_EQ("open " + module_json + ": not a regular file", AnswerText(a, "message"));
  WaitIdle();
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace httpapi
