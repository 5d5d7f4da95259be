// The management app's view of the resource routes: "api start" brings the
// host up inside a real worker, and curl with the credentials of "api access"
// starts the stand-in core, adds a node and lists it from the running core,
// adds a subscription served from loopback, reads the service log and stops
// the core. Runs in a private network namespace (the host's port and the
// core's control address are fixed).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fetch/testserver.h"
#include "testing/cli/api_module.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

using base::json::Value;
using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;

struct Answer {
  std::string status;
  Value envelope;
  std::string body;
  // The envelope's code, or the raw body when it was none.
  std::string Code() const {
    const Value* c = envelope.is_object() ? envelope.Find("code") : nullptr;
    return c != nullptr && c->is_string() ? c->as_string() : "<" + body + ">";
  }
  const Value* Data() const { return envelope.is_object() ? envelope.Find("data") : nullptr; }
};

class ApiRoutesCliTest : public ApiModuleTest {
 protected:
  Answer Curl(const std::string& method, const std::string& path,
              const std::string& body = "") const {
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-sS",
                                  "--cacert",
                                  ca_,
                                  "-o",
                                  dir_.Join("body"),
                                  "-w",
                                  "%{http_code}",
                                  "-X",
                                  method,
                                  "-H",
                                  "Authorization: Bearer " + secret_};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back(address_ + path);
    ::unlink(dir_.Join("body").c_str());
    auto r = testutil::Run(argv);
    Answer a{r.out, Value(), testutil::ReadFile(dir_.Join("body"))};
    if (auto v = base::json::Parse(a.body); v.ok()) a.envelope = *v;
    return a;
  }
};

std::string StateOf(const Answer& a) {
  const Value* d = a.Data();
  const Value* status = d != nullptr ? d->Find("status") : nullptr;
  const Value* state = status != nullptr ? status->Find("state") : nullptr;
  return state != nullptr && state->is_string() ? state->as_string() : "";
}

