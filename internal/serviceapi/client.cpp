#include "internal/serviceapi/client.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <optional>
#include <utility>

#include "deps/erased_http.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/fetch/dial.h"
#include "internal/fetch/resolver.h"
#include "internal/serviceapi/frame.h"
#include "internal/serviceapi/wire.h"

namespace serviceapi {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr size_t kMaxErrorBody = 4096;
constexpr int kMaxInformational = 5;
constexpr std::string_view kServicePath = "/daemon.StartedService/";

base::Error AddressError(std::string message) {
  return base::Error::New(std::string(kCodeAddress), std::move(message));
}

bool RetryableHTTP(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// A reply that stopped part-way: the core went away or closed the stream.
base::Error ReplyCutShort() {
  return base::Error::New(std::string(kCodeTransport), "控制接口的回复不完整");
}

// A socket-level failure. A system error keeps its errno (callers test for
// a refused connection); the ends of a stream are told in the program's words.
base::Error SocketError(std::string_view op, const beast::error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) {
    return base::Error::New(std::string(kCodeTransport), "控制接口关闭了连接");
  }
  if (ec == http::error::partial_message) return ReplyCutShort();
  if (ec.category() == boost::system::system_category()) return base::SyscallError(op, ec.value());
  return base::Error::New(std::string(kCodeTransport), std::string(op) + ": " + ec.message());
}

// The socket, parser and buffers of one call, with the hook that aborts the
// pending operation when the caller's context ends. All Asio work runs on the
// calling thread; the context's callback only posts the abort to it.
class Exchange {
 public:
  explicit Exchange(const base::Context& ctx) : ctx_(ctx) {
    done_ = ctx.OnDone([this] { net::post(io_, [this] { Abort(); }); });
  }
  ~Exchange() { done_.Stop(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Connects to an IP literal.
  beast::error_code Connect(const std::string& host, const std::string& port) {
    beast::error_code ec;
    net::ip::address addr = net::ip::make_address(host, ec);
    if (!ec) {
      tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoi(port)));
      return Await([&](Done handler) { sock_.async_connect(ep, handler); });
    }
    return beast::error_code();
  }

  // Connects to the addresses of a host name, looked up under the call's
  // context so that the wait for an answer ends with it.
  base::Error ConnectName(const std::string& host, const std::string& port, beast::error_code* ec) {
    // A control API lives on this machine: the platform's resolver (hosts
    // file first) knows its names, public servers would only leak them.
    static const fetch::ResolverChain kResolvers{fetch::NewPlatformResolver()};
    base::Result<std::vector<std::string>> addrs = fetch::LookupIPAddresses(ctx_, host, kResolvers);
    if (!addrs.ok()) return addrs.error();
    std::vector<tcp::endpoint> eps;
    for (const std::string& a : *addrs) {
      beast::error_code bad;
      net::ip::address ip = net::ip::make_address(a, bad);
      if (!bad) eps.emplace_back(ip, static_cast<unsigned short>(std::stoi(port)));
    }
    if (eps.empty())
      return base::Error::New(std::string(kCodeTransport),
                              "主机名 " + host + " 没有可连接的 IP 地址");
    *ec = Await([&](Done handler) { net::async_connect(sock_, eps, handler); });
    return {};
  }

  beast::error_code Write(http::request<http::string_body>& req) {
    return Await([&](Done handler) { erased::AsyncWrite(stream_, req, handler); });
  }

  beast::error_code ReadHeader() {
    parser_.emplace();
    // Streams last as long as the core runs; only frames are bounded.
    parser_->body_limit(boost::none);
    return Await([&](Done handler) { erased::AsyncReadHeader(stream_, buf_, *parser_, handler); });
  }

  int status() const { return parser_->get().result_int(); }

  // The frame::Source over the reply body.
  base::Error ReadBody(std::string* out, bool* end) {
    if (parser_->is_done()) {
      *end = true;
      return {};
    }
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    beast::error_code ec =
        Await([&](Done handler) { erased::AsyncReadSome(stream_, buf_, *parser_, handler); });
    if (ec == http::error::need_buffer) ec = {};
    size_t n = chunk_.size() - body.size;
    out->append(chunk_.data(), n);
    if (ec) {
      if (aborted_ && !ctx_.Err().ok()) return ctx_.Err();
      if (ec == net::error::eof || ec == http::error::partial_message) return ReplyCutShort();
      return SocketError("read", ec);
    }
    if (n == 0 && parser_->is_done()) *end = true;
    return {};
  }

  bool aborted() const { return aborted_; }

 private:
  // The completion handler of every operation of an exchange: one named
  // type, so that each operation is compiled once.
  struct Done {
    std::optional<beast::error_code>* result;

