/*
 * Implements wake-ups on an eventfd counter: Send adds one, TryReceive reads the counter back to
 * zero, and Receive alternates waiting and taking until it gets a wake or the context ends.
 */
#include "internal/worker/channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/base/text.h"

namespace worker {

base::Result<std::shared_ptr<Channel>> Channel::New() {
  // Non-blocking mode lets TryReceive return false when nothing is pending instead of hanging in
  // read.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::SyscallError("eventfd", errno);
  return std::make_shared<Channel>(base::UniqueFd(fd));
}

void Channel::Send() const {
  uint64_t one = 1;
  // The counter only overflows after 2^64-2 unread sends; EAGAIN then still
  // leaves a wake pending, which is all a send promises.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Channel::TryReceive() const {
  uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), &count, sizeof count);
    if (n == sizeof count) return count > 0;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

base::Error Channel::Receive(const base::Context& ctx) const {
  for (;;) {
    if (WaitAny(ctx, {fd_.get()}) < 0) return ctx.Err();
    // Another thread may take the wake between the poll and this read; the loop then waits again.
    if (TryReceive()) return {};
  }
}

int WaitAny(const base::Context& ctx, std::initializer_list<int> fds) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
  polls.push_back(pollfd{ctx.DoneFd(), POLLIN, 0});
  for (;;) {
    int n = ::poll(polls.data(), polls.size(), -1);
    if (n < 0 && errno != EINTR) return -1;
    // Stops short of the last entry, the context's descriptor, which has no index in fds.
    for (size_t i = 0; i + 1 < polls.size(); i++) {
      if (polls[i].revents != 0) return static_cast<int>(i);
    }
    if (ctx.Done()) return -1;
  }
}

}  // namespace worker