TEST_F(ApiRoutesCliTest, CurlDrivesTheServiceNodesSubscriptionsAndLogs) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  TestServer origin([](const SeenRequest&) {
    return Reply{
        .status = 200,
        .body =
            R"({"outbounds":[{"type":"socks","tag":"s0","server":"192.0.2.1","server_port":1080}]})"};
  });
  ASSERT_TRUE(StartApiOnStandInCore());

  Answer start = Curl("POST", "/api/v1/service/start");
  ASSERT_EQ("200", start.status) << start.body;
  EXPECT_EQ("service.start", start.Code());
  EXPECT_EQ("ready", StateOf(start)) << start.body;

  Answer added = Curl("POST", "/api/v1/nodes",
                      R"({"group_id":"default","content":")" + std::string(kLink) + R"("})");
  ASSERT_EQ("200", added.status) << added.body;
  EXPECT_EQ("node.added", added.Code());

  // A node the client got wrong is the client's to mend, and told where.
  Answer refused = Curl("POST", "/api/v1/nodes",
                        R"({"content":"{\"outbounds\":[{\"type\":\"socks\",\"tag\":\"b\",)"
                        R"(\n\"server\":\"192.0.2.2\",\"server_port\":\"1080\"}]}"})");
  EXPECT_EQ("400", refused.status) << refused.body;
  EXPECT_EQ("usage.invalid", refused.Code());
  const Value* message = refused.envelope.is_object() ? refused.envelope.Find("message") : nullptr;
  ASSERT_NE(nullptr, message) << refused.body;
  EXPECT_EQ("no nodes found: 第 2 行第 22 列: outbounds[0].server_port: 应为整数，实际为字符串",
            message->as_string());

  // A document whose other node is stored: the answer tells the node left
  // out, by its place in the document and the member.
  Answer partly = Curl("POST", "/api/v1/nodes",
                       R"({"content":"{\"outbounds\":[{\"type\":\"socks\",\"tag\":\"c\",)"
                       R"(\"server\":\"192.0.2.4\",\"server_port\":1080,\"bogus\":1},)"
                       R"({\"type\":\"socks\",\"tag\":\"d\",\"server\":\"192.0.2.5\",)"
                       R"(\"server_port\":1080}]}"})");
  ASSERT_EQ("200", partly.status) << partly.body;
  EXPECT_EQ("node.added", partly.Code());
  const Value* findings = partly.Data() != nullptr ? partly.Data()->Find("diagnostics") : nullptr;
  ASSERT_TRUE(findings != nullptr && findings->is_array() && findings->array().size() == 1)
      << partly.body;
  const Value& finding = findings->array()[0];
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"code", "provider.invalid"}, {"node", "outbounds[0]"}, {"path", "bogus"}}) {
    const Value* v = finding.Find(key);
    EXPECT_TRUE(v != nullptr && v->is_string() && v->as_string() == want) << key << partly.body;
  }

  // A Clash proxy that names a certificate file of this device, here the
  // host's own, is not read from a client's text.
  Answer ca_path = Curl("POST", "/api/v1/nodes",
                        R"({"content":"proxies:\n  - {name: C, type: trojan, server: 192.0.2.3, )"
                        R"(port: 443, password: p, ca: )" +
                            ca_ + R"(}\n"})");
  EXPECT_EQ("400", ca_path.status) << ca_path.body;
  EXPECT_EQ("usage.invalid", ca_path.Code());
  EXPECT_NE(std::string::npos, ca_path.body.find(R"(give the certificate in \"ca-str\")"))
      << ca_path.body;

  // The list comes from the running core, which the first node reloaded.
  Answer listed = Curl("GET", "/api/v1/nodes?group_id=default");
  ASSERT_EQ("200", listed.status) << listed.body;
  EXPECT_EQ("node.list", listed.Code());
  EXPECT_NE(std::string::npos, listed.body.find(R"("first")")) << listed.body;

  Answer sub =
      Curl("POST", "/api/v1/subscriptions",
           R"({"name":"Loop","url":")" + origin.Url("/s") + R"(","update_via_proxy":"never"})");
  ASSERT_EQ("200", sub.status) << sub.body;
  EXPECT_EQ("subscription.added", sub.Code());
  Answer subs = Curl("GET", "/api/v1/subscriptions");
  EXPECT_EQ("200", subs.status) << subs.body;
  EXPECT_NE(std::string::npos, subs.body.find(R"("name":"Loop")")) << subs.body;

  Answer log = Curl("GET", "/api/v1/logs?kind=service&lines=200");
  ASSERT_EQ("200", log.status) << log.body;
  EXPECT_EQ("logs.show", log.Code());
  for (const char* event : {"[node.append] [success]", "[subscription.add] [success]"}) {
    EXPECT_NE(std::string::npos, log.body.find(event)) << event << "\n" << log.body;
  }

  Answer stop = Curl("POST", "/api/v1/service/stop");
  ASSERT_EQ("200", stop.status) << stop.body;
  EXPECT_EQ("service.stop", stop.Code());
  EXPECT_EQ("stopped", StateOf(stop)) << stop.body;

  // Without the secret nothing runs.
  std::string bare =
      testutil::Run({"/usr/bin/curl", "-sS", "--cacert", ca_, "-o", "/dev/null", "-w",
                     "%{http_code}", "-X", "POST", address_ + "/api/v1/service/start"})
          .out;
  EXPECT_EQ("401", bare);
  auto status = base::json::Parse(Run({"service", "status"}).out);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ("stopped", status->Find("data")->Find("state")->as_string());
}

