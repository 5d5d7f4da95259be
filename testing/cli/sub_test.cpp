// The "sub" group as a user sees it: the static release program updating,
// editing, cancelling and reading the history of subscription groups that
// the test writes, against a loopback origin in this process. No core runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/catalog/metadata.h"
#include "internal/fetch/testserver.h"
#include "internal/processlock/processlock.h"
#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

using base::json::Value;
using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;

constexpr char kID[] = "8a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d";

class SubCliTest : public CliTest {
 protected:
  void WriteGroup(const std::string& url) {
    // Every commit is checked against the user's core configuration.
    WriteModuleFile("config/singbox/config.json", "{}");
    catalog::Metadata m = catalog::NewMetadata(kID, "Airport", "subscription", url,
                                               std::chrono::system_clock::from_time_t(1700000000));
    m.update_via_proxy = "never";
    m.update_interval = 3600;
    auto bytes = catalog::MarshalMetadata(m);
    ASSERT_TRUE(bytes.ok());
    WriteModuleFile("data/catalog/" + std::string(kID) + "/meta.json", *bytes);
  }
  testutil::RunResult Sub(std::vector<std::string> args) {
    args.insert(args.begin(), "sub");
    return Run(args, {{"SUB_RUNTIME_DIR", progress_}});
  }
  // The envelope printed on standard output.
  Value Envelope(const testutil::RunResult& r) {
    auto v = base::json::Parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : Value();
  }
  std::string Member(const Value& v, std::string_view path) {
    const Value* cur = &v;
    for (size_t start = 0; cur != nullptr;) {
      size_t dot = path.find('.', start);
      cur = cur->Find(
          path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return cur ? base::json::Write(*cur) : "<missing>";
  }

  std::string progress_ = dir_.Join("progress");
  int status_ = 200;
  bool stall_ = false;
  TestServer origin_{[this](const SeenRequest& req) {
    if (stall_) return Reply{.stall_before_headers = true};
    if (fetch::HeaderValue(req.headers, "If-None-Match").value_or("") == "\"v1\"") {
      return Reply{.status = 304, .body = ""};
    }
    return Reply{.status = status_, .headers = {{"ETag", "\"v1\""}}, .body = SocksNodes(3)};
  }};
};

TEST_F(SubCliTest, UpdateSuccessNotModifiedAndFailure) {
  WriteGroup(origin_.Url("/s?token=SECRET"));
  auto first = Sub({"update", "Airport"});
  EXPECT_EQ(0, first.status) << first.out << first.err;
  EXPECT_EQ(
      first.out,
      std::string(
          R"({"schema":1,"ok":true,"code":"subscription.updated","message":"订阅更新完成","data":{"group_id":")") +
          kID +
          R"(","node_count":3,"revision":1,"not_modified":false,"structure_changed":true,"used_proxy":false,)"
          R"("persisted":true,"runtime_synced":false,"runtime_sync_state":"not_running","runtime_sync_pending":false}})"
          "\n");

  auto second = Sub({"update", kID});
  EXPECT_EQ(0, second.status);
  EXPECT_EQ(Member(Envelope(second), "data.not_modified"), "true");
  EXPECT_EQ(Member(Envelope(second), "data.revision"), "1");

  // A failure: its code, message and failure map, exit 1, and no URL token.
  WriteGroup(origin_.Url("/s?token=SECRET&v=2"));  // drops the stored entity tag
  status_ = 502;
  auto failed = Sub({"update", "Airport"});
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ(
      failed.out,
      R"({"schema":1,"ok":false,"code":"subscription.convert_failed","message":"订阅下载或转换失败",)"
      R"("data":{"cause":"subscription request failed: HTTP 502","original_code":"subscription.convert_failed",)"
      R"("persisted":false,"status_code":502}})"
      "\n");
  EXPECT_EQ(failed.out.find("SECRET"), std::string::npos);

  auto history = Sub({"history", "Airport"});
  EXPECT_EQ(0, history.status);
  Value h = Envelope(history);
  EXPECT_EQ(Member(h, "code"), "\"subscription.history\"");
  ASSERT_TRUE(h.Find("data") && h.Find("data")->is_array());
  std::vector<std::string> codes;
  for (const Value& r : h.Find("data")->array()) codes.push_back(r.Find("code")->as_string());
  EXPECT_EQ(codes, (std::vector<std::string>{"subscription.updated", "subscription.not_modified",
                                             "subscription.convert_failed"}));
  EXPECT_EQ(history.out.find("SECRET"), std::string::npos);

  auto missing = Sub({"update", "nobody"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ(Member(Envelope(missing), "message"), "\"分组不存在: nobody\"");
}

// The update lock's file replaced by a symbolic link: the update refuses it
// and makes nothing where the link points.
TEST_F(SubCliTest, UpdateLockFileThatIsALinkIsNotFollowed) {
  WriteGroup(origin_.Url("/s"));
  const std::string lock = "data/catalog/staging/locks/" + std::string(kID) + ".lock.flock";
  std::filesystem::create_directories(std::filesystem::path(ModulePath(lock)).parent_path());
  const std::string outside = dir_.Join("outside.lock");
  std::filesystem::create_symlink(outside, ModulePath(lock));
  auto r = Sub({"update", kID});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::is_symlink(ModulePath(lock)));
  EXPECT_EQ(0u, origin_.requests().size()) << "no download without the lock";
}

TEST_F(SubCliTest, EditSettingsOnlyAndWithDownload) {
  WriteGroup(origin_.Url("/s"));
  // Options come before the reference: parsing stops at the first positional.
  auto schedule = Sub({"edit", "--interval", "2h", "--auto-update=false", "Airport"});
  EXPECT_EQ(0, schedule.status) << schedule.out;
  Value s = Envelope(schedule);
  EXPECT_EQ(Member(s, "code"), "\"subscription.edited\"");
  EXPECT_EQ(Member(s, "message"), "\"订阅设置已更新\"");
  EXPECT_EQ(Member(s, "data.requires_update"), "false");
  EXPECT_EQ(Member(s, "data.runtime_sync_state"), "\"not_running\"");
  EXPECT_TRUE(origin_.requests().empty());
  auto meta = Sub({"show", "Airport", "--private"});
  EXPECT_EQ(Member(Envelope(meta), "data.update_interval"), "7200");
  EXPECT_EQ(Member(Envelope(meta), "data.interval_source"), "\"user\"");
  EXPECT_EQ(Member(Envelope(meta), "data.auto_update"), "false");

  auto moved = Sub({"edit", "--url", origin_.Url("/moved"), "--name", "Renamed", kID});
  EXPECT_EQ(0, moved.status) << moved.out;
  Value m = Envelope(moved);
  EXPECT_EQ(Member(m, "data.requires_update"), "true");
  EXPECT_EQ(Member(m, "data.name_changed"), "true");
  EXPECT_EQ(Member(m, "data.node_count"), "3");
  EXPECT_EQ(origin_.requests().back().target, "/moved");

  auto bad = Sub({"edit", "--interval", "10m", "Renamed"});
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ(Member(Envelope(bad), "message"), "\"更新周期不能小于 15m0s\"");
  auto tab = Sub({"edit", "--user-agent", "a\tb", "Renamed"});
  // Written after the reference, an option is a positional and changes nothing.
  auto ignored = Sub({"edit", "Renamed", "--interval", "10m"});
  EXPECT_EQ(0, ignored.status) << ignored.out;
  EXPECT_EQ(Member(Envelope(ignored), "data.requires_update"), "false");
  EXPECT_EQ(Member(Envelope(tab), "code"), "\"subscription.text_invalid\"");
}

// An update killed while it writes its progress leaves a temporary file in
// the progress directory, named with its pid; the next update's progress
// write removes it, and keeps the file of a writer that still lives.
TEST_F(SubCliTest, ProgressWriteRemovesWhatAKilledWriterLeft) {
  WriteGroup(origin_.Url("/s"));
  const std::string ended = ".travolen-" + std::to_string(testutil::EndedPid()) + "-1234.tmp";
  const std::string living = ".travolen-" + std::to_string(::getpid()) + "-5678.tmp";
  testutil::WriteFile(progress_ + "/" + ended, R"({"stage":"downloading"})");
  testutil::WriteFile(progress_ + "/" + living, R"({"stage":"downloading"})");
  auto updated = Sub({"update", "Airport"});
  EXPECT_EQ(0, updated.status) << updated.out;
  EXPECT_FALSE(testutil::Exists(progress_ + "/" + ended));
  EXPECT_TRUE(testutil::Exists(progress_ + "/" + living));
}

// A headers file is the user's: a fault in it names the file, and a member
// of the wrong kind its name; a syntax error its line and column.
TEST_F(SubCliTest, HeadersFileFaultsNameTheFile) {
  std::filesystem::create_directories(ModulePath("data/catalog"));
  const std::string file = ModulePath("headers.json");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string message;
  } cases[] = {
      {"missing file", std::nullopt, "请求头文件不存在: " + file},
      {"member of the wrong kind", R"({"X-Token":1})",
       "请求头文件 " + file + ": X-Token: 应为字符串，实际为数字"},
      {"trailing comma", R"({"X-Token":"a",})",
       "请求头文件 " + file + " 不是有效的 JSON: 第 1 行第 16 列: 对象最后一个成员后多了逗号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.content) WriteModuleFile("headers.json", *c.content);
    auto r = Sub({"add", "--headers-file", file, origin_.Url("/s")});
    EXPECT_EQ(1, r.status) << r.out;
    Value e = Envelope(r);
    EXPECT_EQ(Member(e, "message"), base::json::Write(Value(c.message)));
  }
}

TEST_F(SubCliTest, CancelOfARunningUpdate) {
  WriteGroup(origin_.Url("/s"));
  // Nothing runs: the request is answered all the same.
  auto idle = Sub({"cancel", "Airport"});
  EXPECT_EQ(0, idle.status);
  EXPECT_EQ(
      idle.out,
      std::string(
          R"({"schema":1,"ok":true,"code":"subscription.cancelled","message":"已请求取消订阅更新","data":{"id":")") +
          kID + "\"}}\n");

  stall_ = true;
  auto running = std::async(std::launch::async, [&] { return Sub({"update", "Airport"}); });
  std::string pid_file = ModulePath("data/catalog/staging/locks/" + std::string(kID) + ".lock/pid");
  for (int i = 0; i < 3000 && !testutil::Exists(progress_ + "/" + kID + ".progress.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testutil::Exists(pid_file));
  auto cancel = Sub({"cancel", "Airport"});
  EXPECT_EQ(0, cancel.status);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  auto ended = running.get();
  EXPECT_EQ(1, ended.status);
  EXPECT_EQ(Member(Envelope(ended), "code"), "\"subscription.cancelled\"");
  EXPECT_EQ(Member(Envelope(ended), "message"), "\"订阅更新已取消\"");
  EXPECT_FALSE(testutil::Exists(pid_file));
  auto history = Sub({"history", kID});
  EXPECT_NE(history.out.find("\"code\":\"subscription.cancelled\""), std::string::npos)
      << history.out;
}

// A cancel that lands while a large subscription is being converted is
// answered and recorded as the cancel it is, not as nodes that failed their
// check.
TEST_F(SubCliTest, CancelDuringTheConversionIsACancel) {
  // Enough nodes that their conversion outlasts the cancel's way in.
  const std::string body = SocksNodes(100000);
  TestServer origin([&body](const SeenRequest&) { return Reply{.status = 200, .body = body}; });
  WriteGroup(origin.Url("/s"));
  auto running = std::async(std::launch::async, [&] { return Sub({"update", "Airport"}); });
  const std::string progress = progress_ + "/" + kID + ".progress.json";
  bool converting = false;
  for (int i = 0; i < 6000 && !converting; ++i) {
    converting = testutil::ReadFile(progress).find(R"("stage":"convert")") != std::string::npos;
    if (!converting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(converting);
  auto cancel = Sub({"cancel", "Airport"});
  EXPECT_EQ(0, cancel.status) << cancel.out;
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto ended = running.get();
  EXPECT_EQ(1, ended.status) << ended.out;
  Value e = Envelope(ended);
  EXPECT_EQ(Member(e, "code"), "\"subscription.cancelled\"") << ended.out;
  EXPECT_EQ(Member(e, "message"), "\"订阅更新已取消\"");
  EXPECT_EQ(Member(e, "data.original_code"), "\"subscription.cancelled\"");

  Value shown = Envelope(Sub({"show", "Airport", "--private"}));
  EXPECT_EQ(Member(shown, "data.last_error"), "\"订阅更新已取消\"");
  EXPECT_EQ(Member(shown, "data.node_count"), "0");
  Value history = Envelope(Sub({"history", kID}));
  ASSERT_TRUE(history.Find("data") && history.Find("data")->is_array());
  std::vector<std::string> codes;
  for (const Value& r : history.Find("data")->array()) codes.push_back(r.Find("code")->as_string());
  EXPECT_EQ(codes, std::vector<std::string>{"subscription.cancelled"});
}

// A slow download is not silent: each stage is one line on standard error as
// it begins (read here while the origin still holds its answer), and standard
// output is still exactly one envelope.
TEST_F(SubCliTest, UpdateTellsItsStagesOnStandardError) {
  const std::string err_file = dir_.Join("stderr");
  std::promise<bool> seen_while_waiting;
  auto seen = seen_while_waiting.get_future();
  TestServer slow([&](const SeenRequest&) {
    bool told = false;
    for (int i = 0; i < 500 && !told; ++i) {
      told = testutil::ReadFile(err_file).find("正在下载订阅（直连）") != std::string::npos;
      if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    seen_while_waiting.set_value(told);
    return Reply{.status = 200, .body = SocksNodes(2)};
  });
  WriteGroup(slow.Url("/s?token=SECRET"));
  // The shell only sends standard error to a file that the origin can read
  // while the program runs; the program is the release one, as everywhere.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err_file};
  for (const std::string& w : Emulator()) argv.push_back(w);
  argv.push_back(bin_);
  auto r = RunWith(argv, {"sub", "update", "Airport"}, {{"SUB_RUNTIME_DIR", progress_}});
  EXPECT_EQ(0, r.status) << r.out;
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(seen.get()) << "the download line came only after the answer";
  EXPECT_EQ(testutil::ReadFile(err_file),
            "订阅 Airport：正在下载订阅（直连）…\n"
            "订阅 Airport：正在转换订阅节点…\n"
            "订阅 Airport：正在校验节点配置…\n"
            "订阅 Airport：正在应用订阅更新…\n");
  EXPECT_EQ(testutil::ReadFile(err_file).find("SECRET"), std::string::npos);
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(Member(Envelope(r), "code"), "\"subscription.updated\"");
  EXPECT_EQ(Member(Envelope(r), "data.node_count"), "2");
}

// A proxied attempt that fails and its direct retry are both told.
TEST_F(SubCliTest, UpdateTellsTheProxyAndTheDirectRetry) {
  WriteGroup(origin_.Url("/s"));
  WriteModuleFile("data/catalog/" + std::string(kID) + "/meta.json", [&] {
    catalog::Metadata m = catalog::NewMetadata(kID, "Airport", "subscription", origin_.Url("/s"),
                                               std::chrono::system_clock::from_time_t(1700000000));
    m.update_via_proxy = "auto";  // through 127.0.0.1:7080, where nothing listens here
    m.update_interval = 3600;
    return *catalog::MarshalMetadata(m);
  }());
  auto r = Sub({"update-all"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find("订阅 Airport：正在转换")),
            "订阅 Airport：正在下载订阅（经代理 127.0.0.1:7080）…\n"
            "订阅 Airport：代理下载失败，正在尝试直连…\n");
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(Member(Envelope(r), "code"), "\"subscription.updated_all\"");
}

// A download that the environment sends through a proxy names that proxy
// (host and port, never its credentials); one that NO_PROXY exempts is
// direct. Loopback targets are never proxied, so the subscription names
// another host, which only the proxy (the test origin) answers for.
TEST_F(SubCliTest, UpdateNamesTheProxyOfTheEnvironment) {
  const std::string proxy = origin_.Url("");
  const std::string hostport = proxy.substr(proxy.find("//") + 2);
  const std::string with_credentials = "http://user:SECRET@" + hostport;
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", with_credentials}}, "（经代理 " + hostport + "）"},
      {"HTTP_PROXY", {{"HTTP_PROXY", with_credentials}}, "（经代理 " + hostport + "）"},
      {"only HTTPS_PROXY", {{"HTTPS_PROXY", with_credentials}}, "（直连）"},
      {"NO_PROXY", {{"HTTP_PROXY", with_credentials}, {"NO_PROXY", "sub.test"}}, "（直连）"},
  };
  WriteGroup("http://sub.test:1/s");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::optional<std::string>> env = {
        {"SUB_RUNTIME_DIR", progress_}, {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
        {"https_proxy", std::nullopt},  {"HTTPS_PROXY", std::nullopt}, {"no_proxy", std::nullopt},
        {"NO_PROXY", std::nullopt}};
    for (const auto& [k, v] : c.env) env[k] = v;
    auto r = Run({"sub", "update", "Airport"}, env);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "订阅 Airport：正在下载订阅" + c.line + "…");
    EXPECT_EQ(std::string::npos, r.err.find("SECRET")) << r.err;
    if (c.line != "（直连）") EXPECT_EQ(0, r.status) << r.out << r.err;
  }
}

// A failed first add keeps its group: the answer names it, and the message
// sends the user to "sub update" rather than to a second add, which would
// make "<name> (2)".
TEST_F(SubCliTest, FailedFirstAddNamesTheKeptGroup) {
  WriteModuleFile("config/singbox/config.json", "{}");
  status_ = 502;
  auto first = Sub({"add", "--via-proxy", "never", "Airport", origin_.Url("/s")});
  EXPECT_EQ(1, first.status) << first.out;
  Value e = Envelope(first);
  EXPECT_EQ(Member(e, "code"), "\"subscription.convert_failed\"");
  EXPECT_EQ(Member(e, "data.persisted"), "true");
  EXPECT_EQ(Member(e, "data.group_name"), "\"Airport\"");
  ASSERT_TRUE(e.Find("data") && e.Find("data")->Find("group_id"));
  const std::string id = e.Find("data")->Find("group_id")->as_string();
  EXPECT_EQ(Member(e, "message"),
            base::json::Write(
                Value("订阅下载或转换失败；订阅已保存为 “Airport”，请使用 travolenctl sub update " +
                      id + " 重新下载，无需再次添加")));
  // The history and the group's last error keep the engine's own message.
  Value shown = Envelope(Sub({"show", id, "--private"}));
  EXPECT_EQ(Member(shown, "data.last_error"), "\"订阅下载或转换失败\"");

  // Adding again is what the message warns of: a second group, "Airport (2)".
  auto again = Sub({"add", "--via-proxy", "never", "Airport", origin_.Url("/s")});
  EXPECT_EQ(Member(Envelope(again), "data.group_name"), "\"Airport (2)\"");
  EXPECT_NE(Member(Envelope(again), "data.group_id"), "\"" + id + "\"");

  // What it says to do fills the kept group.
  status_ = 200;
  auto retried = Sub({"update", id});
  EXPECT_EQ(0, retried.status) << retried.out;
  EXPECT_EQ(Member(Envelope(retried), "data.group_id"), "\"" + id + "\"");
  EXPECT_EQ(Member(Envelope(retried), "data.node_count"), "3");
}

// A core-JSON subscription with a node the core would refuse: the node is
// left out with a finding that names it and its member, and the document's
// other nodes are stored, on the first download of "sub add" as on a later
// "sub update", also for a node the reader itself cannot take. A member
// only the newest core knows (Hysteria2's maximum hop interval) is no
// refusal.
TEST_F(SubCliTest, CoreJSONNodeTheCoreWouldRefuseLeavesTheOthersStored) {
  const std::string body =
      R"({"outbounds":[)"
      R"({"type":"socks","tag":"marked","server":"192.0.2.1","server_port":1080,"routing_mark":"abc"},)"
      R"({"type":"socks","tag":"plain","server":"192.0.2.2","server_port":1080},)"
      R"({"type":"hysteria2","tag":"hop","server":"192.0.2.3","server_port":443,"password":"p",)"
      R"("hop_interval":"30s","hop_interval_max":"60s","tls":{"enabled":true}},)"
      R"({"type":"socks","tag":"port","server":"192.0.2.4","server_port":"1080"}]})";
  TestServer origin([&body](const SeenRequest&) { return Reply{.status = 200, .body = body}; });
  // The reader itself refuses a port written as a text.
  const std::string findings[] = {
      R"(outbounds[0] \"marked\": field \"routing_mark\" takes a whole number or a number text )"
      R"(such as \"0x1234\", not a text of another form)",
      "第 1 行第 385 列: outbounds[3].server_port: 应为整数，实际为字符串"};
  auto expect_stored = [&](const std::string& id) {
    auto doc =
        base::json::Parse(testutil::ReadFile(ModulePath("data/catalog/" + id + "/provider.json")));
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> tags;
    for (const Value& n : doc->Find("outbounds")->array())
      tags.push_back(n.Find("tag")->as_string());
    EXPECT_EQ(tags, (std::vector<std::string>{"plain", "hop"}));
    const std::string meta = testutil::ReadFile(ModulePath("data/catalog/" + id + "/meta.json"));
    for (const std::string& finding : findings)
      EXPECT_NE(meta.find(finding), std::string::npos) << finding << "\n" << meta;
  };

  WriteModuleFile("config/singbox/config.json", "{}");
  auto added = Sub({"add", "--via-proxy", "never", "Added", origin.Url("/s")});
  EXPECT_EQ(0, added.status) << added.out << added.err;
  Value e = Envelope(added);
  EXPECT_EQ(Member(e, "data.node_count"), "2");
  ASSERT_TRUE(e.Find("data") && e.Find("data")->Find("group_id"));
  expect_stored(e.Find("data")->Find("group_id")->as_string());

  WriteGroup(origin.Url("/s"));
  auto updated = Sub({"update", "Airport"});
  EXPECT_EQ(0, updated.status) << updated.out << updated.err;
  EXPECT_EQ(Member(Envelope(updated), "data.node_count"), "2");
  expect_stored(kID);
}

// A failed update keeps what its conversion found in the group's
// "last_diagnostics", as a successful one does, and both keep at most the
// first hundred findings and one that counts the rest.
TEST_F(SubCliTest, UpdateKeepsItsFindingsBoundedOnFailureAndSuccess) {
  std::string body;
  TestServer origin([&body](const SeenRequest&) { return Reply{.status = 200, .body = body}; });
  auto refused = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += R"({"type":"socks","tag":"r)" + std::to_string(i) +
             R"(","server":"192.0.2.1","server_port":1080,"bogus":1},)";
    }
    return out;
  };
  const std::string kept =
      R"({"type":"socks","tag":"kept","server":"192.0.2.2","server_port":1080})";
  struct Case {
    std::string name;
    std::string body;
    int status;
    // "code node path" of the first and the last finding, and their number.
    std::string first, last;
    size_t count;
  };
  const Case cases[] = {
      {"a syntax error", R"({"outbounds": [)", 1, "json.invalid - -", "json.invalid - -", 1},
      {"a made-up member",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"192.0.2.1","server_port":1080,"bogus":1}]})",
       1, "provider.invalid outbounds[0] bogus", "provider.invalid outbounds[0] bogus", 1},
      {"twenty refused nodes", R"({"outbounds":[)" + refused(20) + R"({"type":"direct"}]})", 1,
       "provider.invalid outbounds[0] bogus", "provider.invalid outbounds[19] bogus", 20},
      {"Clash whose only proxy has an unsupported type",
       "proxies:\n  - {name: R, type: ssr, server: 192.0.2.1, port: 1}\n", 1,
       "clash.protocol_unsupported - -", "clash.protocol_unsupported - -", 1},
      {"150 refused nodes", R"({"outbounds":[)" + refused(150) + R"({"type":"direct"}]})", 1,
       "provider.invalid outbounds[0] bogus", "diagnostics.more - -", 101},
      {"150 refused nodes beside a stored one", R"({"outbounds":[)" + refused(150) + kept + "]}", 0,
       "provider.invalid outbounds[0] bogus", "diagnostics.more - -", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    body = c.body;
    WriteGroup(origin.Url("/s"));
    auto r = Sub({"update", "Airport"});
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    auto meta = base::json::Parse(
        testutil::ReadFile(ModulePath("data/catalog/" + std::string(kID) + "/meta.json")));
    ASSERT_TRUE(meta.ok());
    const Value* list = meta->Find("last_diagnostics");
    ASSERT_TRUE(list != nullptr && list->is_array()) << base::json::Write(*meta);
    std::vector<std::string> found = FindingLines(list);
    ASSERT_EQ(c.count, found.size()) << base::json::Write(*list);
    EXPECT_EQ(c.first, found.front());
    EXPECT_EQ(c.last, found.back());
  }
}

