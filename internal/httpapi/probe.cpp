/*
 * Asks an API host who it is and returns the identity it gives. Probe validates the settings, then
 * connects, handshakes, writes one request and reads the answer in strict sequence, each step
 * waiting for the one before. One context and one stream deadline bound the whole exchange, and
 * ending the context closes the socket under whatever step is pending. The body then goes to
 * Identity, which decides whether it counts.
 */
#include "internal/httpapi/probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "deps/erased_http.h"
#include "internal/base/text.h"
#include "internal/httpapi/await.h"

namespace httpapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// In bytes, inclusive: a declared length of 65536 is still read, 65537 is refused.
constexpr uint64_t kMaxAnswer = 65536;

// Splits at the last colon, so "[::1]:8443" gives host "[::1]" and port 8443; the brackets come
// off because make_address does not take them. Names are not resolved: "localhost:8443" yields
// nullopt.
std::optional<tcp::endpoint> Endpoint(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto port = base::ParseUint(listen.substr(colon + 1), 10, 16);
  ErrorCode ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec || !port.ok()) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(*port));
}

// Every rejection gives the same error, whether the body is not JSON, a field has the wrong type
// or the identity is missing.
base::Result<base::json::Value> Identity(const std::string& body) {
  auto parsed = base::json::Parse(body);
  auto no_identity = [] { return base::Error::New(std::string(kProbeNoIdentity)); };
  if (!parsed.ok() || !parsed->is_object()) return no_identity();
  int64_t schema = 0;
  bool ok = false;
  std::string code;
  base::json::Value data;
  base::Error read = base::json::ReadObject(
      *parsed,
      {{"schema",
        [&](const base::json::Value& v) { return base::json::ReadInt(v, schema, {}, "int"); }},
       {"ok", [&](const base::json::Value& v) { return base::json::ReadBool(v, ok, {}); }},
       {"code", [&](const base::json::Value& v) { return base::json::ReadString(v, code, {}); }},
       {"data",
        [&](const base::json::Value& v) {
          if (!v.is_null() && !v.is_object())
            return base::json::TypeError(base::json::KindName(v), "map[string]any", {});
          // A null is accepted here but leaves data unset, so the is_object check below turns it
          // away.
          if (v.is_object()) data = v;
          return base::Error();
        }}},
      false, "probeAnswer", {});
  // A field absent from the answer keeps its starting value and fails here: without "schema" the
  // value stays 0, which is not 1.
  if (!read.ok() || schema != 1 || !ok || code != "api.info" || !data.is_object())
    return no_identity();
  const base::json::Value* instance = data.Find("instance_id");
  const base::json::Value* pid = data.Find("pid");
  // Only presence is checked, not type or content: a pid of 0 passes, a null one does not.
  if (instance == nullptr || instance->is_null() || pid == nullptr || pid->is_null())
    return no_identity();
  return data;
}

}  // namespace

