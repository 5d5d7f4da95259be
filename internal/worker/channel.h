// Wake-ups between the worker's threads and from other processes. A Channel
// holds at most one pending wake: any number of sends while one is pending
// count as one, and a send never blocks. It is a descriptor that polls
// readable while a wake is pending, so a thread can wait for the first of a
// wake, a timer and the end of a context in one poll. Thread-safe.
#pragma once

#include <initializer_list>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"

namespace worker {

class Channel {
 public:
  // A channel over a fresh eventfd; fails only when the process is out of
  // descriptors.
  static base::Result<std::shared_ptr<Channel>> New();
  // A channel over a descriptor whose 8-byte reads drain it (a timerfd).
  explicit Channel(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Offers one wake without blocking; a pending wake absorbs it.
  void Send() const;
  // Takes the pending wake, if any, without blocking.
  bool TryReceive() const;
  // Blocks until a wake arrives (and takes it) or ctx ends (its error).
  base::Error Receive(const base::Context& ctx) const;
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// Blocks until one of `fds` polls readable or ctx ends. Returns the index of
// the first ready descriptor in `fds`, or -1 once ctx has ended (a ready
// descriptor wins over the context's end). Negative descriptors never wake.
int WaitAny(const base::Context& ctx, std::initializer_list<int> fds);

}  // namespace worker