    template <typename... Results>
    void operator()(beast::error_code ec, const Results&...) const {
      *result = ec;
    }
  };

  // Runs one asynchronous operation to completion on this thread.
  template <typename Initiate>
  beast::error_code Await(Initiate&& initiate) {
    std::optional<beast::error_code> result;
    initiate(Done{&result});
    io_.restart();
    while (!result) {
      if (io_.run_one() == 0) return net::error::operation_aborted;
    }
    return *result;
  }

  void Abort() {
    aborted_ = true;
    beast::error_code ignored;
    sock_.close(ignored);
  }

  base::Context ctx_;
  net::io_context io_{1};
  tcp::socket sock_{io_};
  // The HTTP operations run on this view of the socket, whose own read and
  // write are compiled once for the program.
  erased::Over<tcp::socket> erased_{sock_};
  erased::Stream& stream_ = erased_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::array<char, 64 * 1024> chunk_{};
  bool aborted_ = false;
  base::DoneRegistration done_;  // last: stopped before the members above go
};

template <typename M>
base::Result<M> Decode(base::Result<std::string> payload) {
  if (!payload.ok()) return payload.error();
  M m;
  if (base::Error e = wire::Unmarshal(*payload, &m); !e.ok()) return e;
  return m;
}

base::Error DecodeEmpty(base::Result<std::string> payload) {
  if (!payload.ok()) return payload.error();
  wire::EmptyMessage m;
  return wire::Unmarshal(*payload, &m);
}

// Whether `v` may stand in a header line: no control byte but tab. A secret
// with a line break would otherwise add lines of its own to the request.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

base::Error NilConsumer(std::string_view what) {
  return base::Error::New(std::string(kCodeNilConsumer),
                          fmt::format("Service API {} consumer is nil", what));
}

}  // namespace

const base::Error& ErrAPIVersionTooOld() {
  static const base::Error e =
      base::Error::New("serviceapi.api_version_too_old", "Service API 版本过旧");
  return e;
}

const base::Error& ErrNoActiveInstance() {
  static const base::Error e = base::Error::New("serviceapi.no_active_instance",
                                                "Service API has no active sing-box instance");
  return e;
}

bool IsRetryable(const base::Error& e) { return e.Is(kCodeRetryable); }

bool IsConnectionRefused(const base::Error& e) {
  const base::Errno* n = e.As<base::Errno>();
  return n != nullptr && n->value == ECONNREFUSED;
}

base::Result<Client> Client::New(std::string_view address, std::string_view secret) {
  std::string addr(base::TrimSpace(address));
  if (addr.empty()) return AddressError("Service API address is empty");
  if (addr.find("://") == std::string::npos) addr = "http://" + addr;

  // A loopback address holds no secret, so its parse failure may quote it.
  auto u = base::url::Parse(addr, base::url::ErrorText::kGo);
  if (!u.ok()) return u.error().Wrap("parse Service API address", std::string(kCodeAddress));
  if (u->scheme != "http")
    return AddressError("unsupported Service API scheme " + base::Quote(u->scheme));
  if (u->host.empty()) return AddressError("Service API host is empty");
  if (!u->path.empty() && u->path != "/")
    return AddressError("Service API address must not contain a path");

  Client c;
  c.base_url_ = "http://" + u->host;
  c.host_header_ = u->host;
  // An empty host name dials this machine, as the platform's dialer does.
  c.host_ = u->Hostname().empty() ? "127.0.0.1" : u->Hostname();
  c.port_ = u->Port().empty() ? "80" : u->Port();
  // A port that no socket can have is refused here rather than at the first
  // call, in the parser's words.
  if (c.port_.size() > 5 || std::stoul(c.port_) > 65535) {
    return AddressError(
        fmt::format("parse Service API address: parse {}: invalid port {} after host",
                    base::Quote(addr), base::Quote(":" + c.port_)));
  }
  c.secret_ = std::string(secret);
  return c;
}

