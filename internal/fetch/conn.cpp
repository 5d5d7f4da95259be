#include "internal/fetch/conn.h"

#include <dirent.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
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
using internal::OpDone;
using internal::tcp;
using base::url::URL;

std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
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


void AddFileCerts(X509_STORE* store, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
}

void AddDirCerts(X509_STORE* store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    AddFileCerts(store, dir + "/" + e->d_name);
  }
  ::closedir(d);
}

std::string SSLErrorText(const boost::system::error_code& ec, SSL* ssl) {
  if (ssl != nullptr) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return std::string("failed to verify certificate: ") + X509_verify_cert_error_string(v);
  }
  std::string m = ec.message();
  return m.empty() ? "handshake failure" : base::ToLowerASCII(m);
}

// Reads a gzip stream (several members allowed) into `out`.
class Gunzip {
 public:
  Gunzip() { inflateInit2(&zs_, 15 + 16); }
  ~Gunzip() { inflateEnd(&zs_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Feeds compressed bytes; appends decoded bytes to `out` but stops once
  // `out` holds more than `limit` bytes.
  base::Error Feed(const char* data, size_t n, std::string& out, size_t limit) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    while (zs_.avail_in > 0 && out.size() <= limit) {
      if (ended_) {
        inflateReset(&zs_);
        ended_ = false;
      }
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
      if (rc == Z_BUF_ERROR) break;
      if (rc != Z_OK) {
        if (!started_ && zs_.total_out == 0) return base::Error::New("gzip: invalid header");
        return base::Error::New(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "corrupt input"));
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
  bool Complete() const { return ended_; }

 private:
  z_stream zs_{};
  bool ended_ = false;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<ssl::context> NewTLSContext(const TrustStore& trust, bool insecure) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = tls->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN);
  if (insecure) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return tls;
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  if (trust.openssl_defaults) SSL_CTX_set_default_verify_paths(c);
  for (const std::string& f : trust.files) AddFileCerts(store, f);
  for (const std::string& d : trust.dirs) AddDirCerts(store, d);
  ERR_clear_error();
  return tls;
}

std::string BasicAuth(const URL& u) { return "Basic " + Base64(u.user->username + ":" + u.user->password); }

struct ClientConn::Impl {
  Impl(const base::Context& parent, const base::Context& ctx, std::chrono::milliseconds timeout, std::string what,
       const Hooks& hooks, ssl::context& tls)
      : parent_(parent), ctx_(ctx), timeout_(timeout), what_(std::move(what)), hooks_(hooks), tls_ctx_(tls) {
    NewParser();
  }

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

  int status() const { return parser_->get().result_int(); }
  Headers response_headers() const {
    Headers h;
    for (const auto& f : parser_->get()) h.push_back({std::string(f.name_string()), std::string(f.value())});
    return h;
  }

  base::Error ReadBody(std::string& out, bool gzip, size_t max_bytes) {
    std::optional<Gunzip> gz;
    if (gzip) gz.emplace();
    // A declared length saves the copies of a growing buffer.
    if (boost::optional<uint64_t> len = parser_->content_length(); len && !gzip) {
      out.reserve(static_cast<size_t>(std::min<uint64_t>(*len, max_bytes)));
    }
    std::vector<char> buf(std::min<size_t>(1 << 20, std::max<size_t>(max_bytes, 1)));
    size_t compressed = 0;
    while (!parser_->is_done() && out.size() < max_bytes) {
      parser_->get().body().data = buf.data();
      parser_->get().body().size = buf.size();
      boost::system::error_code ec;
      base::Error waited = Run([&](OpDone done) { erased::AsyncRead(*stream_, buffer_, *parser_, done); }, ec);
      if (!waited.ok()) return CtxError();
      if (ec == http::error::need_buffer) ec = {};
      size_t n = buf.size() - parser_->get().body().size;
      if (gz) {
        compressed += n;
        if (base::Error e = gz->Feed(buf.data(), n, out, max_bytes - 1); !e.ok()) return e;
      } else {
        out.append(buf.data(), n);
      }
      // Nothing past the limit is read, so a failure further on is never seen.
      if (out.size() >= max_bytes) return {};
      if (ec) {
        if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == ssl::error::stream_truncated) {
          return base::Error::New("unexpected EOF");
        }
        return base::Error::New(base::ToLowerASCII(ec.message()));
      }
    }
    // An empty body holds no gzip member at all, which is no error.
    if (gz && compressed > 0 && !gz->Complete()) return base::Error::New("unexpected EOF");
    return {};
  }

  // Runs an operation on the connection's stream (TLS once the handshake
  // started, the socket before).
  template <typename Start>
  base::Error Run(Start start, boost::system::error_code& ec, const base::Context* op_ctx = nullptr) {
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

  base::Error CtxError() const {
    if (base::Error e = parent_.Err(); !e.ok()) return e;
    return base::DeadlineExceededError().Wrap(
        fmt::format("{} time-out of {} exceeded", what_, base::FormatDuration(timeout_)), std::string(kCodeTimeout));
  }

  base::Error ProxyConnect(const URL& proxy, const URL& url) {
    // The request proper's message and parser types, whose operations are
    // compiled once for the program; the body stays empty and the answer's
    // body is skipped, as a CONNECT exchange has none.
    ClientConn::Request req{http::verb::connect, base::url::HostPort(url), 11};
    req.set(http::field::host, base::url::HostPort(url));
    if (proxy.user) req.set(http::field::proxy_authorization, BasicAuth(proxy));
    boost::system::error_code ec;
    if (base::Error e = RunRaw([&](OpDone done) { erased::AsyncWrite(Plain(), req, done); }, ec); !e.ok()) return e;
    if (ec) return base::Error::New(std::string(kCodeProxy), "proxyconnect tcp: " + base::ToLowerASCII(ec.message()));
    http::response_parser<http::buffer_body> p;
    p.skip(true);
    if (base::Error e = RunRaw([&](OpDone done) { erased::AsyncReadHeader(Plain(), buffer_, p, done); }, ec);
        !e.ok()) {
      return e;
    }
    if (ec) return base::Error::New(std::string(kCodeProxy), "proxyconnect tcp: " + base::ToLowerASCII(ec.message()));
    if (p.get().result_int() != 200) {
      return base::Error::New(std::string(kCodeProxy),
                              fmt::format("proxy refused CONNECT: {} {}", p.get().result_int(),
                                          std::string(p.get().reason())));
    }
    return {};
  }

  base::Error SocksExchange(std::vector<uint8_t> out, size_t reply, std::vector<uint8_t>& in) {
    boost::system::error_code ec;
    if (base::Error e = RunRaw([&](OpDone done) { erased::AsyncWriteAll(Plain(), asio::buffer(out), done); }, ec);
        !e.ok()) {
      return e;
    }
    if (ec) return base::Error::New(std::string(kCodeProxy), "socks connect: " + base::ToLowerASCII(ec.message()));
    in.assign(reply, 0);
    if (reply == 0) return {};
    if (base::Error e = RunRaw([&](OpDone done) { erased::AsyncReadAll(Plain(), asio::buffer(in), done); }, ec);
        !e.ok()) {
      return e;
    }
    if (ec) return base::Error::New(std::string(kCodeProxy), "socks connect: " + base::ToLowerASCII(ec.message()));
    return {};
  }

  base::Error SocksConnect(const URL& proxy, const URL& url) {
    auto fail = [](std::string why) { return base::Error::New(std::string(kCodeProxy), "socks connect: " + why); };
    std::vector<uint8_t> in;
    std::vector<uint8_t> hello = {5, 1, 0};
    if (proxy.user) hello = {5, 2, 0, 2};
    if (base::Error e = SocksExchange(hello, 2, in); !e.ok()) return e;
    if (in[0] != 5) return fail("unexpected protocol version " + std::to_string(in[0]));
    if (in[1] == 2 && proxy.user) {
      const std::string& user = proxy.user->username;
      const std::string& password = proxy.user->password;
      if (user.size() > 255 || password.size() > 255) return fail("credentials too long");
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
    int port = std::stoi(base::url::EffectivePort(url));
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port & 0xff));
    if (base::Error e = SocksExchange(req, 4, in); !e.ok()) return e;
    if (in[1] != 0) {
      static const char* kReplies[] = {"succeeded", "general SOCKS server failure", "connection not allowed by ruleset",
                                       "network unreachable", "host unreachable", "connection refused",
                                       "TTL expired", "command not supported", "address type not supported"};
      return fail(in[1] < 9 ? kReplies[in[1]] : "unknown code " + std::to_string(in[1]));
    }
    size_t rest = in[3] == 1 ? 4 + 2 : in[3] == 4 ? 16 + 2 : 0;
    if (in[3] == 3) {
      std::vector<uint8_t> len;
      if (base::Error e = SocksExchange({}, 1, len); !e.ok()) return e;
      rest = len[0] + 2;
    }
    if (rest == 0) return fail("unknown address type");
    return SocksExchange({}, rest, in);
  }

  base::Error ConnectImpl(const URL& url, const std::optional<URL>& proxy, bool& absolute_form) {
    absolute_form = false;
    if (proxy) {
      if (base::Error e = internal::Connect(ctx_, io_, sock_, proxy->Hostname(), base::url::EffectivePort(*proxy),
                                           hooks_.dial, AF_UNSPEC);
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
        return base::Error::New(std::string(kCodeProxy), "unsupported proxy scheme " + base::Quote(proxy->scheme));
      }
    } else {
      if (base::Error e = internal::Connect(ctx_, io_, sock_, url.Hostname(), base::url::EffectivePort(url),
                                           hooks_.dial, AF_UNSPEC);
          !e.ok()) {
        return e;
      }
    }
    boost::system::error_code ec;
    if (url.scheme == "https") {
      tls_ = std::make_unique<ssl::stream<tcp::socket&>>(sock_, tls_ctx_);
      tls_stream_.emplace(*tls_);
      stream_ = &*tls_stream_;
      SSL* s = tls_->native_handle();
      const std::string host = url.Hostname();
      if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(s, host.c_str());
      if (SSL_get_verify_mode(s) != SSL_VERIFY_NONE) {
        X509_VERIFY_PARAM* param = SSL_get0_param(s);
        // A certificate names its hosts in its alternative names; the legacy
        // common name is never taken for one.
        X509_VERIFY_PARAM_set_hostflags(param,
                                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        if (IsIPLiteral(host)) {
          X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
          X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        }
      }
      base::WithCancelResult hs = base::WithTimeout(ctx_, hooks_.tls_handshake_timeout);
      base::Error waited =
          Run([&](OpDone done) { erased::AsyncHandshake(*tls_, ssl::stream_base::client, done); }, ec, &hs.ctx);
      hs.cancel();
      if (!waited.ok()) {
        if (!ctx_.Err().ok()) return CtxError();
        return base::Error::New(std::string(kCodeTLS), "net/http: TLS handshake timeout");
      }
      if (ec) return base::Error::New(std::string(kCodeTLS), "tls: " + SSLErrorText(ec, s));
    }
    return {};
  }

  base::Error SendImpl(const ClientConn::Request& req) {
    boost::system::error_code ec;
    if (base::Error e = Run([&](OpDone done) { erased::AsyncWrite(*stream_, req, done); }, ec); !e.ok()) {
      return e;
    }
    if (ec) return base::Error::New(std::string(kCodeProtocol), "write request: " + base::ToLowerASCII(ec.message()));
    // Informational answers (103 Early Hints and the like) precede the real
    // one; 101 ends the exchange like any other status.
    for (int informational = 0;; ++informational) {
      if (base::Error e = Run([&](OpDone done) { erased::AsyncReadHeader(*stream_, buffer_, *parser_, done); }, ec);
          !e.ok()) {
        return e;
      }
      if (ec) {
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
          return base::Error::New(std::string(kCodeProtocol), "EOF");
        }
        return base::Error::New(std::string(kCodeProtocol), "read response: " + base::ToLowerASCII(ec.message()));
      }
      int code = status();
      if (code < 100 || code > 199 || code == 101) return {};
      if (informational == kMaxInformational) {
        return base::Error::New(std::string(kCodeProtocol), "net/http: too many 1xx informational responses");
      }
      NewParser();
    }
  }

  static constexpr int kMaxInformational = 5;

  void NewParser() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(1 << 20);
  }

  const base::Context& parent_;
  const base::Context& ctx_;
  std::chrono::milliseconds timeout_;
  std::string what_;
  const Hooks& hooks_;
  ssl::context& tls_ctx_;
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
};


ClientConn::ClientConn(const base::Context& parent, const base::Context& ctx, std::chrono::milliseconds timeout,
                       std::string what, const Hooks& hooks, boost::asio::ssl::context& tls)
    : impl_(std::make_unique<Impl>(parent, ctx, timeout, std::move(what), hooks, tls)) {}

ClientConn::~ClientConn() = default;

base::Error ClientConn::Connect(const URL& url, const std::optional<URL>& proxy) {
  return impl_->Connect(url, proxy, absolute_form_);
}

base::Error ClientConn::Send(const Request& req) { return impl_->Send(req); }

int ClientConn::status() const { return impl_->status(); }

Headers ClientConn::response_headers() const { return impl_->response_headers(); }

base::Error ClientConn::ReadBody(std::string& out, bool gzip, size_t max_bytes) {
  return impl_->ReadBody(out, gzip, max_bytes);
}

}  // namespace fetch
