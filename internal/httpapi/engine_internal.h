// The connection engine's classes that its two sources share (never
// included from outside this package): engine.cpp listens, keeps the lobby
// of silent sockets, admits and evicts; engine_connection.cpp serves the
// requests of one admitted connection.
#pragma once

#include <openssl/ssl.h>
#include <semaphore.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Notices clients that hang up while their request's handler runs, so that
// a read's context ends with its client. One thread for the whole engine
// waits on every registered connection's socket for the peer's hang-up.
// A socket is registered while its requests run and armed for each by
// handing over that request's cancel function; a keep-alive connection stays
// registered from its second request on, so its requests cost no system
// call here. A hang-up that comes between requests is remembered and ends
// the next request at once, as a fresh registration of the half-closed
// socket does.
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
  // Ends the registration of a socket that stays open.
  void Unwatch(uint64_t key);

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

// One accepted connection, served on its own thread. The thread does the
// socket's I/O itself: TLS straight on the non-blocking socket, each step
// retried after poll() until the step's deadline, and the HTTP parser fed
// from the bytes read. No event loop, timer or extra descriptor per
// connection: a keep-alive request costs the read, the write and one poll.
class Connection final : public ResponseWriter {
 public:
  Connection(EngineImpl& engine, int fd, Clock::time_point handshake_deadline, Owner owner);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void Serve();
  // From another thread: closes the socket on this connection's thread,
  // at its next step on the socket or at once if it is waiting for one.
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

  // How far a connection has come. Until a complete request header has
  // arrived, and again once its last answer is out and it only waits for
  // the client's close, it may be closed to make room (a socket that has not
  // sent a byte yet waits in the engine's lobby instead).
  enum class Phase { kHandshake, kHeader, kServed, kClosing };

  const Owner owner;  // the user id of the client's socket

  // Guarded by the engine's mutex.
  bool idle = true;                 // waiting for a request's first byte
  Phase phase = Phase::kHandshake;  // only ever advances
  bool evicted = false;             // closed to make room for a newcomer

  // While the connection may be closed to make room: since when its thread
  // has waited for the client (steady clock, in nanoseconds), 0 while the
  // thread works on what the client sent. Written by the connection's
  // thread, read by whichever thread makes room.
  std::atomic<int64_t> waiting_since{0};

 private:
  enum class Step { kHandshake, kRead, kWrite, kShutdown };
  // What a step's deadline does when it passes: most close the socket at
  // once (nothing more is said on it); a body read only stops, so that a
  // refusal can still be written.
  enum class AtDeadline { kClose, kStop };
  using Deadline = std::optional<Clock::time_point>;

  void ServeTLS();
  bool ServeOne(bool first);
  void PlainAnswer(int status);
  base::Result<std::string> ReadBody(uint64_t limit);
  // Runs one TLS step to its end, waiting for the socket as the step asks.
  // A passed deadline gives beast::error::timeout, a close posted from
  // another thread asio::error::operation_aborted.
  ErrorCode Run(Step step, void* data, size_t len, size_t* done, Deadline deadline, AtDeadline at);
  ErrorCode Wait(short events, Deadline deadline, AtDeadline at);
  ErrorCode Failure(int ssl_error, int sys_errno);
  // Reads what the socket has into buf_.
  ErrorCode ReadSome(size_t most, Deadline deadline, AtDeadline at);
  // Feeds the parser from buf_ and the socket until it holds the header
  // (or the whole message): the errors of beast's http::read.
  ErrorCode ReadMessage(bool header_only, Deadline deadline, AtDeadline at);
  bool DrainBody();
  void SendRaw(std::string bytes, std::optional<Clock::time_point> deadline);
  void Finish();
  // Closes the socket; on this connection's thread only, as another
  // thread's close could let the number be reused under a running step.
  void CloseSocket();
  base::Error ReadError(const ErrorCode& ec) const;

