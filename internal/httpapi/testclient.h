// Test-only TLS peers for the API server's tests: a raw client that sends
// exactly the bytes it is given (malformed, slow or smuggled requests) and
// reads answers, and a scripted server that answers a probe with fixed bytes
// under any certificate chain.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httpapi::testing {

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; last value wins
  std::string body;
};

// A plain TCP connection to 127.0.0.1:port, or -1.
int DialLoopback(int port);

class TLSClient {
 public:
  // Connects to 127.0.0.1:port and completes the handshake; nullptr when
  // either fails. `max_version` 0 leaves OpenSSL's default. `hello_after`:
  // how long the client stays silent between its connect and its first
  // handshake message.
  static std::unique_ptr<TLSClient> Connect(
      int port, int max_version = 0,
      std::chrono::milliseconds hello_after = std::chrono::milliseconds(0));
  ~TLSClient();
  bool Send(const std::string& bytes);
  // One answer (status line, headers, a Content-Length body), or nullopt
  // when the connection ended or nothing came within `wait`.
  std::optional<RawAnswer> Read(std::chrono::milliseconds wait = std::chrono::seconds(10),
                                bool head = false);
  // Whether the server closed the connection within `wait` (bytes that
  // arrive meanwhile are dropped into `seen`).
  bool ClosedWithin(std::chrono::milliseconds wait, std::string* seen = nullptr);
  // Whether the server's end came with TLS's close alert, rather than the
  // connection just ending.
  bool close_alerted() const { return close_alerted_; }

 private:
  TLSClient() = default;
  int fd_ = -1;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  std::string pending_;
  bool close_alerted_ = false;
};

// Accepts connections on 127.0.0.1:port with `chain_pem` (leaf first) and
// `key_pem`; each request's head is read and `answer` written after
// `delay`.
class ScriptedTLSServer {
 public:
  ScriptedTLSServer(int port, const std::string& chain_pem, const std::string& key_pem,
                    std::string answer,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~ScriptedTLSServer();

 private:
  int fd_ = -1;
  void* ctx_ = nullptr;
  std::string answer_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bytes of a TLS ClientHello, as a client with OpenSSL's defaults first
// sends them: enough to make a server start its side of a handshake.
std::string ClientHello();

// Runs `clients` plain TCP clients on the calling thread until `stop`: each
// connects to 127.0.0.1:port, sends `hello` as soon as its connect
// completes, closes at once (an ordinary close, not a reset) and connects
// again 1-5 ms later. Counts each hello sent in `sent`. The sockets take the
// calling thread's file-system user id as their owner.
void HelloThenClose(int port, int clients, const std::string& hello, const std::atomic<bool>& stop,
                    std::atomic<long>& sent);

// The raw bytes of an HTTP/1.1 answer with a Content-Length.
std::string HTTPAnswer(int status, const std::string& body, const std::string& extra_headers = "");

}  // namespace httpapi::testing