// Where downloading again cannot help, the kept group's message says which
// setting to change with "sub edit", or to remove the group, instead.
TEST_F(SubCliTest, FailedFirstAddThatARetryCannotMend) {
  WriteModuleFile("config/singbox/config.json", "{}");
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string why;  // with "%s" for the group's id
  };
  const std::string edit_url = "：请使用 travolenctl sub edit %s --url <订阅 URL> 修改";
  const Case cases[] = {
      {{"NoScheme", "sub.example/x"}, "NoScheme", "URL 缺少 http:// 或 https://" + edit_url},
      {{"Ftp", "ftp://sub.example/x"}, "Ftp", "不支持 ftp 协议，只支持 http 与 https" + edit_url},
      {{"NoHost", "http:///x"}, "NoHost", "URL 缺少主机名" + edit_url},
      {{"--url", "https://:443/x"}, "NoPort", "URL 缺少主机名" + edit_url},
      {{"--include", "^nothing$", "Filtered", origin_.Url("/s")},
       "Filtered",
       "过滤条件没有留下任何节点：请使用 travolenctl sub edit %s --include <表达式> 或 "
       "--exclude <表达式> 修改"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"add", "--via-proxy", "never"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.front() == "--url") args.insert(args.begin() + 1, "--name=" + c.name);
    auto r = Sub(args);
    EXPECT_EQ(1, r.status) << r.out;
    Value e = Envelope(r);
    ASSERT_TRUE(e.Find("data") && e.Find("data")->Find("group_id")) << r.out;
    const std::string id = e.Find("data")->Find("group_id")->as_string();
    std::string why = c.why;
    why.replace(why.find("%s"), 2, id);
    const std::string message = e.Find("message")->as_string();
    EXPECT_EQ(message.substr(message.find("；")), "；订阅已保存为 “" + c.name + "”，但" + why +
                                                      "，或使用 travolenctl sub remove " + id +
                                                      " 删除");
    // Either way out works.
    auto removed = Sub({"remove", id});
    EXPECT_EQ(Member(Envelope(removed), "code"), "\"subscription.removed\"") << removed.out;
  }
}