// The seconds until each armed timer of process `pid` fires.
std::vector<int64_t> ArmedTimers(const std::string& pid) {
  std::vector<int64_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec).string() != "anon_inode:[timerfd]") {
      continue;
    }
    const std::string info =
        testutil::ReadFile("/proc/" + pid + "/fdinfo/" + e.path().filename().string());
    const size_t at = info.find("it_value: (");
    if (at == std::string::npos) continue;
    const char* value = info.c_str() + at + std::string_view("it_value: (").size();
    char* comma = nullptr;
    const long long sec = std::strtoll(value, &comma, 10);
    const long long nsec = std::strtoll(comma + 1, nullptr, 10);
    if (sec != 0 || nsec != 0) out.push_back(sec);
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A worker asleep toward its daily wake hears of a nearer schedule at once,
// whichever way it was set: the command line's add and edit, and the API's
// add, which runs inside the worker itself. Its sleep is read from its armed
// timers.
TEST_F(ApiRoutesCliTest, ANearerScheduleWakesTheSleepingWorker) {
  if (!testutil::InPrivateNetwork()) return;
  TestServer origin([](const SeenRequest&) {
    return Reply{
        .status = 200,
        .body =
            R"({"outbounds":[{"type":"socks","tag":"s0","server":"192.0.2.1","server_port":1080}]})"};
  });
  ASSERT_TRUE(StartApiOnStandInCore());
  const std::string pid_file = testutil::ReadFile(dev_root_ + "/worker.pid");
  const std::string pid(base::TrimSpace(pid_file));
  ASSERT_FALSE(pid.empty());
  auto asleep_for_a_day = [&] {
    std::vector<int64_t> t = ArmedTimers(pid);
    return std::any_of(t.begin(), t.end(), [](int64_t s) { return s > 80000; }) &&
           std::none_of(t.begin(), t.end(), [](int64_t s) { return s <= 900; });
  };
  auto due_within_the_interval = [&] {
    std::vector<int64_t> t = ArmedTimers(pid);
    return std::any_of(t.begin(), t.end(), [](int64_t s) { return s > 0 && s <= 900; });
  };
  auto id_of = [](const Value& envelope) {
    const Value* data = envelope.is_object() ? envelope.Find("data") : nullptr;
    const Value* id = data != nullptr ? data->Find("group_id") : nullptr;
    return id != nullptr && id->is_string() ? id->as_string() : std::string();
  };
  auto envelope_of = [](const testutil::RunResult& r) {
    auto v = base::json::Parse(r.out);
    return v.ok() ? *v : Value();
  };

  struct Case {
    const char* name;
    // Makes the change; returns the id of the group it scheduled.
    std::function<std::string()> change;
  };
  const Case cases[] = {
      {"sub add",
       [&] {
         auto r = Run({"sub", "add", "--via-proxy", "never", "--interval", "15m", "Added",
                       origin.Url("/a")});
         EXPECT_EQ(0, r.status) << r.out << r.err;
         return id_of(envelope_of(r));
       }},
      {"sub edit",
       [&] {
         // Added with the daily default first.
         auto added = Run({"sub", "add", "--via-proxy", "never", "Edited", origin.Url("/e")});
         EXPECT_EQ(0, added.status) << added.out << added.err;
         const std::string id = id_of(envelope_of(added));
         EXPECT_TRUE(WaitUntil(asleep_for_a_day));
         auto r = Run({"sub", "edit", "--interval", "15m", id});
         EXPECT_EQ(0, r.status) << r.out << r.err;
         return id;
       }},
      {"POST /api/v1/subscriptions",
       [&] {
         Answer a = Curl("POST", "/api/v1/subscriptions",
                         R"({"name":"Posted","url":")" + origin.Url("/p") +
                             R"(","update_via_proxy":"never","update_interval":900})");
         EXPECT_EQ("200", a.status) << a.body;
         return id_of(a.envelope);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil(asleep_for_a_day));
    const std::string id = c.change();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(WaitUntil(due_within_the_interval));
    // Back to the daily sleep for the next case: the group goes, and a start
    // of the running worker wakes it.
    auto removed = Run({"sub", "remove", id});
    EXPECT_EQ(0, removed.status) << removed.out << removed.err;
    EXPECT_EQ(0, Run({"__internal", "worker", "start"}).status);
  }
}

}  // namespace
}  // namespace blackbox
