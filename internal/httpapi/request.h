// The request and the response writer that the HTTPS API's handlers see. The
// transport (TLS, HTTP/1.1 framing, deadlines) lies behind them in the
// connection engine, so nothing here pulls in the network libraries. A handler
// runs on its connection's own thread; the request and the writer belong to
// that one call and must not be kept after it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace httpapi {

// Header fields in the order received or set; names compare without regard
// to letter case.
class Headers {
 public:
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The code of a body longer than the reader's limit.
inline constexpr std::string_view kCodeBodyTooLarge = "http.body_too_large";

struct Request {
  std::string method;
  std::string target;     // as on the request line
  std::string host;       // the Host header, or an absolute-form target's authority
  std::string path;       // unescaped
  std::string raw_path;   // escaped, as the target wrote it
  std::string raw_query;  // without "?"
  Headers header;
  std::optional<uint64_t> content_length;  // declared length; none for chunked or no body
  bool chunked = false;
  // Ends when the handler returns or the client goes away.
  base::Context ctx = base::Context::Background();
  // Values of the matched pattern's {name} segments.
  std::map<std::string, std::string> path_values;
  // Reads the rest of the body, at most `limit` bytes; a longer body fails
  // with kCodeBodyTooLarge, a broken or slow one with the read's error.
  // Sends "100 Continue" first when the client asked for it.
  std::function<base::Result<std::string>(uint64_t limit)> read_body;

  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
  std::string PathValue(std::string_view name) const;
};

// Where a handler writes its one answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status, the headers and the whole body in one piece. Only the
  // first call counts. Write failures are not reported (the client is gone).
  virtual void Write(int status, std::string_view body) = 0;
  // Nothing more is read from the connection: it closes after the answer.
  virtual void CloseAfterAnswer() = 0;
  // The answer must be written by then, or the connection is dropped.
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual bool written() const = 0;
  // A long-lived answer: sends the status and the headers with a chunked
  // body that stays open until the handler returns; the connection closes
  // after it. False when this writer cannot stream or already answered.
  virtual bool canStream() const { return false; }
  virtual bool StartStream(int status) {
    (void)status;
    return false;
  }
  // Sends `bytes` of a started stream at once, within the write deadline;
  // false when the write failed or the stream is broken.
  virtual bool WriteStream(std::string_view bytes) {
    (void)bytes;
    return false;
  }
  // A body of known length sent in pieces (a file): sends the status and
  // the headers with Content-Length `length`; the body then follows through
  // WriteBody within the write deadline. A body left short when the handler
  // returns ends the connection. For HEAD only the head goes out. False
  // when this writer cannot or already answered.
  virtual bool StartBody(int status, uint64_t length) {
    (void)status;
    (void)length;
    return false;
  }
  // False when the write failed or would pass the announced length.
  virtual bool WriteBody(std::string_view bytes) {
    (void)bytes;
    return false;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace httpapi
