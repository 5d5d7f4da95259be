// The transports' operations behind erased::Stream, compiled once for the
// whole program.
#include "deps/erased_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace erased {

// The handlers are bound to the transport's executor: an erased handler's
// own executor (Boost 1.81) cannot be asked for the non-blocking posts that
// the TLS layers make.

template <typename Next>
Stream::executor_type Over<Next>::get_executor() {
  return next_.get_executor();
}

template <typename Next>
void Over<Next>::ReadSome(MutableBuffers buffers, IoHandler handler) {
  next_.async_read_some(std::move(buffers),
                        boost::asio::bind_executor(next_.get_executor(), std::move(handler)));
}

template <typename Next>
void Over<Next>::WriteSome(ConstBuffers buffers, IoHandler handler) {
  next_.async_write_some(std::move(buffers),
                         boost::asio::bind_executor(next_.get_executor(), std::move(handler)));
}

template <typename Tls>
void AsyncHandshake(Tls& tls, boost::asio::ssl::stream_base::handshake_type type, Handler handler) {
  tls.async_handshake(type, boost::asio::bind_executor(tls.get_executor(), std::move(handler)));
}

using Socket = boost::asio::ip::tcp::socket;
using SocketTLS = boost::asio::ssl::stream<Socket&>;
using BeastTLS = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template class Over<Socket>;
template class Over<SocketTLS>;
template class Over<BeastTLS>;

template void AsyncHandshake(SocketTLS&, boost::asio::ssl::stream_base::handshake_type, Handler);
template void AsyncHandshake(BeastTLS&, boost::asio::ssl::stream_base::handshake_type, Handler);

}  // namespace erased