base::Result<std::string> Client::Call(const base::Context& ctx, std::string_view method,
                                       std::string_view request, Form form,
                                       const std::function<base::Error(std::string)>& each) const {
  std::string url = base_url_ + std::string(kServicePath) + std::string(method);
  const std::string post = "Post " + base::Quote(url);
  if (base::Error e = ctx.Err(); !e.ok()) return e.Wrap(post);
  // Refused before anything is sent; the text never shows the secret.
  if (!ValidHeaderValue(secret_)) {
    return base::Error::New(std::string(kCodeTransport),
                            "net/http: invalid header field value for \"Authorization\"")
        .Wrap(post);
  }

  Exchange ex(ctx);
  // The context wins over whatever failure its end caused.
  auto transport = [&](std::string_view op, const beast::error_code& ec) -> base::Error {
    if (base::Error e = ctx.Err(); !e.ok()) return e.Wrap(post);
    const std::string code(kCodeTransport);
    if (op == "dial") {
      return SocketError("connect", ec)
          .Wrap(fmt::format("无法连接 {}:{}", host_, port_))
          .Wrap(post, code);
    }
    return SocketError(op, ec).Wrap(post, code);
  };

  if (fetch::IsIPLiteral(host_)) {
    if (beast::error_code ec = ex.Connect(host_, port_); ec) return transport("dial", ec);
  } else {
    beast::error_code ec;
    if (base::Error e = ex.ConnectName(host_, port_, &ec); !e.ok()) {
      if (base::Error c = ctx.Err(); !c.ok()) return c.Wrap(post);
      return e.Wrap(fmt::format("无法连接 {}:{}", host_, port_))
          .Wrap(post, std::string(kCodeTransport));
    }
    if (ec) return transport("dial", ec);
  }

  http::request<http::string_body> req{http::verb::post,
                                       std::string(kServicePath) + std::string(method), 11};
  req.set(http::field::host, host_header_);
  req.set(http::field::content_type, "application/grpc-web+proto");
  req.set(http::field::accept, "application/grpc-web+proto");
  req.set("X-Grpc-Web", "1");
  req.set("X-User-Agent", "travolenctl/1");
  if (!secret_.empty()) req.set(http::field::authorization, "Bearer " + secret_);
  req.body() = frame::Encode(frame::kFlagData, request);
  req.prepare_payload();
  if (beast::error_code ec = ex.Write(req); ec) return transport("write", ec);
  // Informational answers (100 Continue, 103 Early Hints) come before the
  // real one; 101 is final like any other status.
  for (int informational = 0;; ++informational) {
    if (beast::error_code ec = ex.ReadHeader(); ec) return transport("read", ec);
    int code = ex.status();
    if (code < 100 || code > 199 || code == 101) break;
    if (informational == kMaxInformational) {
      return base::Error::New(std::string(kCodeTransport),
                              "net/http: too many 1xx informational responses")
          .Wrap(post);
    }
  }

  int status = ex.status();
  if (status < 200 || status > 299) {
    std::string body;
    while (body.size() < kMaxErrorBody) {
      bool end = false;
      // A failed read only shortens the body.
      // A failed read, the context's end included, only shortens the body:
      // the status is what the caller needs to know.
      if (!ex.ReadBody(&body, &end).ok() || end) break;
    }
    if (body.size() > kMaxErrorBody) body.resize(kMaxErrorBody);
    std::string trimmed(base::TrimSpace(body));
    base::Error e =
        base::Error::WithRecord(HTTPError{status, trimmed}, std::string(kCodeHTTP),
                                fmt::format("Service API HTTP {}: {}", status, trimmed));
    if (RetryableHTTP(status)) e = e.Rewrap(e.ToString(), std::string(kCodeRetryable));
    return e;
  }

  frame::FrameReader reader([&ex](std::string* out, bool* end) { return ex.ReadBody(out, end); });
  std::optional<std::string> first;
  frame::Handler handler = [&](std::string payload, bool* stop) -> base::Error {
    switch (form) {
      case Form::kUnary:
        if (!first) first = std::move(payload);
        return {};
      case Form::kOneShot:
        first = std::move(payload);
        *stop = true;
        return {};
      case Form::kSubscription:
        return each(std::move(payload));
    }
    return {};
  };
  if (base::Error e = frame::ConsumeFrames(ctx, reader, handler); !e.ok()) return e;
  return first.value_or(std::string());
}

base::Result<int64_t> Client::Ready(const base::Context& ctx) const {
  base::Result<VersionInfo> v = Version(ctx);
  if (!v.ok()) return v.error().Wrap("读取 Service API 版本失败");
  if (v->api_version < kMinAPIVersion) {
    const base::Error& old = ErrAPIVersionTooOld();
    return old.Rewrap(fmt::format("{}: 核心={}, Travolen 最低要求={}", old.ToString(),
                                  v->api_version, kMinAPIVersion));
  }
  base::Result<int64_t> started = StartedAt(ctx);
  if (!started.ok()) return started.error();
  if (*started <= 0) return ErrNoActiveInstance();
  return *started;
}

base::Result<VersionInfo> Client::Version(const base::Context& ctx) const {
  auto r = Decode<wire::VersionResponse>(
      Call(ctx, "GetVersion", wire::Marshal(wire::EmptyMessage{}), Form::kUnary));
  if (!r.ok()) return r.error();
  return VersionInfo{r->version, r->api_version};
}