  EngineImpl& engine_;
  // Whether this thread keeps waiting_since: the phase is one in which the
  // connection may give its place away. The connection's thread's own copy.
  bool exposed_ = true;
  uint64_t hangup_key_ = 0;  // this socket's registration with the engine's hang-up watcher
  int fd_;                   // -1 once closed; changed under close_mu_
  std::mutex close_mu_;
  std::atomic<bool> close_posted_{false};
  // The serving thread's wake-up descriptor while Serve runs (-1 before
  // and after), and whether PostClose signalled it; under close_mu_.
  int wake_fd_ = -1;
  bool woken_ = false;
  SSL* ssl_ = nullptr;
  const Clock::time_point handshake_deadline_;  // set when the socket was accepted
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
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

  // A new socket takes a place in the lobby, at the bound one of the user id
  // that holds the most of it, and waits there unless it has already
  // spoken. `peer`: the client's address, as accepted.
  void Arrive(int ep, int fd, const sockaddr_storage& peer);

  // The user id of the client of a socket accepted from `peer`.
  Owner OwnerOf(int fd, const sockaddr_storage& peer);

  // The lobby socket that gives way to a newcomer of `owner` at the bound:
  // one of the user id that holds the most of the lobby (the newcomer's own
  // when it is among them, so a crowd only ever displaces itself); of
  // those, a silent one before one that has spoken, and the oldest first.
  int PickDisplaced(Owner owner) const;

  void EnterLobby(int fd, uint64_t seq, Clock::time_point deadline, bool spoke, Owner owner);
  void LeaveLobby(int fd);

  // Takes a socket out of the lobby: on to a connection thread when it has
  // spoken, else closed. One that has spoken while every place is taken by
  // a connection at work stays, out of the watch, until a place is made for
  // it: a client is not turned away for a moment's crowd.
  void MoveOn(int ep, int fd, Clock::time_point deadline, bool spoke);

  // Gives places to the lobby's sockets that have spoken, in their order of
  // arrival, while places can be made.
  void SeatWaiting();

  // Closes lobby sockets whose handshake deadline has passed.
  void ExpireLobby();

  // Joins the threads of finished connections; the accept thread does it as
  // soon as one has ended, so that an idle server gives their stacks back
  // without waiting for the next connection.
  void Reap();

  // Hands a socket that has spoken to a connection thread of its own
  // (or closes it once the engine is stopping). False, the socket left as
  // it was, when no place can be made now. `pressing`: see EvictLocked.
  bool Admit(int fd, Clock::time_point handshake_deadline, Owner owner, bool pressing = false);

  // Where a parked connection thread waits for its next connection. A
  // connection is put straight into the slot of one thread and that thread
  // alone is woken, so it takes the connection without the engine's lock.
  // Slots belong to the engine and outlive their threads: the hand-over's
  // wake-up may still be on its way when the woken thread has moved on.
  // The semaphore is POSIX's, as the standard library's spins and yields
  // before it sleeps, which a parked thread has nothing to gain from.
  struct Slot {
    Slot() { ::sem_init(&ready, 0, 0); }
    ~Slot() { ::sem_destroy(&ready); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    sem_t ready;
    std::unique_ptr<Connection> conn;  // null with the wake-up: end the thread
  };

  // A connection thread whose connection ended waits a while for the next
  // one instead of ending: starting a thread, and the crypto library's
  // set-up of a new thread's own state, would otherwise be paid again for
  // every connection. Null when none came (or the engine is going away),
  // and the thread ends. `slot` is the thread's own, taken on its first
  // call.
  std::unique_ptr<Connection> NextHanded(Slot*& slot);

  // Connections that still count against their bound: evicted ones are on
  // their way out.
  int Talking() const { return static_cast<int>(conns_.size()) - evicted_; }
  bool PressedLocked() const;

