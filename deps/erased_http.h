// The HTTP/1 operations of the program's clients, each compiled
// once, in deps/erased_http.cpp, for erased::Stream and a type-erased
// completion handler. Beast's composed reads and writes are the bulk of the
// code of the sources that use them; instantiated per source and per
// handler type they were most of those sources' compile time.
//
// Only for sources that use Asio anyway; never include it from a package's
// public header.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "deps/erased_stream.h"

namespace erased {

using FlatBuffer = boost::beast::flat_buffer;
using StringRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BufferResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
using StringResponseParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

// boost::beast::http::async_write.
void AsyncWrite(Stream& stream, const StringRequest& request, IoHandler handler);

// boost::beast::http::async_read_header, async_read and async_read_some.
void AsyncReadHeader(Stream& stream, FlatBuffer& buffer, BufferResponseParser& parser,
                     IoHandler handler);
void AsyncRead(Stream& stream, FlatBuffer& buffer, BufferResponseParser& parser, IoHandler handler);
void AsyncReadSome(Stream& stream, FlatBuffer& buffer, BufferResponseParser& parser,
                   IoHandler handler);
void AsyncReadHeader(Stream& stream, FlatBuffer& buffer, StringResponseParser& parser,
                     IoHandler handler);
void AsyncRead(Stream& stream, FlatBuffer& buffer, StringResponseParser& parser, IoHandler handler);

// boost::asio::async_write and async_read of exactly the buffer.
void AsyncWriteAll(Stream& stream, boost::asio::const_buffer buffer, IoHandler handler);
void AsyncReadAll(Stream& stream, boost::asio::mutable_buffer buffer, IoHandler handler);

}  // namespace erased
