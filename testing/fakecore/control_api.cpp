/*
 * Scripts a gRPC-Web control API over blocking sockets. Listen binds the address, sets the mode
 * and start time, and gives each accepted socket a detached thread, where ServeConnection reads
 * requests and passes them to Serve until that returns false. Serve records a request, checks the
 * secret, decodes the message, and lets the scenario's entry for the procedure delay, distort or
 * replace the answer that Unary or StreamMessage would build. The threads share g_state under its
 * mutex, and the lock is released before bytes are sent, so a slow peer does not hold up the other
 * connections.
 */
#include "testing/fakecore/control_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "testing/fakecore/codec.h"
#include "testing/fakecore/core_state.h"
#include "testing/fakecore/scenario.h"

namespace fakecore {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// One send may take only part of the data, so the loop drops what was taken and sends the rest.
// MSG_NOSIGNAL makes a closed peer a failed call; without it SIGPIPE could end the whole process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Gives the first line only; callers add the headers and the blank line. A code outside the list
// gets the reason "Status", so 103 becomes "HTTP/1.1 103 Status".
std::string StatusLine(int status) {
  const char* reason = "Status";
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    default:
      break;
  }
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// HTTP/1.1 connections persist unless told otherwise, so keep_alive only leaves a header out, and
// Content-Length tells the client where the body ends. Serve returns this result, so a 401 or 404
// that was sent leaves the connection open for the next request.
bool SendPlain(int fd, int status, const std::string& body, bool keep_alive) {
  std::string head =
      StatusLine(status) +
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n" + (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  return SendAll(fd, head + body);
}

// Waits up to `ms` for the peer; false once it has closed the connection.
bool PeerAlive(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, ms);
  // A timeout counts as alive, and so does a failed poll.
  if (n <= 0) return true;
  char c;
  // MSG_PEEK leaves the byte queued for the next reader. A result of 0 means the peer closed and
  // -1 is an error; both count as gone.
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r > 0;
}

// A core replaced while it answers: the instance that finishes the answer
// reports a later start time than the one that took the request.
void RenewStartedAt() {
  std::lock_guard<std::mutex> lock(g_state.mu);
  // The later of the two values makes the time move forward even if the clock has not: with 5000
  // stored and a clock at 4000 the result is 5001.
  g_state.started_at = std::max(NowMillis(), g_state.started_at + 1);
}

const char* kGrpcHead = "Content-Type: application/grpc-web+proto\r\n";

// The frames of one procedure's normal answer, or a gRPC failure.
struct Answer {
  // Each element becomes one data frame. An empty string is still sent, as a message with all
  // fields at their defaults.
  std::vector<std::string> payloads;
  int grpc_status = 0;
  std::string grpc_message;
};

