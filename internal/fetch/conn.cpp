/*
 * Carries out one HTTP/1.1 exchange over a connection of its own: it connects directly or through
 * an HTTP or SOCKS5 proxy, adds TLS for https, sends a request, reads the final response header
 * and then the body. Blocking calls are built from asynchronous ones: a step starts an operation
 * on the private io_context and runs the loop until a flag is set or the context ends, when the
 * socket is closed. The calls go in order, Connect, Send, then ReadBody, because they hand on the
 * same socket, buffer_ and parser_; body bytes that arrive with the header wait in buffer_ for
 * ReadBody.
 */
#include "internal/fetch/conn.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <vector>

#include "deps/erased_http.h"
#include "internal/base/text.h"
#include "internal/fetch/errors.h"
#include "internal/fetch/net_internal.h"

namespace fetch {
namespace {

namespace asio = internal::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using base::url::URL;
using internal::OpDone;
using internal::tcp;

// Turns three bytes at a time into a 24-bit number and cuts it into four 6-bit indexes. For "a:b"
// the number is 0x613A62, the indexes are 24, 19, 41 and 34, and the text is "YTpi".
std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes of 0x80 and above from being sign-extended over their
    // neighbours.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // One or two bytes left over are padded to a full group of four: "a" gives "YQ==" and "ab" gives
  // "YWI=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Prefers the certificate verification result, which names the actual reason, to the general
// handshake error. A null `ssl` skips that check, and an error without a message still yields a
// text.
std::string SSLErrorText(const boost::system::error_code& ec, SSL* ssl) {
  if (ssl != nullptr) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK)
      return std::string("failed to verify certificate: ") + X509_verify_cert_error_string(v);
  }
  std::string m = ec.message();
  return m.empty() ? "handshake failure" : base::ToLowerASCII(m);
}

}  // namespace

namespace internal {

// Reads a gzip stream (several members allowed) into `out`. Outside the
// anonymous namespace: a body read in progress, a member of the connection,
// holds one.
class Gunzip {
 public:
  // Window bits of 15 allow the largest window; adding 16 makes zlib accept a gzip wrapper only.
  Gunzip() { inflateInit2(&zs_, 15 + 16); }
  ~Gunzip() { inflateEnd(&zs_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Feeds compressed bytes; appends decoded bytes to `out` but stops once
  // `out` holds more than `limit` bytes.
  base::Error Feed(const char* data, size_t n, std::string& out, size_t limit) {
    // zlib's input pointer is not const by default, hence the cast; inflate only reads through it.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    while (zs_.avail_in > 0 && out.size() <= limit) {
      // The previous member ended, perhaps in an earlier Feed call, and more bytes follow, so they
      // must start another member. zlib has to be reset before it will decode again.
      if (ended_) {
        inflateReset(&zs_);
        ended_ = false;
      }
      // The limit is checked between steps of up to 64 KiB, so `out` can pass it by as much as one
      // such buffer.
      std::array<char, 65536> buf;
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs_.avail_out = buf.size();
      int rc = inflate(&zs_, Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - zs_.avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        started_ = true;
        continue;
      }
      // No progress was possible with what is at hand; this is not corruption, and the stream can
      // go on with the next input.
      if (rc == Z_BUF_ERROR) break;
      if (rc != Z_OK) {
        // Only a failure before any step succeeded and before any output is called a bad header.
        // Later ones carry zlib's own message when it has one.
        if (!started_ && zs_.total_out == 0) return base::Error::New("gzip: invalid header");
        return base::Error::New(std::string("gzip: ") +
                                (zs_.msg != nullptr ? zs_.msg : "corrupt input"));
      }
      started_ = true;
      // Output may be pending with no input left.
      while (zs_.avail_in == 0 && zs_.avail_out == 0 && out.size() <= limit) {
        zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs_.avail_out = buf.size();
        rc = inflate(&zs_, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - zs_.avail_out);
        if (rc == Z_STREAM_END) ended_ = true;
        if (rc != Z_OK) break;
      }
    }
    return {};
  }
  // True only while the input fed so far ends exactly at the end of a member; the first byte of a
  // further member makes it false again.
  bool Complete() const { return ended_; }

 private:
  z_stream zs_{};
  bool ended_ = false;
  bool started_ = false;
};

}  // namespace internal

// Builds a client context for TLS 1.2 and later. With `insecure` it returns before the trust store
// is acquired, so no certificates are loaded. Otherwise the peer must verify, and if no store is
// obtained the context keeps the empty one it was created with.
std::unique_ptr<ssl::context> NewTLSContext(const base::Context& ctx, const Hooks& hooks,
                                            bool insecure) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = tls->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // ALPN names are length-prefixed: 8 is the length of "http/1.1". Nothing else is offered because
  // the parser used here reads HTTP/1 only.
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN);
  if (insecure) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return tls;
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // The context takes a reference of its own.
  if (X509_STORE* store = internal::AcquireTrustStore(ctx, hooks.trust, hooks.read_certificates)) {
    SSL_CTX_set1_cert_store(c, store);
    X509_STORE_free(store);
  }
  return tls;
}

