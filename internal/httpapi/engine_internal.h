// The connection engine's classes that its sources share (never included
// from outside this package): engine.cpp runs the event loop's threads, the
// handler threads and the stop; engine_accept.cpp listens and accepts;
// engine_admission.cpp keeps the lobby of silent sockets, the places and
// who gives way; engine_connection.cpp is the task of one connection.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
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
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpapi/engine.h"
#include "internal/httpapi/peer_owner.h"

namespace httpapi::internal {

// The user id a client's socket counts under. Clients whose owner the
// kernel cannot tell (another host, or gone already) share this one.
using Owner = uint32_t;
inline constexpr Owner kUnknownOwner = ~Owner{0};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

class EngineImpl;
class Connection;

// A suspended task's way back: the completion handler it waits on, whatever
// its type.
struct Resumer {
  virtual ~Resumer() = default;
  virtual void Resume() = 0;
};
template <typename H>
struct ResumerOf final : Resumer {
  explicit ResumerOf(H&& h) : handler(std::move(h)) {}
  void Resume() override { std::move(handler)(); }
  H handler;
};

// Where a task waits for another part of the engine to wake it: `co_await
// Park(parking)` on the task's strand, `Unpark` on the same strand.
struct Parking {
  struct Start {
    Parking* p;
    template <typename Handler>
    void operator()(Handler handler) const {
      p->resume = std::make_unique<ResumerOf<Handler>>(std::move(handler));
    }
  };
  std::unique_ptr<Resumer> resume;
  void Unpark() {
    if (resume) {
      std::unique_ptr<Resumer> r = std::move(resume);
      r->Resume();
    }
  }
};
asio::awaitable<void> Park(Parking& parking);

// The engine's deadlines, on one timer descriptor that the event loop
// watches: armed for the earliest deadline only and disarmed when none is
// left, so that an idle engine has no timer at all and wakes for nothing.
// (Asio's own timers re-arm their descriptor every five minutes while none
// is due.) Callbacks run on a loop thread.
class Deadlines {
 public:
  explicit Deadlines(asio::io_context& io);
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;
  void Start();
  void Stop();
  // `fire` runs once `at` has passed, unless cancelled first; the key names
  // the deadline for Cancel (never 0).
  uint64_t Add(Clock::time_point at, std::function<void()> fire);
  void Cancel(uint64_t key);

 private:
  void Watch();
  void Expire();
  void ArmLocked();

  int fd_;
  asio::posix::stream_descriptor desc_;
  uint64_t expirations_ = 0;
  std::mutex mu_;
  uint64_t next_key_ = 0;
  Clock::time_point armed_for_ = Clock::time_point::max();  // max: disarmed
  struct Due {
    Clock::time_point at;
    uint64_t key;
    bool operator<(const Due& o) const { return at != o.at ? at < o.at : key < o.key; }
  };
  std::map<Due, std::function<void()>> due_;
  std::unordered_map<uint64_t, Clock::time_point> at_;
};

// Notices clients that hang up while their request's handler runs, so that
// a read's context ends with its client. One thread for the whole engine
// waits on every registered connection's socket for the peer's hang-up.
// A socket is registered while its requests run and armed for each by
// handing over that request's cancel function; a keep-alive connection stays
// registered from its second request on, so its requests cost no system
// call here. A hang-up that comes between requests is remembered and ends
// the next request at once, as a fresh registration of the half-closed
// socket does. The watch set's own descriptor is watched by the event loop,
// so the watcher costs no thread.
class HangupWatcher {
 public:
  // Its wait runs on `strand`, as does Stop.
  explicit HangupWatcher(const Strand& strand);
  ~HangupWatcher();
  void Start();
  // On a loop thread, before the loop ends.
  void Stop();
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
  // Ends the registration of a socket that stays open.
  void Unwatch(uint64_t key);

 private:
  struct Watched {
    uint64_t key;
    std::optional<base::CancelFunc> cancel;  // of the running request, if any
    bool hung;                               // the peer hung up; no longer in the epoll set
  };

  void Await();
  void Collect();

  int epoll_ = -1;
  asio::posix::stream_descriptor desc_;
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<int, Watched> watched_;
};

// The threads that run route handlers, never on the event loop: a download
// or an apply takes minutes, and a read may wait for a lock or the platform
// helper. Writes (every method but GET and HEAD) and reads each have a
// bound of their own, so that neither kind can take every thread from the
// other; past it a request waits for a thread of its kind. A thread that
// has had no work for a while ends, so an idle engine holds none.
class HandlerPool {
 public:
  enum class Kind { kRead, kWrite };
  // The write slots (8) and the expensive ones (4) bound what writes do
  // at once; a few more threads let the refusals of a burst be answered at
  // once instead of queued behind the writes that hold the slots.
  static constexpr int kWriteThreads = 16;
  // Reads take no slot; the expensive ones (4) and the platform helper's
  // queries are among them.
  static constexpr int kReadThreads = 12;