// Keeps a status message on one trailer line: a newline becomes %0A, and a percent sign becomes
// %25 so that decoding stays unambiguous. The loop variable is unsigned because isalnum is
// undefined for negative values.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ' ' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Holds g_state.mu for the whole call, as the Locked helpers require, so nothing called from here
// may take that mutex again. A failure sets grpc_status and leaves payloads empty.
Answer Unary(const std::string& proc, const codec::Request& req) {
  Answer a;
  std::lock_guard<std::mutex> lock(g_state.mu);
  const json::object* run = Obj(g_state.scenario, "run");
  if (proc == "GetVersion") {
    a.payloads.push_back(codec::Version(Str(run, "version", "1.12.0"),
                                        static_cast<int32_t>(Int(run, "api_version", 1))));
  } else if (proc == "GetStartedAt") {
    a.payloads.push_back(codec::StartedAt(g_state.started_at));
  } else if (proc == "GetClashModeStatus") {
    a.payloads.push_back(codec::ModeStatus(ModesLocked()));
  } else if (proc == "SetClashMode") {
    for (const std::string& m : ModesLocked().available) {
      // Matching ignores case but the configured spelling is stored, so "global" selects "Global".
      // An unknown mode, or the one already set, changes nothing and still gets the empty success
      // answer.
      if (strcasecmp(m.c_str(), req.mode.c_str()) == 0 && g_state.mode != m) {
        g_state.mode = m;
        ++g_state.version;
      }
    }
    a.payloads.push_back("");
  } else if (proc == "SelectOutbound") {
    const Group* found = nullptr;
    std::vector<Group> groups = GroupsLocked();
    for (const Group& g : groups) {
      // The pointer refers into the local vector, which must stay unchanged while it is used. With
      // duplicate tags the last group wins.
      if (g.tag == req.group) found = &g;
    }
    if (!found) {
      a.grpc_status = 2;
      a.grpc_message = "outbound not found: " + req.group;
    } else if (!found->selectable) {
      a.grpc_status = 2;
      a.grpc_message = "outbound is not a selector: " + req.group;
    } else if (std::none_of(found->items.begin(), found->items.end(),
                            [&](const GroupItem& i) { return i.tag == req.outbound; })) {
      a.grpc_status = 2;
      a.grpc_message = "outbound not found in selector: " + req.outbound;
    } else {
      // GroupsLocked prefers this entry to the configured default. Raising the version makes the
      // open group, outbound and status streams send a fresh message.
      g_state.selected[req.group] = req.outbound;
      ++g_state.version;
      a.payloads.push_back("");
    }
  } else if (proc == "URLTest") {
    std::vector<Group> groups = GroupsLocked();
    const Group* found = nullptr;
    for (const Group& g : groups) {
      if (g.tag == req.outbound) found = &g;
    }
    if (!found) {
      a.grpc_status = 2;
      a.grpc_message = "outbound group not found: " + req.outbound;
    } else {
      const json::object* delays = Obj(g_state.scenario, "url_test_delays");
      int32_t i = 0;
      for (const GroupItem& item : found->items) {
        // Untold delays follow the position: 100, 110, 120. The counter also moves for an item
        // with a scripted delay, so if the second is scripted as 50 the third still gets 120.
        int32_t d = static_cast<int32_t>(Int(delays, item.tag.c_str(), 100 + 10 * i++));
        g_state.tested[item.tag] = {NowMillis(), d};
      }
      ++g_state.version;
      a.payloads.push_back("");
    }
  } else if (proc == "CloseAllConnections") {
    a.payloads.push_back("");
  } else {
    a.grpc_status = 12;
    a.grpc_message = "unknown method " + proc;
  }
  return a;
}

// StreamMessage answers any name it does not test for with the outbounds, so a stream added here
// needs its own branch there.
bool IsStream(const std::string& proc) {
  return proc == "SubscribeStatus" || proc == "SubscribeGroups" || proc == "SubscribeClashMode" ||
         proc == "SubscribeOutbounds";
}

// One stream message of `proc`, built from the current state; `n` counts the
// messages sent so far.
std::string StreamMessage(const std::string& proc, int64_t n) {
  std::lock_guard<std::mutex> lock(g_state.mu);
  if (proc == "SubscribeStatus") {
    const json::object* s = Obj(g_state.scenario, "status");
    Status st;
    st.memory = static_cast<uint64_t>(Int(s, "memory", 16 << 20));
    st.goroutines = static_cast<int32_t>(Int(s, "goroutines", 42));
    st.connections_in = static_cast<int32_t>(Int(s, "connections_in", 3));
    st.connections_out = static_cast<int32_t>(Int(s, "connections_out", 5));
    st.traffic_available = true;
    st.uplink = Int(s, "uplink", 100);
    st.downlink = Int(s, "downlink", 200);
    // Totals grow with the message count to look like running traffic: with the defaults the first
    // three messages report 1000, 2000 and 3000 up.
    st.uplink_total = Int(s, "uplink_total", 1000) + 1000 * n;
    st.downlink_total = Int(s, "downlink_total", 2000) + 2000 * n;
    return codec::Status(st);
  }
  if (proc == "SubscribeGroups") return codec::Groups(GroupsLocked());
  if (proc == "SubscribeClashMode") return codec::ModeStream(g_state.mode);
  return codec::Outbounds(OutboundsLocked());
}