// REQUIRES: `u.user` is set, as it is dereferenced unchecked. User "a" with password "b" gives
// "Basic YTpi".
std::string BasicAuth(const URL& u) {
  return "Basic " + Base64(u.user->username + ":" + u.user->password);
}

// Keeps references to both contexts and the hooks, and a plain pointer to the TLS context, so all
// of these must outlive the connection. Operations run under ctx_; parent_ is consulted only to
// word the error when ctx_ has ended.
struct ClientConn::Impl {
  Impl(const base::Context& parent, const base::Context& ctx, std::chrono::milliseconds timeout,
       std::string what, const Hooks& hooks, ssl::context* tls)
      : parent_(parent),
        ctx_(ctx),
        timeout_(timeout),
        what_(std::move(what)),
        hooks_(hooks),
        tls_ctx_(tls) {
    NewParser();
  }

  // Once ctx_ has ended, whatever error came back is replaced by the context's own, since closing
  // the socket makes operations fail with errors that hide the real cause.
  base::Error Connect(const URL& url, const std::optional<URL>& proxy, bool& absolute_form) {
    base::Error e = ConnectImpl(url, proxy, absolute_form);
    if (!e.ok() && !ctx_.Err().ok()) return CtxError();
    return e;
  }

  base::Error Send(const ClientConn::Request& req) {
    base::Error e = SendImpl(req);
    if (!e.ok() && !ctx_.Err().ok()) return CtxError();
    return e;
  }

  // Meaningful once Send has succeeded; parser_ then holds the final response and no informational
  // one.
  int status() const { return parser_->get().result_int(); }
  // A field that occurs several times gives one entry for each occurrence.
  Headers response_headers() const {
    Headers h;
    for (const auto& f : parser_->get())
      h.push_back({std::string(f.name_string()), std::string(f.value())});
    return h;
  }

  // Appends to `out`, so what it already holds counts toward `max_bytes`. The limit is a point to
  // stop at and not an exact cut: decoded gzip or chunked data may run somewhat past it. On
  // failure the bytes read so far stay in `out`.
  base::Error ReadBody(std::string& out, bool gzip, size_t max_bytes) {
    body_.emplace(out, max_bytes);
    if (gzip) body_->gz.emplace();
    // A declared length saves the copies of a growing buffer.
    if (boost::optional<uint64_t> len = parser_->content_length(); len && !gzip) {
      // Capping at max_bytes keeps a huge declared length from reserving more than the caller
      // accepts. For gzip the declared length counts compressed bytes and would say nothing about
      // `out`.
      out.reserve(static_cast<size_t>(std::min<uint64_t>(*len, max_bytes)));
    }
    base::Error e = ReadBodyImpl();
    // Body refers to the caller's `out` and the read handlers go through body_, so it must live
    // while a read is pending and no longer than this call.
    body_.reset();
    return e;
  }

