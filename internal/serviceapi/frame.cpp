#include "internal/serviceapi/frame.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/serviceapi/errors.h"

namespace serviceapi::frame {
namespace {

base::Error Protocol(std::string message) {
  return base::Error::New(std::string(kCodeProtocol), std::move(message));
}

base::Error FrameCutShort() { return Protocol("控制接口的回复帧被截断"); }

bool RetryableGRPC(int64_t code) { return code == 4 || code == 8 || code == 10 || code == 14; }

}  // namespace

std::string Encode(uint8_t flag, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(flag));
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(payload);
  return out;
}

std::string EncodeTrailer(int status, std::string_view message) {
  std::string text = fmt::format("grpc-status:{}\r\n", status);
  if (!message.empty()) text += fmt::format("grpc-message:{}\r\n", message);
  return Encode(kFlagTrailer, text);
}

base::Error ParseTrailer(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  std::optional<int64_t> status;
  std::string message;
  std::string_view rest = normalised;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
      std::string_view raw = line.substr(colon + 1);
      std::string_view value = base::TrimSpace(raw);
      if (name == "grpc-status") {
        base::Result<int64_t> n = base::ParseInt(value, 10, 64);
        if (!n.ok()) return Protocol("invalid Service API grpc-status: " + base::Quote(raw));
        status = *n;
      } else if (name == "grpc-message") {
        // An invalid escape leaves no message rather than a half-decoded one.
        base::Result<std::string> decoded = base::url::PathUnescape(value);
        message = decoded.ok() ? std::move(*decoded) : std::string();
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!status || *status < 0) return Protocol("Service API response has no grpc-status");
  if (*status == 0) return {};
  std::string shown = message.empty() ? "unknown error" : message;
  base::Error e = base::Error::WithRecord(GRPCStatus{*status, shown}, std::string(kCodeGRPC),
                                          fmt::format("gRPC status {}: {}", *status, shown));
  if (RetryableGRPC(*status)) e = e.Rewrap(e.ToString(), std::string(kCodeRetryable));
  return e;
}

base::Result<bool> FrameReader::Fill(size_t n) {
  while (buffer_.size() - pos_ < n) {
    if (end_) return false;
    // Drop what was handed out before growing the buffer.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    bool end = false;
    if (base::Error e = source_(&buffer_, &end); !e.ok()) return e;
    if (end) end_ = true;
  }
  return true;
}

base::Result<Frame> FrameReader::Next() {
  base::Result<bool> got = Fill(5);
  if (!got.ok()) return got.error();
  if (!*got) {
    if (buffer_.size() == pos_) return Frame{Frame::Kind::kEnd, {}};
    return FrameCutShort();
  }
  const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
  uint8_t flag = h[0];
  uint32_t length = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
  if (length > kMaxLength)
    return Protocol(fmt::format("Service API frame is too large: {}", length));
  pos_ += 5;
  got = Fill(length);
  if (!got.ok()) return got.error();
  if (!*got) return FrameCutShort();
  std::string payload = buffer_.substr(pos_, length);
  pos_ += length;
  if (flag & kFlagTrailer) {
    if (base::Error e = ParseTrailer(payload); !e.ok()) return e;
    return Frame{Frame::Kind::kTrailerOK, {}};
  }
  if (flag != kFlagData) {
    return Protocol(fmt::format("unsupported Service API frame flag: 0x{:02x}", flag));
  }
  return Frame{Frame::Kind::kData, std::move(payload)};
}

base::Error ConsumeFrames(const base::Context& ctx, FrameReader& reader, const Handler& handler) {
  bool handled = false;
  for (;;) {
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    base::Result<Frame> f = reader.Next();
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    if (!f.ok()) return f.error();
    switch (f->kind) {
      case Frame::Kind::kEnd:
        if (handled) return {};
        return Protocol("Service API response ended without gRPC status");
      case Frame::Kind::kTrailerOK:
        return {};
      case Frame::Kind::kData: {
        bool stop = false;
        if (base::Error e = handler(std::move(f->payload), &stop); !e.ok()) return e;
        handled = true;
        if (stop) return {};
        break;
      }
    }
  }
}

}  // namespace serviceapi::frame