  // `reap` is asked to call Reap soon when a thread has ended, from a thread
  // that is not one of the pool's.
  explicit HandlerPool(std::function<void()> reap) : reap_(std::move(reap)) {}
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `c`'s request on a handler thread, now or when its kind has room.
  void Submit(Kind kind, std::shared_ptr<Connection> c);
  // The running request of `kind` on this thread no longer counts against
  // its bound: it became a long-lived stream, which the event hub bounds.
  void Release(Kind kind);
  // Joins the threads that have ended.
  void Reap();

 private:
  struct Task {
    Kind kind;
    std::shared_ptr<Connection> conn;
  };
  void RunThread(std::list<std::thread>::iterator self);
  int& Busy(Kind k) { return k == Kind::kRead ? busy_read_ : busy_write_; }
  int Bound(Kind k) const { return k == Kind::kRead ? kReadThreads : kWriteThreads; }
  std::deque<Task>& Waiting(Kind k) { return k == Kind::kRead ? wait_read_ : wait_write_; }

  static constexpr std::chrono::seconds kIdleTime{10};

  std::function<void()> reap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> ready_;  // counted against their kind's bound already
  std::deque<Task> wait_read_;
  std::deque<Task> wait_write_;
  int busy_read_ = 0;
  int busy_write_ = 0;
  int idle_ = 0;
  bool closing_ = false;
  std::list<std::thread> running_;
  std::vector<std::thread> finished_;
};

// One accepted socket and, once it has a place, its connection: a task on
// the engine's event loop, on a strand of its own. The task does the
// socket's I/O itself: TLS straight on the non-blocking socket, each step
// retried when the loop reports the socket ready, the step's deadline in
// one timer that fires only when it passes, and the HTTP parser fed from
// the bytes read. The request's handler runs on a handler thread, which
// also writes streams and bodies sent in pieces and reads the bodies the
// handler asks for (it waits for them either way); a whole answer is
// written, and an unread body drained, by the task once the handler has
// returned.
class Connection final : public ResponseWriter, public std::enable_shared_from_this<Connection> {
 public:
  // Takes over `fd` (closed with the connection).
  Connection(EngineImpl& engine, Strand strand, int fd, bool v6, Owner owner,
             Clock::time_point arrived, Clock::time_point handshake_deadline);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Strand& strand() const { return strand_; }
  bool open() const { return sock_.is_open(); }
  // The connection's task, from its arrival to its close.
  asio::awaitable<void> Task();
  // From any thread: closes the connection at its next step on the
  // socket, or at once if it is waiting for one.
  void PostClose();
  // From any thread: the engine gave this socket, which spoke and waited,
  // a place.
  void PostSeated();
  // On a handler thread: the request's handler and what follows it there.
  void RunHandler();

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

  // How far an admitted connection has come. Until a complete request
  // header has arrived, and again once its last answer is out and it only
  // waits for the client's close, it may be closed to make room.
  enum class Phase { kHandshake, kHeader, kServed, kClosing };

  const Owner owner;                // the user id of the client's socket
  const Clock::time_point arrived;  // accepted
  const int fd;                     // the socket's number, for the lobby's peeks

  // Guarded by the engine's mutex.
  bool in_lobby = false;            // has no place yet
  bool spoke = false;               // in the lobby: has sent its first byte, waits for a place
  bool seated = false;              // given a place while it waited in the lobby
  uint64_t seq = 0;                 // order of arrival
  bool admitted = false;            // holds (or held) a place
  bool idle = true;                 // waiting for a request's first byte
  Phase phase = Phase::kHandshake;  // only ever advances
  bool evicted = false;             // closed to make room for a newcomer
  Clock::time_point phase_since{};  // when its handshake began

  // While the connection may be closed to make room: since when it has
  // waited for its client (steady clock, in nanoseconds), 0 while it works
  // on what the client sent. Written by the connection's task, read by
  // whichever thread makes room.
  std::atomic<int64_t> waiting_since{0};

 private:
  enum class Step { kHandshake, kRead, kWrite, kShutdown };
  using Deadline = std::optional<Clock::time_point>;

  // One TLS step once: done (0), the socket to wait for (POLLIN or
  // POLLOUT), or a failure in `ec` (-1).
  int TryStep(Step step, void* data, size_t len, size_t* done, ErrorCode& ec);
  ErrorCode Failure(int ssl_error, int sys_errno);

