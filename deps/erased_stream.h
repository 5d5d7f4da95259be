// A byte stream behind which the transport's own operations are compiled
// once, in deps/erased_stream.cpp. A composed operation (an HTTP read or
// write, asio::async_write) run on the transport directly instantiates the
// whole of the transport's machinery (TLS engine steps, socket reactor ops,
// the timer of a beast::tcp_stream) for every distinct composed operation
// and completion handler; run on this stream it reaches the transport
// through one type-erased read and one type-erased write. So TLS and plain
// connections also share one stream type and one instantiation of each
// operation.
//
// Only for sources that use Asio anyway; never include it from a package's
// public header.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace erased {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
using MutableBuffers = std::vector<boost::asio::mutable_buffer>;
using ConstBuffers = std::vector<boost::asio::const_buffer>;

// An AsyncReadStream and AsyncWriteStream. The buffers of each call are
// handed on whole, so the transport sees the same scatter/gather lists.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  virtual ~Stream() = default;
  virtual executor_type get_executor() = 0;

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, MutableBuffers b) { ReadSome(std::move(b), std::move(h)); }, token,
        Collect<MutableBuffers>(buffers));
  }

  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, ConstBuffers b) { WriteSome(std::move(b), std::move(h)); }, token,
        Collect<ConstBuffers>(buffers));
  }

 protected:
  virtual void ReadSome(MutableBuffers buffers, IoHandler handler) = 0;
  virtual void WriteSome(ConstBuffers buffers, IoHandler handler) = 0;

 private:
  template <typename Out, typename Sequence>
  static Out Collect(const Sequence& buffers) {
    Out out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers),
              end = boost::asio::buffer_sequence_end(buffers);
         it != end; ++it) {
      out.emplace_back(*it);
    }
    return out;
  }
};

// The stream over a transport held by reference. Defined, and instantiated
// for each transport the program uses, in deps/erased_stream.cpp: another
// transport fails to link rather than compiling its operations here.
template <typename Next>
class Over final : public Stream {
 public:
  explicit Over(Next& next) : next_(next) {}
  executor_type get_executor() override;

 protected:
  void ReadSome(MutableBuffers buffers, IoHandler handler) override;
  void WriteSome(ConstBuffers buffers, IoHandler handler) override;

 private:
  Next& next_;
};

// The TLS handshake of a TLS transport, compiled once beside the stream
// (same transports as Over).
template <typename Tls>
void AsyncHandshake(Tls& tls, boost::asio::ssl::stream_base::handshake_type type, Handler handler);

}  // namespace erased