  // Closes a connection to make room for a newcomer of `owner`, so that
  // sockets which never send a request cannot lock real clients out. The
  // places are shared by the clients' user ids, as each app on a phone has
  // one and any app may be hostile: a newcomer takes the place of another
  // user id's connection only when that one holds more than its share and
  // clearly more than the newcomer's own, so that a crowd of one app can
  // only ever displace itself, never an app below its share; between
  // connections of one user id the rule is the one below. The rule must not be
  // one a crowd can aim: whatever order of arrival or phase a crowd keeps,
  // a client that answers promptly must not be the one that goes. So a
  // connection whose answer is out and that only waits for its client's
  // close goes first (the courtesy of that wait is cut short); then, of the
  // connections still in their handshake or first header, the one whose
  // client has kept the server waiting longest, once that is more than a
  // moment. A connection whose thread is at work on what its client sent is
  // making progress and is kept.
  // False when there is none, or when evicted connections have not ended
  // yet and the threads would pile up. `pressing`: the lobby overflows with
  // clients that have spoken, and a client that has kept the server waiting
  // only a moment may give way too.
  bool EvictLocked(Owner owner, bool pressing);

  // Places held per user id (connections that count against the bound);
  // under mu_. An entry goes when its count reaches zero.
  int PlacesLocked(Owner owner) const;
  // The places each user id is owed while `owner` asks for one.
  int ShareLocked(Owner owner) const;
  void HoldPlaceLocked(Owner owner, int delta);

  // Gives back to the system what a crowd made the allocator hold, once
  // the engine has been quiet for a moment after enough work.
  void TrimIfQuiet();

  int listen_fd_;
  int wake_fd_ = -1;
  int reap_fd_ = -1;  // an ended connection thread tells the accept thread to join it
  EngineLimits limits_;
  int port_;
  apiconfig::TLSContext tls_holder_;
  Handler handler_;
  std::function<void(base::Error)> on_end_;
  std::unique_ptr<HangupWatcher> hangups_;
  std::thread accept_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Connection*> conns_;
  std::unordered_map<Owner, int> places_;  // talking connections per user id
  std::list<std::thread> running_;         // the threads of admitted connections
  std::vector<std::thread> finished_;      // of ended connections, not yet joined
  // The slots of threads waiting for a connection to serve, the one parked
  // last at the back: it is handed the next connection, as its memory is
  // the likeliest to be in the caches still. Few wait: with a thread
  // waiting for every place, under a crowd of one user id the connection
  // that has waited longest is often one that has waited only milliseconds,
  // so a client between the end of its handshake and its request is closed
  // for the crowd's next socket.
  static constexpr int kMaxParked = 16;
  static constexpr std::chrono::seconds kParkTime{10};
  std::vector<Slot*> parked_;
  std::vector<std::unique_ptr<Slot>> slots_;  // every slot made
  std::vector<Slot*> free_slots_;             // of ended threads
  bool closing_ = false;                      // the engine is being destroyed: parked threads end
  bool shutting_down_ = false;
  bool accept_stopped_ = false;
  int evicted_ = 0;        // members of conns_ closed to make room, not yet ended
  int lobby_size_ = 0;     // lobby_.size(), for the other threads
  uint64_t next_seq_ = 0;  // arrival order in the lobby
  // Sockets that have not sent a byte yet, or have and wait for a place, by
  // descriptor; the accept thread's alone.
  struct Waiting {
    uint64_t seq;
    Clock::time_point deadline;  // of the handshake
    bool spoke;                  // and waits for a place, out of the accept thread's watch
    Owner owner;
  };
  // How often sockets that wait for a place are tried again: a connection
  // at work needs only moments before it waits for its client and can give
  // way.
  static constexpr int kSeatRetryMs = 5;
  // How long a client in its handshake or first header must have kept its
  // connection waiting before that connection can give way.
  static constexpr std::chrono::milliseconds kSilenceBeforeEviction{250};
  std::map<int, Waiting> lobby_;
  std::unordered_map<Owner, int> queued_;  // lobby_ per user id; an entry goes at zero
  // The accept thread's: the lookup of clients' user ids, and the listener's
  // own address when it is a fixed one (else each socket's is asked for).
  PeerOwners owners_;
  std::optional<sockaddr_storage> local_;
  // Work since the allocator last gave memory back (sockets accepted,
  // connection threads ended), and when the engine last saw any; the
  // accept thread's.
  static constexpr int kWorkBeforeTrim = 16;
  static constexpr std::chrono::seconds kQuietBeforeTrim{1};
  int work_since_trim_ = 0;
  Clock::time_point last_work_{};
};

}  // namespace httpapi::internal