// The checks of "sub" come in a fixed order, before anything is touched.
TEST_F(SubCliTest, ErrorOrder) {
  std::filesystem::create_directories(ModulePath("data/catalog"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message;
  };
  std::vector<Case> cases = {
      {{}, 1, "command.failed", "缺少 sub 操作"},
      {{"frob", "--bogus"}, 1, "command.failed", "flag provided but not defined: -bogus"},
      {{"add"}, 1, "command.failed", "sub add 需要 URL"},
      {{"update"}, 1, "command.failed", "sub update 需要订阅"},
      {{"edit", "--name", "x"}, 1, "command.failed", "sub edit 需要订阅"},
      {{"remove"}, 1, "command.failed", "sub remove 需要订阅"},
      {{"remove", "a", "b"}, 2, "usage.invalid", "sub remove <资源 ID>"},
      {{"cancel"}, 1, "command.failed", "sub cancel 需要订阅"},
      {{"show"}, 1, "command.failed", "sub 操作需要订阅"},
      {{"history"}, 1, "command.failed", "sub 操作需要订阅"},
      {{"frob"}, 2, "usage.invalid", "未知 sub 操作 \"frob\""},
      {{"history", "nobody"}, 1, "command.failed", "分组不存在: nobody"},
      {{"add", "--interval", "10m", "http://x/s"}, 1, "command.failed", "更新周期不能小于 15m0s"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = Sub(c.args);
    EXPECT_EQ(c.status, r.status);
    Value e = Envelope(r);
    EXPECT_EQ(Member(e, "code"), "\"" + c.code + "\"");
    EXPECT_EQ(Member(e, "message"), base::json::Write(Value(c.message)));
  }
  // A listing with extra words ignores them; with no subscription it is [].
  auto list = Sub({"list", "extra"});
  EXPECT_EQ(0, list.status);
  EXPECT_EQ(list.out,
            R"({"schema":1,"ok":true,"code":"subscription.list","message":"订阅列表","data":[]})"
            "\n");
}

// A reader of standard error that stops after the first line must not end
// the add half-way: the later stage lines are dropped, and the group is
// committed and answered as if they had been read.
TEST_F(SubCliTest, AReaderOfStandardErrorThatStopsEarlyEndsNothing) {
  WriteModuleFile("config/singbox/config.json", "{}");
  // The origin answers once the reader has gone, so that every later line
  // meets a pipe with no reader.
  std::atomic<bool> closed{false};
  TestServer origin([&](const SeenRequest&) {
    for (int i = 0; i < 1000 && !closed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Reply{.status = 200, .body = SocksNodes(2)};
  });
  int err_pipe[2];
  ASSERT_EQ(0, ::pipe2(err_pipe, O_CLOEXEC));
  std::vector<std::string> argv = Emulator();
  for (const std::string& a : std::vector<std::string>{bin_, "sub", "add", "--via-proxy", "never",
                                                       "Airport", origin.Url("/s")}) {
    argv.push_back(a);
  }
  // Spawned directly: a shell would hand on whatever this process ignores,
  // and the program must meet SIGPIPE at its default.
  auto child = base::Spawn(base::SpawnOptions{
      .argv = argv,
      .env = std::vector<std::string>{"TRAVOLEN_MODULE_DIR=" + module_,
                                      "TRAVOLEN_DEV_ROOT=" + dev_root_, "PATH=/usr/bin:/bin",
                                      "SUB_RUNTIME_DIR=" + progress_},
      .std_in = base::StdStream::Null(),
      .std_out = base::StdStream::Pipe(),
      .std_err = base::StdStream::Fd(err_pipe[1])});
  ::close(err_pipe[1]);
  ASSERT_TRUE(child.ok()) << child.error().ToString();
  std::string first;
  char c;
  while (::read(err_pipe[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(err_pipe[0]);
  closed = true;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->std_out.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  auto status = base::Wait(child->pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ("订阅 Airport：正在下载订阅（直连）…", first);
  EXPECT_EQ(0, status->code) << status->ToString() << out;
  testutil::RunResult answer{0, out, ""};
  Value e = Envelope(answer);
  EXPECT_EQ(Member(e, "code"), "\"subscription.added\"");
  EXPECT_EQ(Member(e, "data.node_count"), "2");
  ASSERT_TRUE(e.Find("data") && e.Find("data")->Find("group_id"));
  const std::string id = e.Find("data")->Find("group_id")->as_string();
  Value shown = Envelope(Sub({"show", id}));
  EXPECT_EQ(Member(shown, "data.group.node_count"), "2");
  EXPECT_EQ(Member(shown, "data.group.progress"), "null");
  // The update lock is free again: a second update of the group runs.
  EXPECT_FALSE(testutil::Exists(ModulePath("data/catalog/staging/locks/" + id + ".lock")));
  EXPECT_EQ(0, Sub({"update", id}).status);
  EXPECT_NE(
      std::string::npos,
      testutil::ReadFile(ModulePath("logs/service.log")).find("[subscription.add] [success]"));
}

// An update killed half-way leaves its progress file and its lock
// directory, whose pid file names an ended process, or a living one that
// has nothing to do with it once the pid is reused: the group shows the
// progress only while its update lock is held.
TEST_F(SubCliTest, ProgressOfAnEndedUpdateReadsAsEnded) {
  WriteGroup(origin_.Url("/s"));
  ASSERT_EQ(0, Sub({"update", "Airport"}).status);
  const std::string progress =
      R"({"group_id":")" + std::string(kID) +
      R"(","message":"正在转换订阅节点","schema":1,"stage":"convert","updated_at":"2024-01-01T00:00:00Z"})";
  testutil::WriteFile(progress_ + "/" + kID + ".progress.json", progress + "\n");
  const std::string lock_dir =
      ModulePath("data/catalog/staging/locks/" + std::string(kID) + ".lock");
  struct Case {
    const char* name;
    int writer;
    bool held;
    std::string shown;
  };
  const Case cases[] = {
      {"writer ended", testutil::EndedPid(), false, "null"},
      {"writer's pid reused by a living process", ::getpid(), false, "null"},
      {"update lock held", ::getpid(), true, progress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(lock_dir + "/pid", std::to_string(c.writer) + "\n");
    std::unique_ptr<processlock::Lock> lock;
    if (c.held) {
      auto taken = processlock::TryAcquire(lock_dir + ".flock");
      ASSERT_TRUE(taken.ok()) << taken.error().ToString();
      lock = std::move(*taken);
    }
    EXPECT_EQ(c.shown, Member(Envelope(Sub({"show", "Airport"})), "data.group.progress"));
    auto listed = Envelope(Run({"catalog", "list"}, {{"SUB_RUNTIME_DIR", progress_}}));
    const Value* groups = listed.Find("data");
    ASSERT_TRUE(groups != nullptr && groups->is_array() && !groups->array().empty());
    EXPECT_EQ(c.shown, Member(groups->array()[0], "progress"));
  }
}

}  // namespace
}  // namespace blackbox