uint64_t Version() {
  std::lock_guard<std::mutex> lock(g_state.mu);
  return g_state.version;
}

std::string CurrentMode() {
  std::lock_guard<std::mutex> lock(g_state.mu);
  return g_state.mode;
}

// The flag is sticky: after one failed send, later calls do nothing. Empty data is skipped because
// a zero-length chunk would end the body. Sizes are hexadecimal, so 26 bytes are announced as
// "1a".
void SendChunk(int fd, std::string_view data, bool* ok) {
  if (!*ok || data.empty()) return;
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  *ok = SendAll(fd, head) && SendAll(fd, data) && SendAll(fd, "\r\n");
}

// Answers one request; false when the connection must close.
bool Serve(int fd, const http::request<http::string_body>& req) {
  std::string target(req.target());
  json::object headers;
  for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
  const std::string& body = req.body();
  // Skips the five-byte frame header, for the record only; DecodeRequest gets the whole body.
  std::string payload = body.size() >= 5 ? body.substr(5) : "";
  const std::string prefix = "/daemon.StartedService/";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Another path leaves the name empty and ends in the 404 below.
  std::string proc = target.rfind(prefix, 0) == 0 ? target.substr(prefix.size()) : "";
  // Recorded ahead of the checks, so refused calls show up as well.
  Record({{"event", "request"},
          {"method", std::string(req.method_string())},
          {"path", target},
          {"procedure", proc},
          {"headers", headers},
          {"body_hex", Hex(body)},
          {"message_hex", Hex(payload)}});

  json::object scenario;
  {
    // The copy lets the pointers taken from it below stay valid without the lock through delays
    // and long streams.
    std::lock_guard<std::mutex> lock(g_state.mu);
    scenario = g_state.scenario;
  }
  std::string secret = Str(&scenario, "secret");
  if (!secret.empty()) {
    auto it = req.find(http::field::authorization);
    if (it == req.end() || it->value() != "Bearer " + secret)
      return SendPlain(fd, 401, "Unauthorized\n", true);
  }
  if (req.method() != http::verb::post || proc.empty())
    return SendPlain(fd, 404, "404 page not found\n", true);

  // The core reads the request before anything else happens to the call; one
  // it cannot read fails the call, as a gRPC server fails it.
  codec::Request msg;
  if (std::string why = codec::DecodeRequest(proc, body, &msg); !why.empty()) {
    Record(
        {{"event", "decode_error"}, {"procedure", proc}, {"error", why}, {"body_hex", Hex(body)}});
    // The HTTP status stays 200 because gRPC-Web reports the outcome in the trailer frame, here
    // status 13, internal error.
    bool sent = SendAll(fd, StatusLine(200) + kGrpcHead + "Transfer-Encoding: chunked\r\n\r\n");
    SendChunk(fd, codec::Trailer(13, PercentEncode("grpc: error unmarshalling request: " + why)),
              &sent);
    if (sent) SendAll(fd, "0\r\n\r\n");
    return false;
  }

  const json::object* api = Obj(scenario, "api");
  const json::object* ov = api ? Obj(*api, proc.c_str()) : nullptr;
  SleepMs(Int(ov, "delay_ms"));
  const json::value* informational = ov ? ov->if_contains("informational") : nullptr;
  if (informational && informational->is_array()) {
    for (const json::value& code : informational->as_array()) {
      if (!code.is_int64()) continue;
      // The blank line ends an interim response without a body, and the real answer follows on the
      // same connection.
      if (!SendAll(fd, StatusLine(static_cast<int>(code.as_int64())) + "Link: </x>\r\n\r\n"))
        return false;
    }
  }
  if (Has(ov, "http_status")) {
    std::string text = Str(ov, "body");
    if (Has(ov, "body_repeat")) {
      std::string unit = text;
      text.clear();
      for (int64_t i = 0; i < Int(ov, "body_repeat"); ++i) text += unit;
    }
    int status = static_cast<int>(Int(ov, "http_status"));
    if (Bool(ov, "body_stall")) {
      // Promises more than it sends, then keeps the connection silent.
      std::string head = StatusLine(status) +
                         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(text.size() + 1024) + "\r\n\r\n";
      if (!SendAll(fd, head + text)) return false;
      while (PeerAlive(fd, 1000)) {
      }
      return false;
    }
    return SendPlain(fd, status, text, true);
  }
  std::string hang = Str(ov, "hang");
  // A plain true means the same as "after_headers".
  if (Bool(ov, "hang")) hang = "after_headers";
  if (hang == "before_headers") {
    while (PeerAlive(fd, 1000)) {
    }
    return false;
  }

  if (Bool(ov, "empty_body")) {
    // The status only in HTTP headers, as some gateways answer.
    return SendAll(fd, StatusLine(200) + kGrpcHead + "Grpc-Status: 0\r\nContent-Length: 0\r\n\r\n");
  }
  bool ok = SendAll(fd, StatusLine(200) + kGrpcHead + "Transfer-Encoding: chunked\r\n\r\n");
  // Ends a chunked answer. A scripted trailer goes out as written, no_trailer leaves the frame
  // out, and otherwise the given status is sent; 0x80 marks a trailer frame. The zero-length chunk
  // then closes the body.
  auto finish = [&](int status, const std::string& message) {
    if (Has(ov, "trailer")) {
      SendChunk(fd, codec::Frame(0x80, Str(ov, "trailer")), &ok);
    } else if (!Bool(ov, "no_trailer")) {
      SendChunk(fd, codec::Trailer(status, message), &ok);
    }
    if (ok) ok = SendAll(fd, "0\r\n\r\n");
    return false;  // streams and failures end the connection
  };
  if (hang == "after_headers") {
    while (PeerAlive(fd, 1000)) {
    }
    return false;
  }
  if (Bool(ov, "oversize")) {
    // The explicit length is needed because the literal starts with a zero byte. Only two payload
    // bytes follow the declared size and the body is never finished, so the client has to act on
    // the header alone.
    std::string head("\x00\x02\x00\x00\x01", 5);  // 33,554,433 bytes declared
    SendChunk(fd, head + "xx", &ok);
    return false;
  }
  // Runs before the answer is built, so a GetStartedAt call already reports the new time.
  if (Bool(ov, "renew_started_at")) RenewStartedAt();
  // A scripted outcome skips Unary, so a SetClashMode answered this way leaves the mode as it was.
  if (Has(ov, "grpc_status") || Has(ov, "trailer")) {
    return finish(static_cast<int>(Int(ov, "grpc_status")), Str(ov, "grpc_message"));
  }
  uint8_t flag = static_cast<uint8_t>(Int(ov, "bad_flag", 0));
  auto data_frame = [&](const std::string& p) {
    // Only the bytes sent are replaced; Unary has already run and its changes to the state stand.
    std::string bytes = Has(ov, "payload_hex") ? Unhex(Str(ov, "payload_hex")) : p;
    SendChunk(fd, codec::Frame(flag, bytes), &ok);
  };

  if (!IsStream(proc)) {
    Answer a = Unary(proc, msg);
    // Messages built here are encoded before sending, while a scripted grpc_message goes to the
    // trailer as the scenario spells it.
    if (a.grpc_status != 0) return finish(a.grpc_status, PercentEncode(a.grpc_message));
    for (const std::string& p : a.payloads) data_frame(p);
    return finish(0, "");
  }

  // A negative limit means endless; 0 sends no message and goes straight to the trailer.
  int64_t limit = Has(ov, "messages") ? Int(ov, "messages") : -1;
  int64_t interval_ms = Int(&scenario, "stream_interval_ms", 1000);
  if (proc == "SubscribeStatus") {
    // The request's nanoseconds replace the scenario's interval: 1,000,000,000 gives 1000 ms, and
    // 0 is raised to 5 ms.
    interval_ms = std::max<int64_t>(5, msg.interval_ns / 1000000);
  }
  int64_t sent = 0;
  uint64_t seen = Version();
  std::string seen_mode = CurrentMode();
  auto last = std::chrono::steady_clock::now();
  bool first = true;
  const bool mode_stream = proc == "SubscribeClashMode";
  const uint64_t drops = g_stream_drops.load();
  while (ok && (limit < 0 || sent < limit)) {
    // A raised counter cuts the stream off with neither trailer nor final chunk, so the client
    // sees a broken answer. Streams opened afterwards start from the new value.
    if (g_stream_drops.load() != drops) return false;
    auto now = std::chrono::steady_clock::now();
    // Read before the message is built. A change that lands in between leaves the stored version
    // behind and causes one more message; reading it afterwards could lose that change.
    uint64_t v = Version();
    std::string mode = CurrentMode();
    // A stream with a message count sends its messages back to back; the mode
    // stream speaks only when the mode changes, the others also on a timer.
    bool changed = mode_stream ? mode != seen_mode : v != seen;
    bool due = first || changed || limit >= 0 ||
               (!mode_stream && now - last >= std::chrono::milliseconds(interval_ms));
    if (due) {
      data_frame(StreamMessage(proc, sent));
      ++sent;
      seen = v;
      seen_mode = mode;
      last = now;
      first = false;
      continue;
    }
    // Also serves as the loop's sleep, so state changes are noticed about every 10 ms.
    if (!PeerAlive(fd, 10)) return false;
  }
  return finish(0, "");
}

