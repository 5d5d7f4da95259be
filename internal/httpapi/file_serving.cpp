/*
 * Answers a request from an open file: the whole content, one byte range, several ranges as
 * multipart, or a bodiless or error status. serveContent drives it: CheckPreconditions either
 * finishes the response or hands back the Range header to honour, ParseRanges turns that header
 * into offsets and lengths, and CopyRange streams the bytes. The response headers are shared
 * state: the ETag and Content-Type already in them feed the tag comparisons and the multipart part
 * heads, so they must be set before the call. Modification times are compared in whole seconds,
 * the resolution of HTTP dates.
 */
#include "internal/httpapi/file_serving.h"

#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/text.h"

namespace httpapi {
namespace {

using SysClock = std::chrono::system_clock;

// kNone means the header was absent or ignored, which differs from a failed condition:
// If-Modified-Since is looked at only while If-None-Match is kNone.
enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimHTTP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The entity tag at the start of `s` (quotes and any "W/" included) and
// what follows it; an empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimHTTP(s);
  size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  // `start` is 2 only when `s` holds those two bytes, so the subtraction cannot wrap. Two
  // characters are the least a tag needs: the empty tag `""`.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A space, a control character or DEL inside the quotes makes the whole tag invalid.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    return {{}, {}};
  }
  return {{}, {}};
}

// A weak tag starts with `W`, so the quote test turns it down even when both sides are identical.
// A response without an ETag matches nothing.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// Weakness is ignored on both sides: `W/"a"` matches `"a"`.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `match` decides for each one.
template <typename Match>
Cond MatchList(std::string_view list, Match match, Cond on_match, Cond otherwise) {
  for (;;) {
    list = TrimHTTP(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // A star matches even when the response has no ETag.
    if (list[0] == '*') return on_match;
    auto [tag, rest] = ScanETag(list);
    // A malformed entry ends the walk; tags before it have been tested, those after it are
    // ignored.
    if (tag.empty()) break;
    if (match(tag)) return on_match;
    list = rest;
  }
  return otherwise;
}

std::optional<int64_t> ParseHTTPTime(const std::string& text) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), format, &tm);
    // The format must consume the whole text, so trailing characters reject it. timegm reads the
    // fields as UTC.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// Fractions are dropped so that a file changed at 10.9 s equals the 10 s a client sends back from