  // The starts of the task's two kinds of wait that are not a plain
  // socket's or timer's (engine_connection.cpp).
  struct ReadinessWait;
  struct HandlerWait;

  // The task's side, on the connection's strand.
  asio::awaitable<bool> Lobby();
  asio::awaitable<ErrorCode> WaitFor(short events, Deadline deadline);
  asio::awaitable<ErrorCode> RunAsync(Step step, void* data, size_t len, size_t* done,
                                      Deadline deadline);
  asio::awaitable<ErrorCode> ReadSomeAsync(size_t most, Deadline deadline);
  asio::awaitable<ErrorCode> ReadMessageAsync(bool header_only, Deadline deadline);
  asio::awaitable<void> WritePending();
  asio::awaitable<bool> DrainBodyAsync();
  asio::awaitable<void> SendAsync(std::string bytes, Deadline deadline);
  asio::awaitable<bool> ServeOne(bool first);
  asio::awaitable<void> Finish();
  // Runs the handler on a handler thread and resumes once it has returned.
  asio::awaitable<void> Dispatch(HandlerPool::Kind kind);
  // The checks of a request's header before any handler sees it; false
  // with the refusal's status.
  bool CheckRequest(Request& req, int& refusal);
  // A refusal's whole answer; the connection ends after it.
  std::string PlainAnswer(int status);
  void CloseSocket();

  // The handler thread's side: each step waits in poll() beside the
  // thread's wake-up descriptor.
  ErrorCode RunSync(Step step, void* data, size_t len, size_t* done, Deadline deadline,
                    bool stop_only);
  ErrorCode WaitSync(short events, Deadline deadline, bool stop_only);
  ErrorCode ReadSomeSync(size_t most, Deadline deadline, bool stop_only);
  ErrorCode ReadMessageSync(bool header_only, Deadline deadline, bool stop_only);
  base::Result<std::string> ReadBody(uint64_t limit);
  bool DrainBodySync();
  void SendSync(std::string bytes, Deadline deadline);
  base::Error ReadError(const ErrorCode& ec) const;

  EngineImpl& engine_;
  Strand strand_;
  tcp::socket sock_;
  uint64_t wait_gen_ = 0;    // the task's current wait, so a stale timer leaves it alone
  bool timed_out_ = false;   // the current wait's deadline passed
  bool exposed_ = true;      // the phase is one in which the connection may give way
  bool on_handler_ = false;  // the handler thread has the socket (strand's)
  bool dead_ = false;        // a step's deadline passed: nothing more is said on the socket
  uint64_t hangup_key_ = 0;  // this socket's registration with the hang-up watcher
  std::mutex close_mu_;
  std::atomic<bool> close_posted_{false};
  // The handler thread's wake-up descriptor while it has the socket (-1
  // otherwise), and whether PostClose signalled it; under close_mu_.
  int wake_fd_ = -1;
  bool woken_ = false;
  // Resumes the task once the handler has returned.
  std::unique_ptr<Resumer> resume_;
  // Where the task waits for a place in the lobby (strand's).
  Parking seat_parking_;
  std::optional<HandlerPool::Kind> counted_;  // the pool bound the running request counts in
  SSL* ssl_ = nullptr;
  const Clock::time_point handshake_deadline_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Request> req_;
  bool first_request_ = true;
  Clock::time_point read_deadline_{};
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
  std::optional<int> pending_status_;  // a whole answer for the task to write
  std::string pending_body_;
  uint64_t pending_length_ = 0;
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
  SSL_CTX* tls() const { return tls_holder_.get(); }
  const Handler& handler() const { return handler_; }
  HangupWatcher& hangups() { return *hangups_; }
  HandlerPool& pool() { return *pool_; }
  asio::io_context& io() { return io_; }
  Deadlines& deadlines() { return *deadlines_; }

  // The deadline of a handshake or header phase that starts now: the short
  // one while the connections are near their bound.
  std::chrono::nanoseconds PhaseLimit(std::chrono::nanoseconds usual,
                                      std::chrono::nanoseconds pressed);
  // Records how far `c` has come (kServed: a complete request header
  // arrived, which ends its exposure to eviction); false when it was
  // evicted first.
  bool Advance(Connection* c, Connection::Phase phase);
  bool BeginRequest(Connection* c);
  // Back to idle after an answer; false when no further request may start.
  bool EndRequest(Connection* c);

  // Admission (engine_admission.cpp).

