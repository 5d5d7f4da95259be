#include "internal/httpapi/testserver.h"

namespace httpapi::testing {

ServedServer::ServedServer(std::function<void(Server&)> setup, ServerHooks hooks,
                           std::function<void(module::Options&)> adjust) {
  port_ = testutil::FreePort();
  auto c = apiconfig::Generate("127.0.0.1:" + std::to_string(port_));
  EXPECT_TRUE(c.ok());
  config_ = *c;
  module::Options opts = module::NewOptions(dir_.path());
  if (adjust) adjust(opts);
  auto s = Server::New(config_, opts, hooks);
  EXPECT_TRUE(s.ok()) << s.error().ToString();
  server_ = std::move(*s);
  if (setup) setup(*server_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  thread_ = std::thread([this, ctx = ctx] { result_ = server_->Serve(ctx); });
  for (int i = 0; i < 200; i++) {
    if (TLSClient::Connect(port_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServedServer::~ServedServer() { (void)Stop(); }

base::Error ServedServer::Stop() {
  cancel_();
  return Wait();
}

base::Error ServedServer::Wait() {
  if (!waited_) {
    thread_.join();
    waited_ = true;
  }
  return result_;
}

std::optional<RawAnswer> ServedServer::Do(const std::string& method, const std::string& target,
                                          const std::string& extra, const std::string& body, bool auth) {
  auto client = TLSClient::Connect(port_);
  if (!client) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (extra.find("Host:") == std::string::npos) req += "Host: " + Listen() + "\r\n";
  if (auth) req += "Authorization: " + Bearer() + "\r\n";
  req += extra;
  if (!body.empty() && extra.find("Content-Length") == std::string::npos &&
      extra.find("Transfer-Encoding") == std::string::npos) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (!client->Send(req)) return std::nullopt;
  return client->Read(std::chrono::seconds(20), method == "HEAD");
}

}  // namespace httpapi::testing
