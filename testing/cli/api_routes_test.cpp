// The management app's view of the resource routes: "api start" brings the
// host up inside a real worker, and curl with the credentials of "api access"
// starts the stand-in core, adds a node and lists it from the running core,
// adds a subscription served from loopback, reads the service log and stops
// the core. Runs in a private network namespace (the host's port and the
// core's control address are fixed).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/json.h"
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

}  // namespace
}  // namespace blackbox
