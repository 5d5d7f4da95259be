#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/fetch/testserver.h"
#include "internal/httpapi/resources.h"
#include "internal/httpapi/resources_test.h"

namespace httpapi {
namespace {

using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;
using testing::Answer;
using testing::ResourceServer;
using namespace std::chrono_literals;

std::string GroupID(int i) { return "5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5" + std::to_string(i); }

// Four subscription updates hang on an origin that never answers, holding
// every expensive slot; the routes that take none still get through.
TEST(ResourceSlotsTest, StopSelectionAndCancelPassFourExpensiveRequests) {
  ResourceServer srv;
  std::unique_ptr<TestServer> origin = std::make_unique<TestServer>(
      [](const SeenRequest&) { return Reply{.status = 200, .stall_before_headers = true}; });
  for (int i = 0; i < 5; i++) {
    srv.WriteGroup(GroupID(i), "Airport " + std::to_string(i), "subscription", std::nullopt,
                   [&](catalog::Metadata& m) {
                     m.url = origin->Url("/s" + std::to_string(i));
                     m.update_via_proxy = "never";
                   });
  }
  std::vector<std::future<Answer>> running;
  for (int i = 0; i < 4; i++) {
    running.push_back(std::async(std::launch::async, [&srv, i] {
      return srv.Call("POST", "/api/v1/subscriptions/" + GroupID(i) + "/update");
    }));
  }
  for (int i = 0; i < 2000 && origin->requests().size() < 4; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(4u, origin->requests().size());
  EXPECT_EQ(4, srv.served().server().expensive().used());

  // A fifth expensive request of any family is refused before it acts.
  auto disk = srv.Disk();
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/v1/subscriptions/" + GroupID(4) + "/update", ""},
           {"POST", "/api/v1/nodes", R"({"content":"x"})"},
           {"POST", "/api/v1/service/start", ""},
           {"POST", "/api/v1/diagnostics/ebpf", ""},
           {"PUT", "/api/v1/mode", R"({"mode":"Rule"})"},
           {"POST", "/api/v1/subscriptions/update-all", ""},
       }) {
    SCOPED_TRACE(target);
    Answer busy = srv.Call(method, target, body);
    EXPECT_EQ(409, busy.status);
    EXPECT_EQ("api.busy", busy.code);
    EXPECT_EQ("操作正在进行，请稍后再试", busy.message);
  }
  EXPECT_EQ(disk, srv.Disk());
  EXPECT_EQ(4u, origin->requests().size());

  Answer stopped = srv.Call("POST", "/api/v1/service/stop");
  EXPECT_EQ(200, stopped.status) << stopped.body;
  EXPECT_EQ("service.stop", stopped.code);

  Answer selected =
      srv.Call("POST", "/api/v1/policy-groups/select",
               R"({"core_started_at_millis":0,"group_tag":"proxy","member_tag":"direct-b"})");
  EXPECT_EQ(200, selected.status) << selected.body;
  EXPECT_EQ("policy.selected", selected.code);

  // The cancel reaches the first update, which ends as cancelled.
  Answer cancel = srv.Call("POST", "/api/v1/subscriptions/" + GroupID(0) + "/cancel");
  ASSERT_EQ(200, cancel.status) << cancel.body;
  EXPECT_EQ("subscription.cancelled", cancel.code);
  Answer first = running[0].get();
  EXPECT_EQ(408, first.status) << first.body;
  EXPECT_EQ("subscription.cancelled", first.code);

  origin.reset();
  for (size_t i = 1; i < running.size(); i++) EXPECT_GE(running[i].get().status, 400);
}

}  // namespace
}  // namespace httpapi