  // Reads the body in one run of the event loop: each read, when it
  // completes, hands its bytes on and starts the next, so the loop turns
  // about once per read of the connection. Running a whole composed HTTP read
  // per step took some thirty turns (and as many polls) per TLS record.
  base::Error ReadBodyImpl() {
    Body& b = *body_;
    // The parser is already done when the header alone settles that there is no body, as with a
    // 204 status or a declared length of 0.
    if (parser_->is_done()) return {};
    b.chunked = parser_->chunked();
    if (b.chunked) {
      // Lets one put call run on through several chunk headers and chunk bodies where it would
      // otherwise return after each.
      parser_->eager(true);
      // What came in with the header is parsed before anything is read.
      ParseChunked();
    } else {
      // A body that is not chunked bypasses the parser from here on. `remaining` counts down what
      // is left, or stays unset when only the connection's end ends the body. With a length of 100
      // and 30 bytes in buffer_, 30 are delivered at once and 70 are still to be read.
      if (boost::optional<uint64_t> left = parser_->content_length_remaining()) b.remaining = *left;
      // What came in with the header already belongs to the body.
      const size_t n = b.remaining
                           ? static_cast<size_t>(std::min<uint64_t>(buffer_.size(), *b.remaining))
                           : buffer_.size();
      if (n > 0) {
        Deliver(static_cast<const char*>(buffer_.data().data()), n);
        buffer_.consume(n);
        if (b.remaining) *b.remaining -= n;
      }
      // An unset `remaining` does not compare equal to 0, so a body without a declared length is
      // not ended here.
      if (b.error.ok() && !b.Full() && b.remaining == uint64_t{0}) b.ended = true;
    }
    if (!b.Stopped()) {
      // Starts the chain only when the buffered bytes did not already settle the body. The
      // handlers then keep it going until one sets `stopped`; if the context ends first, closing
      // the socket makes the pending read fail.
      ReadNext();
      base::Error waited = internal::RunUntil(ctx_, io_, b.stopped, [&] {
        boost::system::error_code ignored;
        sock_.shutdown(tcp::socket::shutdown_both, ignored);
        sock_.close(ignored);
      });
      if (!waited.ok()) return CtxError();
    }
    if (!b.error.ok()) return b.error;
    // Nothing past the limit is read, so a failure further on is never seen.
    if (b.Full()) return {};
    // An empty body holds no gzip member at all, which is no error.
    if (b.gz && b.compressed > 0 && !b.gz->Complete()) return base::Error::New("unexpected EOF");
    return {};
  }

  // Starts the next read of the body; its completion continues the chain.
  void ReadNext() {
    Body& b = *body_;
    // Chunked data is read into buffer_ because the parser must see the framing; prepare here is
    // matched by commit in OnChunkedRead.
    if (b.chunked) {
      stream_->async_read_some(
          buffer_.prepare(kBodyReadBytes),
          [this](const boost::system::error_code& ec, size_t n) { OnChunkedRead(ec, n); });
      return;
    }
    size_t step = b.scratch.size();
    // Without gzip, a read asks for no more than the room left: with a limit of 100000 and 65536
    // bytes in `out`, the step is 34464. Compressed sizes do not tell the decoded size, so gzip is
    // left out. The step is never 0, as callers come here only while the body is not stopped.
    if (!b.gz) step = std::min(step, b.max_bytes - b.out.size());
    if (b.remaining) step = static_cast<size_t>(std::min<uint64_t>(step, *b.remaining));
    stream_->async_read_some(
        asio::buffer(b.scratch.data(), step),
        [this](const boost::system::error_code& ec, size_t n) { OnRead(ec, n); });
  }