void ServeConnection(int fd) {
  net::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  // Lives across requests because a read may take in bytes of the following one.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) break;
    if (!Serve(sock.native_handle(), req)) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void Accept(tcp::acceptor* acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = acceptor->accept(ec);
    if (ec) continue;
    // Releasing detaches the descriptor from the acceptor's io_context and keeps the local socket
    // from closing it. ServeConnection attaches it to its own context and closes it there.
    int fd = s.release(ec);
    std::thread(ServeConnection, fd).detach();
  }
}

// Opens the control API (after the scenario's delay) and serves it for good.
// Runs on a thread of its own so that signals are handled from the start, as
// the core handles them while it is still starting.
void Listen() {
  const json::object* run;
  std::string listen;
  int64_t delay_ms;
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    run = Obj(g_state.scenario, "run");
    listen = Str(&g_state.scenario, "listen", "127.0.0.1:9090");
    delay_ms = Int(run, "listen_delay_ms");
  }
  SleepMs(delay_ms);

  // The last colon separates the port, so "::1:9090" splits into "::1" and 9090.
  size_t colon = listen.rfind(':');
  net::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address(listen.substr(0, colon), ec),
                   static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec)
    Fatal("start service: start daemon server: listen tcp " + listen + ": bind: " + ec.message());
  // Asks the socket for its address so that a listen port of 0 is recorded as the port really
  // assigned.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  json::object die_later;
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    run = Obj(g_state.scenario, "run");
    // Set before the first accept, so no request is served without a mode and start time.
    g_state.mode = Str(&g_state.scenario, "mode", DefaultMode(g_state.config));
    g_state.started_at = Has(run, "started_at") ? Int(run, "started_at") : NowMillis();
    if (Has(run, "fatal_after_ms")) die_later = *run;
  }
  Record({{"event", "listen"},
          {"address", bound.address().to_string() + ":" + std::to_string(bound.port())}});
  LogLine("INFO", "sing-box started (0.001s)");

  // The thread owns a copy of the run settings and needs no lock. An empty object means no timed
  // end was asked for.
  if (!die_later.empty()) {
    std::thread([run = std::move(die_later)] {
      SleepMs(Int(&run, "fatal_after_ms"));
      Die(&run);
    }).detach();
  }
  Accept(&acceptor);
}

}  // namespace fakecore
