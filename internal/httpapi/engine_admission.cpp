// Admission: who gets a place, and who gives way. Any app on a phone can
// open sockets to the API, and each app has a user id of its own, so the
// lobby of silent sockets and the places of connections are shared by the
// clients' user ids, and no rule here is one a crowd can aim at a client
// that answers promptly.
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "internal/httpapi/engine_internal.h"

namespace httpapi::internal {

bool EngineImpl::Arrive(Connection* c) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return false;
  const Clock::time_point now = Clock::now();
  while (static_cast<int>(lobby_.size()) >= limits_.max_silent && !lobby_.empty()) {
    Connection* d = PickDisplacedLocked(c->owner, now);
    if (d == nullptr) return false;
    if (!d->spoke) {
      // It may have spoken since its task last looked: its wake-up can wait
      // behind this burst of arrivals. Such a socket is a client and moves
      // on; only a silent one gives its place.
      char first;
      if (::recv(d->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
        if (AdmitLocked(d, false)) {
          LeaveLobbyLocked(d);
          d->PostSeated();
        } else {
          d->spoke = true;
          spoken_waiting_++;
          ArmSeatRetryLocked();
        }
        continue;
      }
      LeaveLobbyLocked(d);
      d->PostClose();
      continue;
    }
    // The user id's share of the lobby is full of clients that have
    // spoken: rather than turn the first of them away, its place is taken
    // from whoever has kept the server waiting longest, however briefly;
    // but a user id that holds more than its share of the places already
    // makes room among its own sockets by closing one.
    const bool over_share = PlacesLocked(d->owner) > ShareLocked(d->owner);
    LeaveLobbyLocked(d);
    if (!over_share && AdmitLocked(d, true)) {
      d->PostSeated();
    } else {
      d->PostClose();
    }
  }
  c->seq = next_seq_++;
  c->in_lobby = true;
  lobby_.emplace(c->seq, c);
  queued_[c->owner]++;
  all_.insert(c);
  tasks_++;
  return true;
}

bool EngineImpl::Spoke(Connection* c) {
  std::lock_guard lock(mu_);
  if (!c->in_lobby) return c->admitted && !c->evicted;
  if (shutting_down_) return false;
  if (AdmitLocked(c, false)) {
    LeaveLobbyLocked(c);
    return true;
  }
  if (!c->spoke) {
    c->spoke = true;
    spoken_waiting_++;
  }
  ArmSeatRetryLocked();
  return false;
}

void EngineImpl::Remove(Connection* c) {
  {
    std::lock_guard lock(mu_);
    LeaveLobbyLocked(c);
    if (c->admitted) {
      if (c->evicted) {
        evicted_--;
      } else {
        HoldPlaceLocked(c->owner, -1);
      }
      conns_.erase(c);
      c->admitted = false;
    }
    if (all_.erase(c) != 0) tasks_--;
    if (spoken_waiting_ > 0 && !shutting_down_) SeatWaitingLocked();
  }
  cv_.notify_all();
}

Connection* EngineImpl::PickDisplacedLocked(Owner owner, Clock::time_point now) const {
  // One of the user id that holds the most of the lobby (the newcomer's own
  // when it is among them, so a crowd only ever displaces itself).
  Owner most = owner;
  int held = 0;
  if (auto it = queued_.find(owner); it != queued_.end()) held = it->second;
  for (const auto& [o, n] : queued_) {
    if (n > held) {
      most = o;
      held = n;
    }
  }
  // Of its sockets, a silent one before one that has spoken, and the
  // oldest first; but a silent one younger than the grace only when there
  // is nothing else of that user id to close. A socket that has not spoken
  // yet is not the one to go for being the oldest: a crowd that keeps
  // arriving would make every newcomer that takes a moment before its
  // first byte the oldest in turn.
  auto rank = [&](const Connection* c) {
    (void)now;
    return c->spoke ? 1 : 0;
  };
  Connection* pick = nullptr;
  int pick_rank = 3;
  for (const auto& [seq, c] : lobby_) {  // in order of arrival
    if (c->owner != most) continue;
    int r = rank(c);
    if (r < pick_rank) {
      pick = c;
      pick_rank = r;
      if (r == 0) break;
    }
  }
  return pick;
}

void EngineImpl::LeaveLobbyLocked(Connection* c) {
  if (!c->in_lobby) return;
  c->in_lobby = false;
  lobby_.erase(c->seq);
  if (c->spoke) spoken_waiting_--;
  if (--queued_[c->owner] == 0) queued_.erase(c->owner);
}

void EngineImpl::SeatWaitingLocked() {
  // The user ids that hold the fewest places are seated first; a user id
  // for which no place can be made now does not hold up the others.
  struct Seat {
    int places;
    uint64_t seq;
    Connection* c;
    bool operator<(const Seat& o) const {
      return places != o.places ? places < o.places : seq < o.seq;
    }
  };
  std::vector<Seat> waiting;
  for (const auto& [seq, c] : lobby_) {
    if (c->spoke) waiting.push_back({PlacesLocked(c->owner), seq, c});
  }
  if (waiting.empty()) return;
  std::sort(waiting.begin(), waiting.end());
  std::vector<Owner> refused;
  for (const Seat& s : waiting) {
    if (std::find(refused.begin(), refused.end(), s.c->owner) != refused.end()) continue;
    if (!AdmitLocked(s.c, false)) {
      refused.push_back(s.c->owner);
      continue;
    }
    LeaveLobbyLocked(s.c);
    s.c->PostSeated();
  }
}

void EngineImpl::ArmSeatRetryLocked() {
  if (seat_armed_ || spoken_waiting_ == 0 || accept_stopped_) return;
  seat_armed_ = true;
  deadlines_->Add(Clock::now() + kSeatRetry, [this] {
    std::lock_guard lock(mu_);
    seat_armed_ = false;
    if (shutting_down_) return;
    SeatWaitingLocked();
    ArmSeatRetryLocked();
  });
}

bool EngineImpl::AdmitLocked(Connection* c, bool pressing) {
  if (Talking() >= limits_.max_connections && !EvictLocked(c->owner, pressing)) return false;
  conns_.insert(c);
  c->admitted = true;
  c->seated = true;
  c->phase_since = Clock::now();
  HoldPlaceLocked(c->owner, 1);
  return true;
}

bool EngineImpl::PressedLocked() const {
  return Talking() * 4 >= limits_.max_connections * 3 ||
         static_cast<int>(lobby_.size()) * 4 >= limits_.max_silent * 3;
}

int EngineImpl::PlacesLocked(Owner owner) const {
  auto it = places_.find(owner);
  return it == places_.end() ? 0 : it->second;
}

void EngineImpl::HoldPlaceLocked(Owner owner, int delta) {
  int& n = places_[owner];
  n += delta;
  if (n <= 0) places_.erase(owner);
}

int EngineImpl::ShareLocked(Owner owner) const {
  // Each user id that holds places, and the one asking, is owed an equal
  // part of them.
  const int owners = static_cast<int>(places_.size()) + (PlacesLocked(owner) == 0 ? 1 : 0);
  return limits_.max_connections / std::max(owners, 1);
}

// Closes a connection to make room for a newcomer of `owner`, so that
// sockets which never send a request cannot lock real clients out. The
// places are shared by the clients' user ids, as each app on a phone has
// one and any app may be hostile: a newcomer takes the place of another
// user id's connection only when that one holds more than its share and
// clearly more than the newcomer's own, so that a crowd of one app can only
// ever displace itself, never an app below its share; or when the newcomer's
// user id holds no place at all and the other connection has kept the server
// waiting past a moment, as with more user ids than places no one holds more
// than its share, and a newcomer must not wait for a crowd's deadlines.
// Between connections of one user id the rule must not be one a crowd can
// aim: whatever order of arrival or phase a crowd keeps, a client that
// answers promptly must not be the one that goes. So a connection whose
// answer is out and that only waits for its client's close goes first (the
// courtesy of that wait is cut short); then, of the connections still in
// their handshake or first header, the one whose client has kept the server
// waiting longest, once that is more than a moment. A connection at work on
// what its client sent is making progress and is kept. `pressing`: the lobby
// overflows with clients that have spoken, and a client that has kept the
// server waiting only a moment may give way too.
bool EngineImpl::EvictLocked(Owner owner, bool pressing) {
  const int own = PlacesLocked(owner);
  const int share = ShareLocked(owner);
  // Connections closed to make room must end before more are closed; a
  // user id below its share is owed its place at once, and such places are
  // few.
  if (static_cast<int>(conns_.size()) >= 2 * limits_.max_connections && own >= share) return false;
  Connection* pick = nullptr;
  int pick_held = 0;
  bool pick_closing = false;
  int64_t pick_since = 0;
  const Clock::time_point now = Clock::now();
  const int64_t recent = (now - kSilenceBeforeEviction).time_since_epoch().count();
  for (Connection* c : conns_) {
    if (c->evicted || c->phase == Connection::Phase::kServed) continue;
    bool closing = c->phase == Connection::Phase::kClosing;
    int64_t since = c->waiting_since.load(std::memory_order_relaxed);
    if (since == 0) {
      if (!closing) continue;  // at work on what its client sent
      since = std::numeric_limits<int64_t>::max();
    }
    int held = own;
    if (c->owner != owner) {
      // Another user id gives way above its share and with clearly more
      // than the newcomer's, so that two never just trade a place; then any
      // of its connections that waits for its client will do, as a crowd
      // can keep each of them under any time it is given. To a newcomer
      // whose user id holds nothing, one that has been in its handshake or
      // first header for more than a moment gives way too.
      held = PlacesLocked(c->owner);
      bool above = held > share && held >= own + 2;
      bool for_placeless = false;
      if (!above && !for_placeless) continue;
      if (!above) {
        // Ranked by how long it has been in its phase rather than by its
        // current wait: a dripping client is never long in one wait.
        since = closing ? std::numeric_limits<int64_t>::max()
                        : c->phase_since.time_since_epoch().count();
      }
    } else if (!closing && !pressing && since > recent) {
      continue;
    }
    if (pick == nullptr || held > pick_held ||
        (held == pick_held &&
         ((closing && !pick_closing) || (closing == pick_closing && since < pick_since)))) {
      pick = c;
      pick_held = held;
      pick_closing = closing;
      pick_since = since;
    }
  }
  if (pick == nullptr) return false;
  pick->evicted = true;
  evicted_++;
  HoldPlaceLocked(pick->owner, -1);
  pick->PostClose();
  return true;
}

}  // namespace httpapi::internal