  void OnRead(const boost::system::error_code& ec, size_t n) {
    Body& b = *body_;
    // Bytes are handed on before `ec` is looked at, so a read that brings both data and an error
    // loses nothing.
    if (n > 0) {
      Deliver(b.scratch.data(), n);
      if (b.remaining) *b.remaining -= n;
    }
    // The order matters: a full or completed body outranks an error of the same read. An end of
    // file counts as success only without a declared length; with bytes still remaining it becomes
    // "unexpected EOF". A TLS stream cut off without its closing message reports stream_truncated,
    // not eof, and so is an error too.
    if (b.error.ok() && !b.Full()) {
      if (b.remaining == uint64_t{0}) {
        b.ended = true;
      } else if (ec == asio::error::eof && !b.remaining) {
        b.ended = true;  // the connection's end is the body's end
      } else if (ec) {
        b.error = ReadError(ec);
      }
    }
    if (b.Stopped()) {
      b.stopped = true;
    } else {
      ReadNext();
    }
  }

  void OnChunkedRead(const boost::system::error_code& ec, size_t n) {
    Body& b = *body_;
    // Commits exactly what was read and parses it first, so that a final chunk arriving together
    // with an error still completes the body.
    buffer_.commit(n);
    ParseChunked();
    if (b.error.ok() && !b.Full() && !b.ended && ec) {
      if (ec == asio::error::eof) {
        boost::system::error_code eof;
        // Whether the message may end here is the parser's decision; an error from put_eof means
        // the connection closed before the body was complete.
        parser_->put_eof(eof);
        if (eof) b.error = ReadError(http::error::partial_message);
        b.ended = !eof;
      } else {
        b.error = ReadError(ec);
      }
    }
    if (b.Stopped() || ec) {
      b.stopped = true;
    } else {
      ReadNext();
    }
  }

  // Runs the parser over what buffer_ holds, handing the decoded body on.
  void ParseChunked() {
    Body& b = *body_;
    while (!b.Stopped() && !parser_->is_done()) {
      // The parser writes decoded bytes to where `data` points and lowers `size` by as many, so
      // both are set afresh on each turn. If `size` falls from 65536 to 65000, 536 bytes were
      // produced.
      parser_->get().body().data = b.scratch.data();
      parser_->get().body().size = b.scratch.size();
      boost::system::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      const size_t produced = b.scratch.size() - parser_->get().body().size;
      if (produced > 0) Deliver(b.scratch.data(), produced);
      // The scratch space is full but more decoded data waits; the bytes were just delivered, so
      // the next turn can reuse the space.
      if (ec == http::error::need_buffer) continue;
      // An incomplete piece, such as half a chunk header, stays in buffer_ until the next read
      // adds to it.
      if (ec == http::error::need_more) break;
      if (ec) {
        b.error = ReadError(ec);
        break;
      }
      // Without progress another turn would change nothing, and the loop would spin.
      if (used == 0 && produced == 0) break;
    }
    if (b.error.ok() && parser_->is_done()) b.ended = true;
  }

  // Hands body bytes with any chunk framing removed to `out`, through gunzip if asked for.
  // Failures are left in `error`, which Stopped then sees.
  void Deliver(const char* data, size_t n) {
    Body& b = *body_;
    if (b.gz) {
      b.compressed += n;
      // Feed goes on while `out` holds at most its limit, so max_bytes - 1 makes it stop just when
      // Full turns true: for 1000 it continues at 999 bytes and stops at 1000.
      if (base::Error e = b.gz->Feed(data, n, b.out, b.max_bytes - 1); !e.ok()) b.error = e;
    } else {
      b.out.append(data, n);
    }
  }

