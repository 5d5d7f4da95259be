// Test-only: a real Server on a free loopback port, served on its own
// thread, with helpers that send requests through the raw TLS client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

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
  std::optional<RawAnswer> Do(const std::string& method, const std::string& target, const std::string& extra = "",
                              const std::string& body = "", bool auth = true);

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

}  // namespace httpapi::testing