base::Result<int64_t> Client::StartedAt(const base::Context& ctx) const {
  auto r = Decode<wire::StartedAtResponse>(
      Call(ctx, "GetStartedAt", wire::Marshal(wire::EmptyMessage{}), Form::kUnary));
  if (!r.ok()) return r.error();
  return r->unix_milli;
}

base::Result<serviceapi::Status> Client::Status(const base::Context& ctx) const {
  wire::StatusRequest req{.interval_ns = std::chrono::nanoseconds(std::chrono::seconds(1)).count()};
  auto r = Decode<wire::StatusResponse>(
      Call(ctx, "SubscribeStatus", wire::Marshal(req), Form::kOneShot));
  if (!r.ok()) return r.error();
  return r->status;
}

base::Error Client::SubscribeStatus(
    const base::Context& ctx, std::chrono::nanoseconds interval,
    const std::function<base::Error(const serviceapi::Status&)>& consumer) const {
  if (!consumer) return NilConsumer("status");
  wire::StatusRequest req{.interval_ns = interval.count()};
  auto r = Call(ctx, "SubscribeStatus", wire::Marshal(req), Form::kSubscription,
                [&consumer](std::string payload) -> base::Error {
                  wire::StatusResponse m;
                  if (base::Error e = wire::Unmarshal(payload, &m); !e.ok()) return e;
                  return consumer(m.status);
                });
  return r.ok() ? base::Error() : r.error();
}

base::Result<serviceapi::Mode> Client::Mode(const base::Context& ctx) const {
  auto r = Decode<wire::ModeStatusResponse>(
      Call(ctx, "GetClashModeStatus", wire::Marshal(wire::EmptyMessage{}), Form::kUnary));
  if (!r.ok()) return r.error();
  return r->mode;
}

base::Error Client::SetMode(const base::Context& ctx, std::string_view mode) const {
  return DecodeEmpty(
      Call(ctx, "SetClashMode", wire::Marshal(wire::ModeRequest{std::string(mode)}), Form::kUnary));
}

base::Error Client::SubscribeClashMode(
    const base::Context& ctx,
    const std::function<base::Error(const std::string&)>& consumer) const {
  if (!consumer) return NilConsumer("clash mode");
  auto r = Call(ctx, "SubscribeClashMode", wire::Marshal(wire::EmptyMessage{}), Form::kSubscription,
                [&consumer](std::string payload) -> base::Error {
                  wire::ModeStreamMessage m;
                  if (base::Error e = wire::Unmarshal(payload, &m); !e.ok()) return e;
                  return consumer(m.mode);
                });
  return r.ok() ? base::Error() : r.error();
}

base::Result<std::vector<Group>> Client::Groups(const base::Context& ctx) const {
  auto r = Decode<wire::GroupsResponse>(
      Call(ctx, "SubscribeGroups", wire::Marshal(wire::EmptyMessage{}), Form::kOneShot));
  if (!r.ok()) return r.error();
  return std::move(r->groups);
}

base::Error Client::SubscribeGroups(
    const base::Context& ctx,
    const std::function<base::Error(const std::vector<Group>&)>& consumer) const {
  if (!consumer) return NilConsumer("groups");
  auto r = Call(ctx, "SubscribeGroups", wire::Marshal(wire::EmptyMessage{}), Form::kSubscription,
                [&consumer](std::string payload) -> base::Error {
                  wire::GroupsResponse m;
                  if (base::Error e = wire::Unmarshal(payload, &m); !e.ok()) return e;
                  return consumer(m.groups);
                });
  return r.ok() ? base::Error() : r.error();
}

base::Result<std::vector<GroupItem>> Client::Outbounds(const base::Context& ctx) const {
  auto r = Decode<wire::OutboundsResponse>(
      Call(ctx, "SubscribeOutbounds", wire::Marshal(wire::EmptyMessage{}), Form::kOneShot));
  if (!r.ok()) return r.error();
  return std::move(r->outbounds);
}

base::Error Client::Select(const base::Context& ctx, std::string_view group,
                           std::string_view member) const {
  wire::SelectOutboundRequest req{std::string(group), std::string(member)};
  return DecodeEmpty(Call(ctx, "SelectOutbound", wire::Marshal(req), Form::kUnary));
}

base::Error Client::URLTest(const base::Context& ctx, std::string_view group) const {
  return DecodeEmpty(
      Call(ctx, "URLTest", wire::Marshal(wire::URLTestRequest{std::string(group)}), Form::kUnary));
}

base::Error Client::CloseAllConnections(const base::Context& ctx) const {
  return DecodeEmpty(
      Call(ctx, "CloseAllConnections", wire::Marshal(wire::EmptyMessage{}), Form::kUnary));
}

}  // namespace serviceapi