// Last-Modified. Flooring also rounds times before the epoch down.
int64_t UnixSeconds(SysClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The epoch and anything earlier count as no modification time, which includes a
// default-constructed `modified`; date conditions are then skipped.
bool IsZeroTime(SysClock::time_point t) { return UnixSeconds(t) <= 0; }

struct Range {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

constexpr std::string_view kInvalidRange = "invalid range";
// serveContent compares the failure with this text to decide on a Content-Range header, so it must
// stay different from kInvalidRange.
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

std::optional<int64_t> ParseInt(std::string_view s) {
  auto v = base::ParseInt(s, 10, 64);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Go's parseRange: the ranges of a Range header for a file of `size`
// bytes, or the failure text.
std::variant<std::vector<Range>, std::string_view> ParseRanges(std::string_view s, uint64_t size) {
  std::vector<Range> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return kInvalidRange;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  const int64_t n = static_cast<int64_t>(size);
  for (;;) {
    size_t comma = s.find(',');
    std::string_view ra = TrimHTTP(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return kInvalidRange;
      std::string_view start = TrimHTTP(ra.substr(0, dash));
      std::string_view end = TrimHTTP(ra.substr(dash + 1));
      Range r;
      if (start.empty()) {
        if (end.empty() || end[0] == '-') return kInvalidRange;
        auto i = ParseInt(end);
        if (!i || *i < 0) return kInvalidRange;
        // A suffix longer than the file means the whole file: with 1000 bytes, `-300` gives start
        // 700 and length 300, `-5000` gives start 0 and length 1000.
        int64_t suffix = std::min(*i, n);
        r.start = static_cast<uint64_t>(n - suffix);
        r.length = static_cast<uint64_t>(suffix);
        ranges.push_back(r);
      } else {
        auto i = ParseInt(start);
        if (!i || *i < 0) return kInvalidRange;
        // A start beyond the end does not fail the header, since another range in the list may
        // still be served.
        if (*i >= n) {
          no_overlap = true;
        } else {
          r.start = static_cast<uint64_t>(*i);
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = ParseInt(end);
            // `start` is not negative here, so this also rejects a negative end.
            if (!e || *i > *e) return kInvalidRange;
            // The end is inclusive and cut to the file: with 1000 bytes, `900-1999` gives last 999
            // and length 100.
            int64_t last = std::min(*e, n - 1);
            r.length = static_cast<uint64_t>(last - *i + 1);
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // A header with no ranges in it, such as `bytes=,`, falls through to the empty list, which
  // serveContent answers with the whole file.
  if (no_overlap && ranges.empty()) return kNoOverlap;
  return ranges;
}

// Headers that describe a body go, since a 304 has none. Last-Modified stays only when there is no
// ETag to validate with.
void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("ETag").empty()) h.Del("Last-Modified");
  w.Write(304, "");
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.Write(status, std::string(text) + "\n");
}

// Go's checkPreconditions: true when the answer was written; `range`
// becomes the Range header to honour ("" for none).
bool CheckPreconditions(ResponseWriter& w, const Request& r, SysClock::time_point modified,
                        std::string* range) {
  const std::string etag = w.header().Get("ETag");
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  const int64_t mod = UnixSeconds(modified);
  Cond c = Cond::kNone;
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    c = MatchList(
        im, [&](std::string_view tag) { return StrongMatch(tag, etag); }, Cond::kTrue,
        Cond::kFalse);
  } else if (std::string ius = r.header.Get("If-Unmodified-Since");
             !ius.empty() && !IsZeroTime(modified)) {
    // An unreadable date leaves the condition at kNone, as if the header were absent. Equal times
    // count as unmodified.
    if (auto t = ParseHTTPTime(ius)) c = mod <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (c == Cond::kFalse) {
    w.Write(412, "");
    return true;
  }
  Cond none_match = Cond::kNone;
  if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
    // The outcomes are swapped compared with If-Match: a matching tag fails this condition.
    none_match = MatchList(
        inm, [&](std::string_view tag) { return WeakMatch(tag, etag); }, Cond::kFalse, Cond::kTrue);
  }
  if (none_match == Cond::kFalse) {
    if (get_or_head) {
      WriteNotModified(w);
    } else {
      w.Write(412, "");
    }
    return true;
  }
  if (none_match == Cond::kNone && get_or_head) {
    std::string ims = r.header.Get("If-Modified-Since");
    if (!ims.empty() && !IsZeroTime(modified)) {
      if (auto t = ParseHTTPTime(ims); t && mod <= *t) {
        WriteNotModified(w);
        return true;
      }
    }
  }
  *range = r.header.Get("Range");
  if (!range->empty() && get_or_head) {
    std::string ir = r.header.Get("If-Range");
    if (!ir.empty()) {
      bool keep;
      auto [tag, rest] = ScanETag(ir);
      if (!tag.empty()) {
        keep = StrongMatch(tag, etag);
      } else {
        auto t = ParseHTTPTime(ir);
        // The date must be exactly the file's, not merely as late.
        keep = !IsZeroTime(modified) && t && *t == mod;
      }
      // The client's partial copy belongs to other content, so it gets the whole file instead of a
      // piece that would not fit.
      if (!keep) range->clear();
    }
  }
  return false;
}

// Sends `length` bytes of the file from `offset`; false once the client
// is gone or the file cannot be read.
bool CopyRange(ResponseWriter& w, int fd, uint64_t offset, uint64_t length) {
  std::string buf(64 * 1024, '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the promised length. The status and length are already out
    // by then, so the copy can only stop.
    if (n <= 0) return false;
    if (!w.WriteBody(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// Thirty random bytes give 60 hex digits, within the 70 characters MIME allows for a boundary. If
// the generator fails, a fixed boundary is used.
std::string Boundary() {
  unsigned char raw[30];
  std::string out;
  if (RAND_bytes(raw, sizeof raw) != 1)
    return "3d6b6a416f9b5e4a0c5d7f2e1b8a9c0d4e3f2a1b0c9d8e7f6a5b4c3d2e1f";
  static const char* kDigits = "0123456789abcdef";
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

std::string FormatHTTPTime(SysClock::time_point t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

void serveContent(ResponseWriter& w, const Request& r, const FileContent& file) {
  // Set before the conditions are checked because a 304 without an ETag carries it.
  if (!IsZeroTime(file.modified)) w.header().Set("Last-Modified", FormatHTTPTime(file.modified));
  std::string range_header;
  if (CheckPreconditions(w, r, file.modified, &range_header)) return;

  auto parsed = ParseRanges(range_header, file.size);
  if (std::holds_alternative<std::string_view>(parsed)) {
    std::string_view text = std::get<std::string_view>(parsed);
    if (text == kNoOverlap) w.header().Set("Content-Range", "bytes */" + std::to_string(file.size));
    PlainError(w, 416, text);
    return;
  }
  std::vector<Range> ranges = std::get<std::vector<Range>>(parsed);
  uint64_t total = 0;
  for (const Range& ra : ranges) total += ra.length;
  // Overlapping or repeated ranges can ask for more than the file holds: for 100 bytes, `0-99,0-0`
  // adds up to 101 and is answered with a plain 200.
  if (total > file.size) ranges.clear();

  w.header().Set("Accept-Ranges", "bytes");
  w.header().Del("Content-Encoding");
  if (ranges.empty()) {
    if (w.StartBody(200, file.size)) CopyRange(w, file.fd, 0, file.size);
    return;
  }
  if (ranges.size() == 1) {
    w.header().Set("Content-Range", ranges[0].ContentRange(file.size));
    if (w.StartBody(206, ranges[0].length))
      CopyRange(w, file.fd, ranges[0].start, ranges[0].length);
    return;
  }
  // Several ranges: one multipart body, whose length is known beforehand.
  const std::string boundary = Boundary();
  // Read before the multipart type replaces it below; each part repeats it.
  const std::string type = w.header().Get("Content-Type");
  std::vector<std::string> heads;
  uint64_t length = 0;
  for (size_t i = 0; i < ranges.size(); i++) {
    // The line break before a later delimiter ends the previous part's data, so the first head has
    // none. The heads are built up front because their sizes count towards the length given to
    // StartBody.
    std::string head = (i == 0 ? "" : "\r\n") + std::string("--") + boundary + "\r\n" +
                       "Content-Range: " + ranges[i].ContentRange(file.size) + "\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    head += "\r\n";
    length += head.size() + ranges[i].length;
    heads.push_back(std::move(head));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();
  w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  if (!w.StartBody(206, length)) return;
  for (size_t i = 0; i < ranges.size(); i++) {
    // After a failure the closing delimiter is left out too, so the body stays shorter than
    // announced.
    if (!w.WriteBody(heads[i]) || !CopyRange(w, file.fd, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.WriteBody(tail);
}

}  // namespace httpapi
