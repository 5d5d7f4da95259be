// The connection engine's classes that its two sources share (never
// included from outside this package): engine.cpp listens, keeps the lobby
// of silent sockets, admits and evicts; engine_connection.cpp serves the
// requests of one admitted connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deps/erased_http.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpapi/engine.h"

namespace httpapi::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using ErrorCode = boost::system::error_code;

// Notices clients that hang up while their request's handler runs, so that
// a read's context ends with its client. One thread for the whole engine
// waits on every registered connection's socket for the peer's hang-up.
// A socket is registered once for its connection's life and armed for each
// request by handing over that request's cancel function, so a keep-alive
// request costs no system call here. A hang-up that comes between requests
// is remembered and ends the next request at once, as a fresh registration
// of the half-closed socket would.
class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  // Registers an open socket; the returned key names this registration in
  // the calls below (0: not watched). The socket number may be reused once
  // its connection closes it, so each registration has a key of its own.
  uint64_t Watch(int fd);
  // Hands over the running request's cancel function.
  void Arm(uint64_t key, base::CancelFunc cancel);
  // Once this returns, the cancel function given to Arm will not run.
  void Disarm(uint64_t key);
  // Drops a registration whose socket is closed already (closing it left
  // the epoll set too).
  void Forget(uint64_t key);

 private:
  static constexpr uint64_t kWakeKey = ~uint64_t{0};

  struct Watched {
    uint64_t key;
    std::optional<base::CancelFunc> cancel;  // of the running request, if any
    bool hung;                               // the peer hung up; no longer in the epoll set
  };

  void Run();

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<int, Watched> watched_;
  std::thread thread_;
};

class EngineImpl;

// One accepted connection, served on its own thread.
class Connection final : public ResponseWriter {
 public:
  Connection(EngineImpl& engine, int fd, tcp protocol, Clock::time_point handshake_deadline);
  void Serve();
  // From another thread: closes the socket on this connection's thread.
  void PostClose();

  Headers& header() override { return answer_header_; }
  void Write(int status, std::string_view body) override;
  void CloseAfterAnswer() override { close_after_ = true; }
  void SetWriteDeadline(Clock::time_point deadline) override { write_deadline_ = deadline; }
  bool written() const override { return written_; }
  bool canStream() const override { return !written_ && !head_ && !broken_; }
  bool StartStream(int status) override;
  bool WriteStream(std::string_view bytes) override;
  bool StartBody(int status, uint64_t length) override;
  bool WriteBody(std::string_view bytes) override;

  // How far a connection has come; until a complete request header has
  // arrived it may be closed to make room, the least advanced first (a
  // socket that has not sent a byte yet waits in the engine's lobby and
  // goes before any of these).
  enum class Phase { kHandshake, kHeader, kServed };

  // Guarded by the engine's mutex.
  bool idle = true;                 // waiting for a request's first byte
  Phase phase = Phase::kHandshake;  // only ever advances
  bool evicted = false;             // closed to make room for a newcomer
  uint64_t seq = 0;                 // admission order: the lowest is the oldest

 private:
  bool ServeOne(bool first);
  void PlainAnswer(int status);
  base::Result<std::string> ReadBody(uint64_t limit);
  // Runs one operation on the socket until `deadline`, then cancels it
  // (the socket stays open; the result is then beast's timeout).
  template <typename Start>
  ErrorCode AwaitBy(Clock::time_point deadline, Start&& start);
  bool DrainBody();
  void SendRaw(std::string bytes, std::optional<Clock::time_point> deadline);
  void Finish();
  base::Error ReadError(const ErrorCode& ec) const;

  EngineImpl& engine_;
  uint64_t hangup_key_ = 0;  // this socket's registration with the engine's hang-up watcher
  asio::io_context io_{1};
  Stream stream_;
  const Clock::time_point handshake_deadline_;  // set when the socket was accepted
  // What the HTTP reads and writes run on: TLS reached through one
  // compiled read and write.
  erased::Over<Stream> erased_{stream_};
  erased::Stream& io_stream_ = erased_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point read_deadline_{};
  // Ends an operation at its deadline by cancelling it rather than by
  // closing the socket, so that a refusal can still be written.
  asio::steady_timer deadline_timer_{io_};
  bool broken_ = false;  // the connection cannot carry another request
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool head_ = false;
  bool keep_alive_ = true;
  // The current answer.
  Headers answer_header_;
  bool written_ = false;
  bool close_after_ = false;
  bool streaming_ = false;
  std::optional<uint64_t> body_left_;  // of a body sent in pieces
  std::optional<Clock::time_point> write_deadline_;
};