  // The HTTP, socket and TLS layers each report an early end in their own way; they are folded
  // into one text.
  static base::Error ReadError(const boost::system::error_code& ec) {
    if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
        ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return base::Error::New("unexpected EOF");
    }
    return base::Error::New(base::ToLowerASCII(ec.message()));
  }

  // Runs an operation on the connection's stream (TLS once the handshake
  // started, the socket before).
  template <typename Start>
  base::Error Run(Start start, boost::system::error_code& ec,
                  const base::Context* op_ctx = nullptr) {
    // OpDone points at this flag and at the caller's `ec`. The returned error tells whether the
    // wait was cut short, `ec` how the operation itself ended, so callers check the returned error
    // first.
    bool done = false;
    start(OpDone{&ec, &done});
    return internal::RunUntil(op_ctx != nullptr ? *op_ctx : ctx_, io_, done, [&] {
      boost::system::error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_both, ignored);
      sock_.close(ignored);
    });
  }

  erased::Stream& Plain() { return plain_stream_; }

  // Runs an operation on the raw socket (before TLS).
  template <typename Start>
  base::Error RunRaw(Start start, boost::system::error_code& ec) {
    bool done = false;
    start(OpDone{&ec, &done});
    return internal::RunUntil(ctx_, io_, done, [&] {
      boost::system::error_code ignored;
      sock_.close(ignored);
    });
  }

  // The parent's error comes first, so a cancellation by the caller is not reported as a time-out.
  // If the parent is still live, the end of ctx_ is put down to this connection's own time limit.
  base::Error CtxError() const {
    if (base::Error e = parent_.Err(); !e.ok()) return e;
    return base::DeadlineExceededError().Wrap(
        fmt::format("{} time-out of {} exceeded", what_, base::FormatDuration(timeout_)),
        std::string(kCodeTimeout));
  }

  // Asks an HTTP proxy for a tunnel to the host and port of `url`; the TLS handshake with the
  // target then runs over the same socket.
  base::Error ProxyConnect(const URL& proxy, const URL& url) {
    // The request proper's message and parser types, whose operations are
    // compiled once for the program; the body stays empty and the answer's
    // body is skipped, as a CONNECT exchange has none.
    ClientConn::Request req{http::verb::connect, base::url::HostPort(url), 11};
    req.set(http::field::host, base::url::HostPort(url));
    if (proxy.user) req.set(http::field::proxy_authorization, BasicAuth(proxy));
    boost::system::error_code ec;
    if (base::Error e = RunRaw([&](OpDone done) { erased::AsyncWrite(Plain(), req, done); }, ec);
        !e.ok())
      return e;
    if (ec)
      return base::Error::New(std::string(kCodeProxy),
                              "proxyconnect tcp: " + base::ToLowerASCII(ec.message()));
    // A parser of its own leaves parser_ fresh for the response to the real request.
    http::response_parser<http::buffer_body> p;
    p.skip(true);
    if (base::Error e =
            RunRaw([&](OpDone done) { erased::AsyncReadHeader(Plain(), buffer_, p, done); }, ec);
        !e.ok()) {
      return e;
    }
    if (ec)
      return base::Error::New(std::string(kCodeProxy),
                              "proxyconnect tcp: " + base::ToLowerASCII(ec.message()));
    if (p.get().result_int() != 200) {
      return base::Error::New(std::string(kCodeProxy),
                              fmt::format("proxy refused CONNECT: {} {}", p.get().result_int(),
                                          std::string(p.get().reason())));
    }
    return {};
  }

  // Writes `out`, then reads exactly `reply` bytes, replacing the contents of `in`. An empty `out`
  // makes it a pure read, which SocksConnect uses for replies whose length is learned in steps.
  base::Error SocksExchange(std::vector<uint8_t> out, size_t reply, std::vector<uint8_t>& in) {
    boost::system::error_code ec;
    if (base::Error e = RunRaw(
            [&](OpDone done) { erased::AsyncWriteAll(Plain(), asio::buffer(out), done); }, ec);
        !e.ok()) {
      return e;
    }
    if (ec)
      return base::Error::New(std::string(kCodeProxy),
                              "socks connect: " + base::ToLowerASCII(ec.message()));
    in.assign(reply, 0);
    if (reply == 0) return {};
    if (base::Error e =
            RunRaw([&](OpDone done) { erased::AsyncReadAll(Plain(), asio::buffer(in), done); }, ec);
        !e.ok()) {
      return e;
    }
    if (ec)
      return base::Error::New(std::string(kCodeProxy),
                              "socks connect: " + base::ToLowerASCII(ec.message()));
    return {};
  }

  // Goes through the SOCKS5 steps in order: choice of method, login if the proxy chose it, then
  // the connect request and its reply. Each reply must be consumed in full before the next step,
  // since the bytes after the last one belong to the target.
  base::Error SocksConnect(const URL& proxy, const URL& url) {
    auto fail = [](std::string why) {
      return base::Error::New(std::string(kCodeProxy), "socks connect: " + why);
    };
    std::vector<uint8_t> in;
    // Version 5, the number of methods, then the methods: 0 is no authentication and 2 is username
    // and password, offered only when the proxy URL carries a user.
    std::vector<uint8_t> hello = {5, 1, 0};
    if (proxy.user) hello = {5, 2, 0, 2};
    if (base::Error e = SocksExchange(hello, 2, in); !e.ok()) return e;
    if (in[0] != 5) return fail("unexpected protocol version " + std::to_string(in[0]));
    // Method 2 is accepted only if it was offered; any other non-zero answer falls through to the
    // failure below.
    if (in[1] == 2 && proxy.user) {
      const std::string& user = proxy.user->username;
      const std::string& password = proxy.user->password;
      // Each length travels in a single byte, so 255 is the most that can be sent.
      if (user.size() > 255 || password.size() > 255) return fail("credentials too long");
      // User "ab" with password "c" is sent as 1, 2, 'a', 'b', 1, 'c'; the leading 1 is the
      // version of the login exchange.
      std::vector<uint8_t> auth = {1, static_cast<uint8_t>(user.size())};
      auth.insert(auth.end(), user.begin(), user.end());
      auth.push_back(static_cast<uint8_t>(password.size()));
      auth.insert(auth.end(), password.begin(), password.end());
      if (base::Error e = SocksExchange(auth, 2, in); !e.ok()) return e;
      if (in[1] != 0) return fail("username/password authentication failed");
    } else if (in[1] != 0) {
      return fail("no acceptable authentication methods");
    }
    // The target's name goes to the proxy; it is never resolved here.
    std::vector<uint8_t> req = {5, 1, 0};
    boost::system::error_code ec;
    const std::string host = url.Hostname();
    // Serves only to tell an address literal from a name: a parse error is no failure but selects
    // the name form below.
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (!ec && ip.is_v4()) {
      req.push_back(1);
      auto b = ip.to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else if (!ec && ip.is_v6()) {
      req.push_back(4);
      auto b = ip.to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      if (host.size() > 255) return fail("host name too long");
      req.push_back(3);
      req.push_back(static_cast<uint8_t>(host.size()));
      req.insert(req.end(), host.begin(), host.end());
    }
    // The port goes high byte first: 443 becomes 1, 187.
    int port = std::stoi(base::url::EffectivePort(url));
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port & 0xff));
    // Only the first four bytes have a fixed length; the fourth is the address type, which decides
    // how much follows.
    if (base::Error e = SocksExchange(req, 4, in); !e.ok()) return e;
    if (in[1] != 0) {
      static const char* kReplies[] = {"succeeded",
                                       "general SOCKS server failure",
                                       "connection not allowed by ruleset",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
      return fail(in[1] < 9 ? kReplies[in[1]] : "unknown code " + std::to_string(in[1]));
    }
    // The bound address and port are of no use here but must be read off the socket. That is 6
    // bytes for IPv4 and 18 for IPv6; a name has its length in one more byte, so a name of 11
    // bytes leaves 13. A `rest` of 0 can therefore only mean an unknown type.
    size_t rest = in[3] == 1 ? 4 + 2 : in[3] == 4 ? 16 + 2 : 0;
    if (in[3] == 3) {
      std::vector<uint8_t> len;
      if (base::Error e = SocksExchange({}, 1, len); !e.ok()) return e;
      rest = len[0] + 2;
    }
    if (rest == 0) return fail("unknown address type");
    return SocksExchange({}, rest, in);
  }

  // `absolute_form` becomes true only for plain http through an http proxy, where the proxy itself
  // handles the request and needs the whole URL. Through a CONNECT or SOCKS tunnel the request
  // looks as it would on a direct connection.
  base::Error ConnectImpl(const URL& url, const std::optional<URL>& proxy, bool& absolute_form) {
    absolute_form = false;
    if (proxy) {
      if (base::Error e =
              internal::Connect(ctx_, io_, sock_, proxy->Hostname(),
                                base::url::EffectivePort(*proxy), hooks_.dial, AF_UNSPEC);
          !e.ok()) {
        return e.Wrap("proxyconnect tcp", std::string(kCodeProxy));
      }
      if (proxy->scheme == "http") {
        if (url.scheme == "https") {
          if (base::Error e = ProxyConnect(*proxy, url); !e.ok()) return e;
        } else {
          absolute_form = true;
        }
      } else if (proxy->scheme == "socks5" || proxy->scheme == "socks5h") {
        if (base::Error e = SocksConnect(*proxy, url); !e.ok()) return e;
      } else {
        return base::Error::New(std::string(kCodeProxy),
                                "unsupported proxy scheme " + base::Quote(proxy->scheme));
      }
    } else {
      if (base::Error e = internal::Connect(ctx_, io_, sock_, url.Hostname(),
                                            base::url::EffectivePort(url), hooks_.dial, AF_UNSPEC);
          !e.ok()) {
        return e;
      }
    }
    boost::system::error_code ec;
    if (url.scheme == "https") {
      if (tls_ctx_ == nullptr)
        return base::Error::New(std::string(kCodeTLS), "tls: no TLS configuration");
      // TLS wraps the socket that is already connected, perhaps through a tunnel. Redirecting
      // stream_ here makes the later Send and ReadBody use TLS without knowing it.
      tls_ = std::make_unique<ssl::stream<tcp::socket&>>(sock_, *tls_ctx_);
      tls_stream_.emplace(*tls_);
      stream_ = &*tls_stream_;
      SSL* s = tls_->native_handle();
      const std::string host = url.Hostname();
      // The server name extension carries DNS names only, so an address literal is not sent.
      if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(s, host.c_str());
      if (SSL_get_verify_mode(s) != SSL_VERIFY_NONE) {
        X509_VERIFY_PARAM* param = SSL_get0_param(s);
        // A certificate names its hosts in its alternative names; the legacy
        // common name is never taken for one.
        X509_VERIFY_PARAM_set_hostflags(
            param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        // Addresses and names are matched against different kinds of alternative name, so each
        // needs its own call. The length 0 for a name means that it is NUL-terminated.
        if (IsIPLiteral(host)) {
          X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
          X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        }
      }
      // The handshake limit is derived from ctx_, so whichever ends first stops the handshake. If
      // the wait fails while ctx_ is still live, it was the handshake limit that ran out.
      base::WithCancelResult hs = base::WithTimeout(ctx_, hooks_.tls_handshake_timeout);
      base::Error waited =
          Run([&](OpDone done) { erased::AsyncHandshake(*tls_, ssl::stream_base::client, done); },
              ec, &hs.ctx);
      hs.cancel();
      if (!waited.ok()) {
        if (!ctx_.Err().ok()) return CtxError();
        return base::Error::New(std::string(kCodeTLS), "net/http: TLS handshake timeout");
      }
      if (ec) return base::Error::New(std::string(kCodeTLS), "tls: " + SSLErrorText(ec, s));
    }
    return {};
  }

  // Writes the request and reads headers until a final status arrives. The body is not read here;
  // any part of it that came along stays in buffer_.
  base::Error SendImpl(const ClientConn::Request& req) {
    boost::system::error_code ec;
    if (base::Error e = Run([&](OpDone done) { erased::AsyncWrite(*stream_, req, done); }, ec);
        !e.ok()) {
      return e;
    }
    if (ec)
      return base::Error::New(std::string(kCodeProtocol),
                              "write request: " + base::ToLowerASCII(ec.message()));
    // Informational answers (103 Early Hints and the like) precede the real
    // one; 101 ends the exchange like any other status.
    for (int informational = 0;; ++informational) {
      if (base::Error e = Run(
              [&](OpDone done) { erased::AsyncReadHeader(*stream_, buffer_, *parser_, done); }, ec);
          !e.ok()) {
        return e;
      }
      if (ec) {
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == asio::error::eof) {
          return base::Error::New(std::string(kCodeProtocol), "EOF");
        }
        return base::Error::New(std::string(kCodeProtocol),
                                "read response: " + base::ToLowerASCII(ec.message()));
      }
      int code = status();
      if (code < 100 || code > 199 || code == 101) return {};
      // The counter starts at 0, so five informational answers are passed over and a sixth is an
      // error.
      if (informational == kMaxInformational) {
        return base::Error::New(std::string(kCodeProtocol),
                                "net/http: too many 1xx informational responses");
      }
      // A parser handles a single message. buffer_ is kept, as it may already hold the start of
      // the next header.
      NewParser();
    }
  }

  static constexpr int kMaxInformational = 5;

  void NewParser() {
    parser_.emplace();
    // The parser's own body limit is lifted because ReadBody applies max_bytes itself; headers
    // stay limited to 1 MiB.
    parser_->body_limit(boost::none);
    parser_->header_limit(1 << 20);
  }

  const base::Context& parent_;
  const base::Context& ctx_;
  std::chrono::milliseconds timeout_;
  std::string what_;
  const Hooks& hooks_;
  ssl::context* tls_ctx_;  // null: plain http only
  // Declaration order matters from here on: the socket uses io_, and the TLS stream and both
  // wrappers refer to the socket, so members must be destroyed in reverse.
  asio::io_context io_;
  tcp::socket sock_{io_};
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  // Plain and TLS connections are one stream type to the HTTP operations,
  // which are so compiled once; stream_ is the socket's until the TLS
  // handshake starts.
  erased::Over<tcp::socket> plain_stream_{sock_};
  std::optional<erased::Over<ssl::stream<tcp::socket&>>> tls_stream_;
  erased::Stream* stream_ = &plain_stream_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;

  // A TLS read gives at most one record (16 KiB); a plain socket read gives
  // what the socket holds, up to this.
  static constexpr size_t kBodyReadBytes = 64 * 1024;

  // The state of a body read in progress.
  struct Body {
    Body(std::string& o, size_t max) : out(o), max_bytes(max), scratch(kBodyReadBytes) {}
    bool Full() const { return out.size() >= max_bytes; }
    // The three reasons to read no further: the body is complete, the limit is reached, or
    // something failed. The read handlers turn this into `stopped`, which ends the event loop's
    // wait.
    bool Stopped() const { return ended || Full() || !error.ok(); }

    std::string& out;
    size_t max_bytes;
    std::vector<char> scratch;  // decoded body bytes on their way to `out`
    std::optional<internal::Gunzip> gz;
    size_t compressed = 0;  // gzip bytes fed to gz
    bool chunked = false;
    std::optional<uint64_t> remaining;  // of a declared length; unset: until the connection ends
    bool ended = false;                 // the body is complete
    bool stopped = false;               // no read is pending any more
    base::Error error;
  };
  std::optional<Body> body_;
};

ClientConn::ClientConn(const base::Context& parent, const base::Context& ctx,
                       std::chrono::milliseconds timeout, std::string what, const Hooks& hooks,
                       boost::asio::ssl::context* tls)
    : impl_(std::make_unique<Impl>(parent, ctx, timeout, std::move(what), hooks, tls)) {}

// Defined here because destroying impl_ needs the complete Impl type.
ClientConn::~ClientConn() = default;

base::Error ClientConn::Connect(const URL& url, const std::optional<URL>& proxy) {
  // absolute_form_ is filled in by this call, so it is settled only after Connect returns.
  return impl_->Connect(url, proxy, absolute_form_);
}

base::Error ClientConn::Send(const Request& req) { return impl_->Send(req); }

int ClientConn::status() const { return impl_->status(); }

Headers ClientConn::response_headers() const { return impl_->response_headers(); }

base::Error ClientConn::ReadBody(std::string& out, bool gzip, size_t max_bytes) {
  return impl_->ReadBody(out, gzip, max_bytes);
}

}  // namespace fetch
