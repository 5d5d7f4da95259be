#include "internal/httpapi/testserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
                                          const std::string& extra, const std::string& body,
                                          bool auth) {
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

EventStream::EventStream(ServedServer& srv, const std::string& query, const std::string& ca) {
  int fds[2];
  EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  std::string auth = "Authorization: " + srv.Bearer();
  std::string url = "https://" + srv.Listen() + "/api/v1/events" + query;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::execl("/usr/bin/curl", "curl", "-sS", "-N", "-i", "--cacert", ca.c_str(), "-H", auth.c_str(),
            url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  fd_ = fds[0];
}

bool EventStream::WaitFor(const std::string& text, int times, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (Count(text) >= times) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(left)) return Count(text) >= times;
  }
}

void EventStream::Drain(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (!ReadSome(left) && eof_) return;
  }
}

bool EventStream::EndedWithin(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (!ReadSome(until - std::chrono::steady_clock::now()) && eof_) return true;
  }
  return eof_;
}

int EventStream::Count(const std::string& text) const {
  int n = 0;
  for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + text.size()))
    n++;
  return n;
}

void EventStream::Close() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<EventStream::Event> EventStream::Events() const {
  std::vector<Event> out;
  size_t at = 0;
  for (;;) {
    size_t start = seen.find("event: ", at);
    if (start == std::string::npos) return out;
    size_t name_end = seen.find('\n', start);
    if (name_end == std::string::npos || seen.compare(name_end + 1, 6, "data: ") != 0) return out;
    size_t data_end = seen.find("\n\n", name_end + 7);
    if (data_end == std::string::npos) return out;
    out.push_back({seen.substr(start + 7, name_end - start - 7),
                   seen.substr(name_end + 7, data_end - name_end - 7)});
    at = data_end + 2;
  }
}

bool EventStream::ReadSome(std::chrono::steady_clock::duration wait) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  if (::poll(&p, 1, ms < 0 ? 0 : ms) <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  seen.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace httpapi::testing