class EngineImpl final : public Engine {
 public:
  EngineImpl(int fd, EngineLimits limits, int port);
  ~EngineImpl() override;

  void Start(apiconfig::TLSContext tls, Handler handler,
             std::function<void(base::Error)> on_end) override;
  base::Error Shutdown(Clock::time_point deadline) override;
  void Close() override;
  int port() const override { return port_; }

  const EngineLimits& limits() const { return limits_; }
  ssl::context& tls() { return *tls_; }
  const Handler& handler() const { return handler_; }
  HangupWatcher& hangups() { return *hangups_; }

  // The deadline of a handshake or header phase that starts now: the short
  // one while the connections are near their bound.
  std::chrono::nanoseconds PhaseLimit(std::chrono::nanoseconds usual,
                                      std::chrono::nanoseconds pressed);
  // Records how far `c` has come (kServed: a complete request header
  // arrived, which ends its exposure to eviction); false when it was
  // evicted first.
  bool Advance(Connection* c, Connection::Phase phase);
  // Marks a connection busy with a request; false when the engine is
  // stopping and the connection should close instead.
  bool BeginRequest(Connection* c);
  // Back to idle after an answer; false when no further request may start.
  bool EndRequest(Connection* c);
  bool Remove(Connection* c);

 private:
  void StopAccepting();

  // Accepts connections and keeps those that have not sent a byte yet in
  // a lobby of sockets watched by this thread alone: a socket that stays
  // silent never costs a thread, and giving its place to a newcomer is a
  // plain close. A socket moves on to a connection thread with its first
  // byte (or its end).
  void AcceptLoop();

  // Accepts what the listener holds; a failure that ends serving is
  // returned.
  base::Error AcceptReady(int ep, std::chrono::milliseconds& backoff);

  // A new socket takes a place, the place of the least advanced connection
  // when the bound is reached, and waits in the lobby unless it has already
  // spoken.
  void Arrive(int ep, int fd);

  void LeaveLobby(int fd);

  // Closes lobby sockets whose handshake deadline has passed.
  void ExpireLobby();

  // Joins the threads of finished connections.
  void Reap();

  // Hands a socket that has spoken to a connection thread of its own.
  void Admit(int fd, Clock::time_point handshake_deadline);

  // A connection thread whose connection ended waits a while for the next
  // one instead of ending: starting a thread, and the crypto library's
  // set-up of a new thread's own state, would otherwise be paid again for
  // every connection. Null when none came (or the engine is going away),
  // and the thread ends.
  std::unique_ptr<Connection> NextHanded();

  // Connections that still count against their bound: evicted ones are on
  // their way out.
  int Talking() const { return static_cast<int>(conns_.size()) - evicted_; }
  bool PressedLocked() const;

  // Closes the oldest connection that has not sent a complete request
  // header yet (still in its handshake or its first header), so that
  // sockets which never send a request cannot lock real clients out. Among
  // those, one that has sent nothing at all goes first, then one still in
  // its handshake: a crowd of sockets that reconnect without a byte cannot
  // push out a client that is already talking. False when there is none,
  // or when evicted connections have not ended yet and the threads would
  // pile up.
  bool EvictOldestLocked();

  int listen_fd_;
  int wake_fd_ = -1;
  EngineLimits limits_;
  int port_;
  apiconfig::TLSContext tls_holder_;
  std::optional<ssl::context> tls_;
  Handler handler_;
  std::function<void(base::Error)> on_end_;
  std::unique_ptr<HangupWatcher> hangups_;
  std::thread accept_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Connection*> conns_;
  std::list<std::thread> running_;     // the threads of admitted connections
  std::vector<std::thread> finished_;  // of ended connections, not yet joined
  // Threads waiting for a connection to serve, and connections handed to
  // them not yet taken (each one took a waiting thread off parked_).
  static constexpr int kMaxParked = 16;
  static constexpr std::chrono::seconds kParkTime{10};
  std::condition_variable work_cv_;
  int parked_ = 0;
  std::deque<std::unique_ptr<Connection>> handed_;
  bool closing_ = false;  // the engine is being destroyed: parked threads end
  bool shutting_down_ = false;
  bool accept_stopped_ = false;
  int evicted_ = 0;     // members of conns_ closed to make room, not yet ended
  int lobby_size_ = 0;  // lobby_.size(), for the other threads
  uint64_t next_seq_ = 0;
  // Sockets that have not sent a byte yet, by descriptor; the accept
  // thread's alone.
  struct Waiting {
    uint64_t seq;
    Clock::time_point deadline;  // of the handshake
  };
  std::map<int, Waiting> lobby_;
};

}  // namespace httpapi::internal
