// Test-only: a real Server on a free loopback port, served on its own
// thread, with helpers that send requests through the raw TLS client.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/apiconfig/apiconfig.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testclient.h"
#include "testing/testutil/testutil.h"

namespace httpapi::testing {

class ServedServer {
 public:
  // A fresh config on a free port and a module directory in a temp dir;
  // `setup` registers routes before serving starts.
  explicit ServedServer(std::function<void(Server&)> setup = {}, ServerHooks hooks = {},
                        std::function<void(module::Options&)> adjust = {});
  ~ServedServer();

  // Ends Serve's context and waits for Serve; its result.
  base::Error Stop();
  // Ends Serve's context without waiting.
  void BeginStop() { cancel_(); }
  base::Error Wait();

  int port() const { return port_; }
  const apiconfig::Config& config() const { return config_; }
  Server& server() { return *server_; }
  std::string Listen() const { return config_.Listen; }
  std::string Bearer() const { return "Bearer " + config_.Secret; }
  std::string module_dir() const { return dir_.path(); }

  // A request on a fresh connection; `extra` are header lines ending in
  // "\r\n". Host and Authorization are right unless `extra` or `raw` say
  // otherwise.
  std::optional<RawAnswer> Do(const std::string& method, const std::string& target,
                              const std::string& extra = "", const std::string& body = "",
                              bool auth = true);

 private:
  testutil::TempDir dir_;
  apiconfig::Config config_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
  bool waited_ = false;
};

// A live event-stream reader: curl -N over TLS with the server's bearer,
// its output (headers included) gathered as it arrives. Ends curl when it
// goes away.
class EventStream {
 public:
  EventStream(ServedServer& srv, const std::string& query, const std::string& ca_file);
  ~EventStream() { Close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until `text` has been seen `times` times in total or `wait` passes.
  bool WaitFor(const std::string& text, int times = 1,
               std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Reads whatever arrives within `wait`.
  void Drain(std::chrono::milliseconds wait);
  // Whether the stream ended (curl saw the end) within `wait`.
  bool EndedWithin(std::chrono::milliseconds wait);
  int Count(const std::string& text) const;
  void Close();

  struct Event {
    std::string name;
    std::string data;  // the envelope's JSON line
  };
  // Every complete event seen so far, in order.
  std::vector<Event> Events() const;

  std::string seen;

 private:
  bool ReadSome(std::chrono::steady_clock::duration wait);
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
};

}  // namespace httpapi::testing
