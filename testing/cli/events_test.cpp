// The event stream as the management app meets it: the static program starts
// the API host with "api start", curl -N reads "/api/v1/events" with the
// credentials "api access" hands out, and the service and node commands of
// the same program change what the stream reports. The stand-in core plays
// the core, inside a private network namespace (the host listens on its
// fixed loopback port).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/cli/api_module.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

// curl -N on the stream, its output gathered as it arrives.
class Curl {
 public:
  Curl(const std::string& url, const std::string& secret, const std::string& ca) {
    int fds[2];
    EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    std::string auth = "Authorization: Bearer " + secret;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execl("/usr/bin/curl", "curl", "-sS", "-N", "--cacert", ca.c_str(), "-H", auth.c_str(),
              url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Curl() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // Reads until an event named `name` whose data holds `text` arrives after
  // the first `from` bytes; its position, or npos after `wait`.
  size_t WaitFor(const std::string& name, const std::string& text, size_t from = 0,
                 std::chrono::milliseconds wait = 20s) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (size_t at = Find(name, text, from); at != std::string::npos) return at;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string::npos;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return Find(name, text, from);
      seen.append(buf, static_cast<size_t>(n));
    }
  }

  std::string seen;

 private:
  size_t Find(const std::string& name, const std::string& text, size_t from) const {
    std::string head = "event: " + name + "\ndata: ";
    for (size_t at = seen.find(head, from); at != std::string::npos; at = seen.find(head, at + 1)) {
      size_t end = seen.find("\n\n", at);
      if (end == std::string::npos) return std::string::npos;
      if (seen.substr(at, end - at).find(text) != std::string::npos) return end;
    }
    return std::string::npos;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
};

class EventsCliTest : public ApiModuleTest {
 protected:
  base::json::Value Data(const testutil::RunResult& r, const std::string& code) {
    EXPECT_EQ(0, r.status) << r.out << r.err;
    auto v = base::json::Parse(r.out);
    if (!v.ok()) {
      ADD_FAILURE() << r.out;
      return base::json::Value();
    }
    const base::json::Value* c = v->Find("code");
    EXPECT_TRUE(c != nullptr && c->is_string() && c->as_string() == code) << r.out;
    const base::json::Value* d = v->Find("data");
    return d == nullptr ? base::json::Value() : *d;
  }
};

TEST_F(EventsCliTest, StreamFollowsServiceAndNodeCommands) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  ASSERT_TRUE(StartApiOnStandInCore());

  Curl events(address_ + "/api/v1/events", secret_, ca_);
  // Nothing runs: the status from the state file, the configured groups, the
  // catalog, and no core to follow.
  ASSERT_NE(std::string::npos, events.WaitFor("status", R"("state":"stopped")")) << events.seen;
  ASSERT_NE(std::string::npos, events.WaitFor("traffic", "核心未运行")) << events.seen;
  ASSERT_NE(std::string::npos, events.WaitFor("groups", R"("live":false)")) << events.seen;
  ASSERT_NE(std::string::npos, events.WaitFor("subscriptions", R"("code":"subscription.list")"))
      << events.seen;

  Data(Run({"service", "start"}), "service.start");
  size_t started = events.seen.size();
  ASSERT_NE(std::string::npos, events.WaitFor("status", R"("state":"ready")", started))
      << events.seen;
  ASSERT_NE(std::string::npos, events.WaitFor("traffic", "核心实时状态", started)) << events.seen;
  ASSERT_NE(std::string::npos, events.WaitFor("groups", R"("live":true)", started)) << events.seen;

  Data(Run({"node", "add", kLink}), "node.added");
  ASSERT_NE(std::string::npos, events.WaitFor("subscriptions", R"("node_count":1)", started))
      << events.seen;

  size_t stopping = events.seen.size();
  Data(Run({"service", "stop"}), "service.stop");
  ASSERT_NE(std::string::npos, events.WaitFor("status", R"("state":"stopped")", stopping))
      << events.seen;
  ASSERT_NE(std::string::npos, events.WaitFor("traffic", "核心未运行", stopping)) << events.seen;
}

}  // namespace
}  // namespace blackbox
