// Beast's HTTP operations and Asio's whole-buffer reads and writes on
// erased::Stream, compiled once for the whole program.
#include "deps/erased_http.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace erased {
namespace {

namespace http = boost::beast::http;

// Bound to the stream's executor, where an unbound handler's completion
// went before: an erased handler's own executor (Boost 1.81) cannot be
// asked for the non-blocking posts of the composed operations.
auto Bind(Stream& stream, IoHandler handler) {
  return boost::asio::bind_executor(stream.get_executor(), std::move(handler));
}

}  // namespace

void AsyncWrite(Stream& stream, const StringRequest& request, IoHandler handler) {
  http::async_write(stream, request, Bind(stream, std::move(handler)));
}

void AsyncReadHeader(Stream& stream, FlatBuffer& buffer, BufferResponseParser& parser,
                     IoHandler handler) {
  http::async_read_header(stream, buffer, parser, Bind(stream, std::move(handler)));
}

void AsyncRead(Stream& stream, FlatBuffer& buffer, BufferResponseParser& parser,
               IoHandler handler) {
  http::async_read(stream, buffer, parser, Bind(stream, std::move(handler)));
}

void AsyncReadSome(Stream& stream, FlatBuffer& buffer, BufferResponseParser& parser,
                   IoHandler handler) {
  http::async_read_some(stream, buffer, parser, Bind(stream, std::move(handler)));
}

void AsyncReadHeader(Stream& stream, FlatBuffer& buffer, StringResponseParser& parser,
                     IoHandler handler) {
  http::async_read_header(stream, buffer, parser, Bind(stream, std::move(handler)));
}

void AsyncRead(Stream& stream, FlatBuffer& buffer, StringResponseParser& parser,
               IoHandler handler) {
  http::async_read(stream, buffer, parser, Bind(stream, std::move(handler)));
}

void AsyncWriteAll(Stream& stream, boost::asio::const_buffer buffer, IoHandler handler) {
  boost::asio::async_write(stream, buffer, Bind(stream, std::move(handler)));
}

void AsyncReadAll(Stream& stream, boost::asio::mutable_buffer buffer, IoHandler handler) {
  boost::asio::async_read(stream, buffer, Bind(stream, std::move(handler)));
}

}  // namespace erased