base::Result<base::json::Value> Probe(const base::Context& parent,
                                      const apiconfig::Config& config) {
  if (base::Error e = config.Validate(); !e.ok()) return e;
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(1));
  // Releases the timeout's context on every return path.
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  std::optional<tcp::endpoint> endpoint = Endpoint(config.Listen);
  if (!endpoint) return base::Error::New("dial tcp " + config.Listen + ": address invalid");
  apiconfig::TLSContext tls = config.ClientTLS();
  if (!tls) return base::Error::New("tls: client context unavailable");
  // The ssl::context frees the handle it is given, so it gets a reference of its own beside the
  // one tls holds.
  SSL_CTX_up_ref(tls.get());
  ssl::context tls_ctx(tls.get());

  // Declared before the stream so that it outlives the socket and timer bound to it.
  asio::io_context io(1);
  using TLSStream = beast::ssl_stream<beast::tcp_stream>;
  TLSStream stream(io, tls_ctx);
  // The HTTP exchange runs on this view: TLS reached through one compiled
  // read and write.
  erased::Over<TLSStream> tls_view(stream);
  erased::Stream& io_stream = tls_view;
  auto& lowest = beast::get_lowest_layer(stream);
  // An absolute time set once, so the steps share it; a slow connect leaves less for the handshake
  // and the reads.
  if (auto deadline = ctx.Deadline()) lowest.expires_at(*deadline);
  base::DoneRegistration reg = ctx.OnDone([&] {
    // Posted so that the close runs within io, like the stream's own operations, and not wherever
    // the context calls back.
    asio::post(io, [&] {
      ErrorCode ignored;
      lowest.socket().close(ignored);
    });
  });
  using internal::AwaitDone;
  auto run = [&](auto start) { return internal::Await(io, std::move(start)); };
  // The context's own error wins over whatever the abandoned operation saw.
  auto failed = [&](std::string what, const ErrorCode& ec) -> base::Error {
    // The stream's timer can fire just before the context notices its own deadline. The context
    // then still has no error, and the timeout is reported as deadline exceeded all the same.
    if (base::Error e = ctx.Err(); !e.ok() || ec == beast::error::timeout) {
      return e.ok() ? base::DeadlineExceededError().Wrap(what) : e.Wrap(what);
    }
    return base::Error::New(what + ": " + base::ToLowerASCII(ec.message()));
  };

  // Opened here rather than by the library so that it is close-on-exec from
  // its first moment: a process spawned meanwhile must not inherit it.
  int fd = ::socket(endpoint->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SyscallError("socket", errno).Wrap("dial tcp " + config.Listen);
  ErrorCode ec;
  // The socket owns fd only once this succeeds; on failure it has to be closed by hand.
  lowest.socket().assign(endpoint->protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return failed("dial tcp " + config.Listen, ec);
  }
  ec = run([&](AwaitDone h) { lowest.async_connect(*endpoint, h); });
  if (ec) return failed("dial tcp " + config.Listen, ec);
  ec = run([&](AwaitDone h) { erased::AsyncHandshake(stream, ssl::stream_base::client, h); });
  if (ec) {
    // A certificate mismatch is reported in its own words instead of as a general handshake error,
    // unless the context has already ended, which then takes precedence.
    std::string pin = apiconfig::PinFailureText(SSL_get_verify_result(stream.native_handle()));
    if (!pin.empty() && ctx.Err().ok()) return base::Error::New(pin);
    return failed("tls handshake", ec);
  }
  // A string body left empty: written exactly as an empty body, with the
  // write operation the other clients use.
  http::request<http::string_body> req(http::verb::get, "/api/v1/info", 11);
  req.set(http::field::host, config.Listen);
  // The secret is first sent here, after the handshake has succeeded.
  req.set(http::field::authorization, "Bearer " + config.Secret);
  req.set(http::field::connection, "close");
  ec = run([&](AwaitDone h) { erased::AsyncWrite(io_stream, req, h); });
  if (ec) return failed("write request", ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // With a limit in force, a large declared length would already fail the header read. Lifting it
  // lets the status be judged first, so a 503 with a huge body still counts as not ready.
  parser.body_limit(boost::none);
  ec = run([&](AwaitDone h) { erased::AsyncReadHeader(io_stream, buf, parser, h); });
  if (ec) return failed("read answer", ec);
  if (parser.get().result_int() != 200) return base::Error::New(std::string(kProbeNotReady));
  // An answer longer than the limit would be cut there and then fail to
  // decode; a declared length says so before anything is read.
  if (auto declared = parser.content_length(); declared && *declared > kMaxAnswer) {
    return base::Error::New(std::string(kProbeNoIdentity));
  }
  // Catches what no declared length announced, such as a chunked answer of 70000 bytes.
  parser.body_limit(kMaxAnswer);
  ec = run([&](AwaitDone h) { erased::AsyncRead(io_stream, buf, parser, h); });
  // An answer cut at the limit cannot decode.
  if (ec == http::error::body_limit) return base::Error::New(std::string(kProbeNoIdentity));
  // A peer may close without a proper TLS shutdown. What arrived is still passed to Identity,
  // where a body cut short fails to parse.
  if (ec && ec != http::error::end_of_stream && ec != ssl::error::stream_truncated)
    return failed("read answer", ec);
  reg.Stop();
  return Identity(parser.get().body());
}

}  // namespace httpapi