  // A new socket takes a place in the lobby, at its bound one of the user
  // id that holds the most of it; false when it is to be closed at once.
  bool Arrive(Connection* c);
  // A lobby socket spoke: it gets a place (true), or waits in the lobby
  // for one.
  bool Spoke(Connection* c);
  // The connection's task has ended: whatever it held is given back.
  void Remove(Connection* c);

  // Work done (a socket accepted, a handler thread ended): the allocator
  // gives back what a crowd made it hold once the engine has been quiet
  // for a moment.
  void NoteWork(int amount);

 private:
  friend class Connection;

  // engine_accept.cpp: accepts until the stop.
  asio::awaitable<void> AcceptLoop();
  struct ListenerWait;
  Owner OwnerOf(int fd, const sockaddr_storage& peer);
  void StopAccepting();
  void RunLoop();

  // The lobby socket that gives way to a newcomer of `owner` at the bound,
  // or null.
  Connection* PickDisplacedLocked(Owner owner, Clock::time_point now) const;
  void LeaveLobbyLocked(Connection* c);
  // Gives places to the lobby's sockets that have spoken, the user ids
  // that hold the fewest places first, while places can be made.
  void SeatWaitingLocked();
  // Runs SeatWaitingLocked again soon while sockets wait for a place: a
  // connection at work needs only moments before it waits for its client
  // and can give way.
  void ArmSeatRetryLocked();
  bool AdmitLocked(Connection* c, bool pressing);
  int Talking() const { return static_cast<int>(conns_.size()) - evicted_; }
  bool PressedLocked() const;
  // Closes a connection to make room for a newcomer of `owner` (the rules
  // are in engine_admission.cpp); false when there is none.
  bool EvictLocked(Owner owner, bool pressing);
  int PlacesLocked(Owner owner) const;
  int ShareLocked(Owner owner) const;
  void HoldPlaceLocked(Owner owner, int delta);
  void TrimLaterLocked();

  int listen_fd_;  // until the acceptor takes it over
  bool v6_ = false;
  EngineLimits limits_;
  int port_;
  apiconfig::TLSContext tls_holder_;
  Handler handler_;
  std::function<void(base::Error)> on_end_;

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<tcp::acceptor> acceptor_;
  Strand accept_strand_;
  Parking accept_parking_;  // the accept task's pause after running out of descriptors
  std::unique_ptr<Deadlines> deadlines_;
  std::vector<std::thread> loop_threads_;
  std::unique_ptr<HangupWatcher> hangups_;
  std::unique_ptr<HandlerPool> pool_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool accept_ended_ = false;
  bool accept_stopped_ = false;
  bool shutting_down_ = false;
  bool seat_armed_ = false;
  int tasks_ = 0;                          // connection tasks not yet ended
  std::set<Connection*> all_;              // every live connection task's connection
  std::set<Connection*> conns_;            // those that hold (or held) a place
  std::unordered_map<Owner, int> places_;  // talking connections per user id
  int evicted_ = 0;                        // members of conns_ closed to make room, not yet ended
  uint64_t next_seq_ = 0;
  std::map<uint64_t, Connection*> lobby_;  // by order of arrival
  int spoken_waiting_ = 0;                 // lobby members that spoke and wait for a place
  std::unordered_map<Owner, int> queued_;  // lobby_ per user id; an entry goes at zero

  // How long a client in its handshake or first header must have kept its
  // connection waiting before that connection can give way to one of its
  // own user id.
  static constexpr std::chrono::milliseconds kSilenceBeforeEviction{250};
  // A silent socket this young is closed for a newcomer of its user id
  // only when that id has no other socket to close: a client's own
  // connect may take a moment before its first byte, and under a crowd of
  // its own user id it would otherwise be the oldest in turn.
  static constexpr std::chrono::milliseconds kSilentGrace{100};
  static constexpr std::chrono::milliseconds kSeatRetry{5};
  // How long a connection must have been in its handshake or first header
  // before a newcomer of a user id that holds no place may take its place:
  // long enough for a prompt client to be through both.
  static constexpr std::chrono::milliseconds kNewcomerGrace{50};

  // The accept task's: the lookup of clients' user ids, and the listener's
  // own address when it is a fixed one (else each socket's is asked for).
  PeerOwners owners_;
  std::optional<sockaddr_storage> local_;
  // Work since the allocator last gave memory back, and when the engine
  // last saw any.
  static constexpr int kWorkBeforeTrim = 16;
  static constexpr std::chrono::seconds kQuietBeforeTrim{1};
  std::atomic<int> work_since_trim_{0};
  std::atomic<int64_t> last_work_{0};
  bool trim_armed_ = false;  // under mu_
};

}  // namespace httpapi::internal
