// Asio plumbing of this package's sources (never included from outside
// it): running one asynchronous operation to its end on a private
// io_context, so that a connection reads as sequential code while its
// deadlines stay in the stream's timer.
#pragma once

#include <boost/asio.hpp>
#include <cstddef>

namespace httpapi::internal {

template <typename Start>
boost::system::error_code Await(boost::asio::io_context& io, Start&& start, std::size_t* bytes = nullptr) {
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, std::size_t n = 0) {
    result = ec;
    if (bytes != nullptr) *bytes = n;
    done = true;
  });
  io.restart();
  while (!done) {
    if (io.run_one() == 0) break;
  }
  return result;
}

}  // namespace httpapi::internal
