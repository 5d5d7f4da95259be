// The connection engine under the API server: a TCP listener on one loopback
// address, TLS on every accepted connection, and HTTP/1.1 requests read one
// after another on a thread per connection, each handed to the server's
// handler. It owns the protocol's safety rules: the limits on connections,
// header size and body size, the handshake, header, read and idle deadlines,
// refusal of ambiguous framing (two lengths, a length beside chunking, any
// transfer coding but plain chunking, two Host headers), eviction of
// connections that hold a place without sending a request, draining of unread bodies, and the
// graceful and the hard stop. Its threads keep SIGTERM, SIGINT, SIGUSR1 and SIGPIPE blocked so the
// process's own signal handling stays with the thread that asked for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/apiconfig/apiconfig.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpapi/request.h"

namespace httpapi {

struct EngineLimits {
  std::chrono::nanoseconds handshake = std::chrono::seconds(5);
  std::chrono::nanoseconds read_header = std::chrono::seconds(5);
  std::chrono::nanoseconds read = std::chrono::seconds(15);
  std::chrono::nanoseconds idle = std::chrono::seconds(60);
  size_t header_bytes = 16384;
  size_t drain_bytes = 256 * 1024;
  // Connections that have sent something, each served on a thread of its
  // own. Both bounds are shared by the clients' user ids (on a phone, one
  // per app). At this bound a newcomer takes the place of a connection of
  // the user id that holds the most places, when that is more than its
  // share and clearly more than the newcomer's own; within one user id, of
  // one that only waits for its client's close after its last answer or,
  // failing that, of the one whose client, still in its handshake or first
  // request header, has kept the server waiting longest. With none such,
  // the newcomer waits for a place.
  int max_connections = 128;
  // Sockets that have not sent a byte yet. They cost no thread, only a
  // descriptor; at the bound one of the user id that holds the most of
  // them, the oldest silent one first, is closed for a newcomer.
  int max_silent = 256;
  // While either bound is three quarters full, a new handshake or header
  // phase gets these deadlines instead of the usual ones: any app on the
  // phone can open sockets, and a crowd of silent ones must not hold places
  // for long.
  std::chrono::nanoseconds pressed_handshake = std::chrono::seconds(1);
  std::chrono::nanoseconds pressed_read_header = std::chrono::seconds(1);
};

// The text of the ordinary end of serving (Go's http.ErrServerClosed).
inline constexpr std::string_view kServerClosed = "http: Server closed";

class Engine {
 public:
  // Listens on `listen` (IP:port, close-on-exec). Go's texts for failures
  // ("listen tcp 127.0.0.1:9091: bind: address already in use").
  static base::Result<std::unique_ptr<Engine>> Listen(const std::string& listen,
                                                      EngineLimits limits);
  virtual ~Engine() = default;

  // Starts accepting; every request goes to `handler`. `on_end` runs once,
  // on an engine thread, when accepting ends: with kServerClosed after a
  // stop, else the failure.
  virtual void Start(apiconfig::TLSContext tls, Handler handler,
                     std::function<void(base::Error)> on_end) = 0;
  // Stops listening, closes idle connections and waits for the others to
  // finish their current request, until `deadline` (then the deadline
  // error).
  virtual base::Error Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
  // Drops every connection at once.
  virtual void Close() = 0;
  // The bound port (useful after listening on port 0).
  virtual int port() const = 0;
};

}  // namespace httpapi
