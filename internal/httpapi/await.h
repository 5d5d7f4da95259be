// Asio plumbing of this package's sources (never included from outside
// it): running one asynchronous operation to its end on a private
// io_context, so that the probe reads as sequential code while its
// deadline stays in the stream's timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "deps/erased_stream.h"

namespace httpapi::internal {

// The completion handler of every operation that Await runs. One named
// type for the whole package, so that an operation on a stream is compiled
// once however many call sites start it (a lambda per call site would be a
// new handler type, and a new copy of the operation, each time).
struct AwaitDone {
  boost::system::error_code* result;
  std::size_t* bytes;
  bool* done;

  void operator()(boost::system::error_code ec, std::size_t n = 0) const {
    *result = ec;
    if (bytes != nullptr) *bytes = n;
    *done = true;
  }
};

// Starts an operation by calling `start` with an AwaitDone and runs `io`
// until it completes (or runs out of work).
template <typename Start>
boost::system::error_code Await(boost::asio::io_context& io, Start&& start,
                                std::size_t* bytes = nullptr) {
  boost::system::error_code result;
  bool done = false;
  start(AwaitDone{&result, bytes, &done});
  io.restart();
  while (!done) {
    if (io.run_one() == 0) break;
  }
  return result;
}

}  // namespace httpapi::internal
