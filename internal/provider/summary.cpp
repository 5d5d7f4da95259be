/*
 * Node listings are made here in two ways: from a decoded document, or straight from the text of a
 * node file. The second way moves a cursor over the text, picks out the type, tag, server and port
 * of each node, and steps over everything else without building values for it. The full JSON
 * reader is called for strings with escapes or bad UTF-8, and to word a syntax fault. Both ways
 * shorten the server through the same function and sort by tag, so their listings have the same
 * form.
 */
#include "internal/provider/summary.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace provider {
namespace {

using base::Error;
using base::json::KindNameAt;
using base::json::Value;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Tells a value of the wrong kind from text that is not JSON: "5" gets a message about its kind,
// "x" a syntax fault. Only the first character is judged.
bool IsValueStart(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || IsDigit(c) || c == 't' || c == 'f' ||
         c == 'n';
}

// A validating cursor over JSON text that extracts tokens without building
// values. Every method returns false at a syntax fault; the caller then asks
// the full JSON reader for the fault's exact text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // REQUIRES: !AtEnd().
  char Peek() const { return s_[pos_]; }
  // Skips white space, then consumes `c` when it comes next.
  bool Consume(char c) {
    SkipSpace();
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A string token with its quotes. REQUIRES: Peek() == '"'.
  std::optional<std::string_view> ScanString() {
    // The start is kept on the opening quote, so the returned view includes both quotes. It points
    // into the scanned text and is valid only as long as that text.
    size_t start = pos_++;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return s_.substr(start, pos_ - start);
      }
      // JSON allows control characters in a string only as escapes, so a raw newline or tab is a
      // fault.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      // Steps over the backslash; a text that ends right after it has an unfinished string.
      if (++pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_];
      if (e == 'u') {
        for (int i = 1; i <= 4; ++i) {
          if (pos_ + i >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_ + i]))) {
            return std::nullopt;
          }
        }
        // The cursor is on the "u", so 5 passes it and its four hex digits.
        pos_ += 5;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++pos_;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // A number token. REQUIRES: Peek() is '-' or a digit.
  std::optional<std::string_view> ScanNumber() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (AtEnd() || !IsDigit(s_[pos_])) return std::nullopt;
    // A leading zero ends the integer part. "01" therefore yields the token "0" and leaves "1",
    // which the caller refuses because it expects a comma or a closing bracket.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(s_[pos_])) return std::nullopt;
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd() || !IsDigit(s_[pos_])) return std::nullopt;
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // What follows the word is not checked: "nullx" leaves "x" behind for the caller to refuse.
  bool ScanLiteral(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Skips one whole value, nested ones included, without recursion.
  bool SkipValue() {
    // This heap-held stack replaces recursion, so deep nesting cannot exhaust the call stack. For
    // [1,{"a":[]}] it grows to two entries; the empty inner array is never pushed, then "}" and
    // "]" each pop one and the value is complete.
    std::vector<char> open;  // '{' or '[' of each enclosing container
    for (;;) {
      SkipSpace();
      if (AtEnd()) return false;
      char c = Peek();
      bool closed_at_once = false;
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        if (!AtEnd() && Peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          closed_at_once = true;
        } else {
          open.push_back(c);
          // An open object always has its next key and colon read before the outer loop goes on,
          // so that loop only ever meets the start of a value.
          if (c == '{' && !ScanKey()) return false;
          if (c == '[') continue;
        }
        if (!closed_at_once) continue;
      } else if (!ScanScalar(c)) {
        return false;
      }
      // After a value: close containers or move on to the next element.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (AtEnd()) return false;
        char d = Peek();
        if (d == ',') {
          ++pos_;
          // A comma in an object must be followed by a key, so {"a":1,} fails here. In an array
          // the outer loop fails instead, since "]" starts no value.
          if (open.back() == '{' && !ScanKey()) return false;
          break;
        }
        // The closing bracket must fit the innermost open container, so "[1}" is refused.
        if (d != (open.back() == '{' ? '}' : ']')) return false;
        ++pos_;
        open.pop_back();
      }
    }
  }

 private:
  // A member name and its colon.
  bool ScanKey() {
    SkipSpace();
    if (AtEnd() || Peek() != '"' || !ScanString()) return false;
    return Consume(':');
  }

  bool ScanScalar(char c) {
    if (c == '"') return ScanString().has_value();
    if (c == '-' || IsDigit(c)) return ScanNumber().has_value();
    if (c == 't') return ScanLiteral("true");
    if (c == 'f') return ScanLiteral("false");
    if (c == 'n') return ScanLiteral("null");
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The text of a string token.
std::string Unquote(std::string_view token) {
  // Needs a token from ScanString, which has both quotes and so at least two characters.
  std::string_view inner = token.substr(1, token.size() - 2);
  // Escapes and bad UTF-8 (read as U+FFFD) are left to the full reader.
  if (inner.find('\\') == std::string_view::npos && base::utf8::Valid(inner)) {
    return std::string(inner);
  }
  base::Result<Value> v = base::json::Parse(token);
  return v.ok() && v->is_string() ? v->as_string() : std::string();
}

// The four members a listing needs of a node.
struct SummaryFields {
  std::string type;
  std::string tag;
  std::string server;
  uint16_t server_port = 0;
};

// Reads one node file in a single pass. Run walks the top level, ReadNodes a list and ReadFields a
// node, all moving the same cursor. The text and the context are not copied and must outlive the
// object, and Run hands its results away, so an inspector serves one call.
class FileInspector {
 public:
  FileInspector(const base::Context& ctx, std::string_view text)
      : ctx_(ctx), text_(text), sc_(text) {}

  base::Result<std::vector<NodeSummary>> Run() {
    sc_.SkipSpace();
    if (sc_.AtEnd()) return SyntaxFault();
    if (sc_.Peek() != '{') {
      if (!IsValueStart(sc_.Peek())) return SyntaxFault();
      return Error::New("provider document must be a JSON object");
    }
    sc_.Consume('{');
    std::unordered_set<std::string> fields;
    if (!sc_.Consume('}')) {
      for (;;) {
        if (Error e = ctx_.Err(); !e.ok()) return e;
        sc_.SkipSpace();
        if (sc_.AtEnd() || sc_.Peek() != '"') return SyntaxFault();
        std::optional<std::string_view> token = sc_.ScanString();
        if (!token || !sc_.Consume(':')) return SyntaxFault();
        std::string name = Unquote(*token);
        if (!fields.insert(name).second) {
          return Error::New("duplicate provider field " + base::Quote(name));
        }
        if (name != "outbounds" && name != "endpoints") {
          return Error::New("unsupported provider field " + base::Quote(name));
        }
        sc_.SkipSpace();
        if (sc_.AtEnd()) return SyntaxFault();
        if (sc_.Peek() != '[') {
          if (!IsValueStart(sc_.Peek())) return SyntaxFault();
          return Error::New("provider field " + base::Quote(name) + " must be an array");
        }
        if (Error e = ReadNodes(name); !e.ok()) return e;
        // After a comma the loop demands another name, so a trailing comma before "}" is a syntax
        // fault.
        if (sc_.Consume(',')) continue;
        if (sc_.Consume('}')) break;
        return SyntaxFault();
      }
    }
    sc_.SkipSpace();
    if (!sc_.AtEnd()) return Error::New("provider document contains multiple JSON values");
    // Tags are ordered by their bytes, so "Z" comes before "a".
    std::stable_sort(summaries_.begin(), summaries_.end(),
                     [](const NodeSummary& a, const NodeSummary& b) { return a.tag < b.tag; });
    return std::move(summaries_);
  }

 private:
  // The reader's own text for the first fault of the document.
  Error SyntaxFault() const {
    // The whole text is parsed again, a cost paid only on failure. The general message below
    // covers a text that the full reader accepts although the scanner stopped.
    base::Result<Value> v = base::json::Parse(text_);
    if (!v.ok()) return v.error();
    return Error::New("invalid provider document");
  }

  // The list of `member`, from its "[" to its "]".
  Error ReadNodes(const std::string& member) {
    sc_.Consume('[');
    if (sc_.Consume(']')) return {};
    const bool outbound = member == "outbounds";
    for (;;) {
      // Checked for every node, so a long list can be abandoned partway once the context reports
      // an error.
      if (Error e = ctx_.Err(); !e.ok()) return e;
      SummaryFields f;
      if (Error e = ReadFields(f); !e.ok()) return e;
      // A null node also ends up here, because it leaves all fields at their defaults. A type of
      // only spaces counts as missing.
      if (base::TrimSpace(f.type).empty()) return Error::New(member + " node is missing type");
      // The same tag set is passed for both lists, so it spans the whole document.
      if (Error e = CheckTag(f.tag, tags_); !e.ok()) return e.Wrap(member + " node");
      NodeSummary s{
          .tag = std::move(f.tag), .protocol = std::move(f.type), .server = {}, .port = 0};
      // An endpoint's server and port are still checked for kind while reading, but they are not
      // listed.
      if (outbound) {
        s.server = displayServer(f.server);
        s.port = f.server_port;
      }
      summaries_.push_back(std::move(s));
      if (sc_.Consume(',')) continue;
      if (sc_.Consume(']')) return {};
      return SyntaxFault();
    }
  }

  // Decodes one node into `f`, reading only the four members and skipping
  // the rest. Like Go's decoder, a member of the wrong kind is reported only
  // once the node has been read, so a syntax fault later in it wins.
  Error ReadFields(SummaryFields& f) {
    sc_.SkipSpace();
    if (sc_.AtEnd()) return SyntaxFault();
    char c = sc_.Peek();
    if (c == 'n') return sc_.ScanLiteral("null") ? Error() : SyntaxFault();
    if (c != '{') {
      // The value is skipped first, so that a syntax fault inside it is reported ahead of its
      // wrong kind.
      if (!sc_.SkipValue()) return SyntaxFault();
      return base::json::TypeError(KindNameAt(c), "provider.summaryFields", {});
    }
    sc_.Consume('{');
    if (sc_.Consume('}')) return {};
    // Holds the first wrong-kind error while reading goes on; later ones are dropped.
    Error type_error;
    for (;;) {
      sc_.SkipSpace();
      if (sc_.AtEnd() || sc_.Peek() != '"') return SyntaxFault();
      std::optional<std::string_view> token = sc_.ScanString();
      if (!token || !sc_.Consume(':')) return SyntaxFault();
      std::string key = Unquote(*token);
      sc_.SkipSpace();
      if (sc_.AtEnd()) return SyntaxFault();
      char v = sc_.Peek();
      // Keys are matched exactly, case included. A repeated key overwrites the earlier value, so
      // {"tag":"a","tag":"b"} gives "b".
      std::string* text = key == "type"     ? &f.type
                          : key == "tag"    ? &f.tag
                          : key == "server" ? &f.server
                                            : nullptr;
      base::json::Field at{.record = "summaryFields", .path = key};
      if (text != nullptr && v == '"') {
        std::optional<std::string_view> s = sc_.ScanString();
        if (!s) return SyntaxFault();
        *text = Unquote(*s);
      } else if (key == "server_port" && (v == '-' || IsDigit(v))) {
        std::optional<std::string_view> n = sc_.ScanNumber();
        if (!n) return SyntaxFault();
        int64_t port = f.server_port;
        // The bounds 0 and 65535 make the narrowing to 16 bits below exact; 70000 is an error and
        // does not wrap to 4464.
        Error e = base::json::ReadInt(Value::Number(std::string(*n)), port, at, "uint16", 0, 65535);
        if (e.ok()) f.server_port = static_cast<uint16_t>(port);
        if (!e.ok() && type_error.ok()) type_error = e;
      } else {
        if (!sc_.SkipValue()) return SyntaxFault();
        bool typed = text != nullptr || key == "server_port";
        // A null is accepted for the four members and leaves the field as it was. Members outside
        // the four may be of any kind.
        if (typed && v != 'n' && type_error.ok()) {
          type_error =
              base::json::TypeError(KindNameAt(v), text != nullptr ? "string" : "uint16", at);
        }
      }
      if (sc_.Consume(',')) continue;
      if (sc_.Consume('}')) break;
      return SyntaxFault();
    }
    return type_error;
  }

  const base::Context& ctx_;
  // Kept beside the scanner so that SyntaxFault can parse the document from its start.
  std::string_view text_;
  Scanner sc_;
  std::unordered_set<std::string> tags_;
  std::vector<NodeSummary> summaries_;
};

std::string MaskIPv4(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + ".*.*";
}

}  // namespace

// An empty server and a zero port mean "not known" and are left out, so an endpoint shows only its
// tag and protocol.
Value ToJSON(const NodeSummary& s) {
  Value::Object m;
  m.push_back({"tag", Value(s.tag)});
  m.push_back({"protocol", Value(s.protocol)});
  if (!s.server.empty()) m.push_back({"server", Value(s.server)});
  if (s.port != 0) m.push_back({"port", Value(static_cast<unsigned>(s.port))});
  return Value(std::move(m));
}

std::vector<NodeSummary> Inspect(const Document& doc) {
  std::vector<NodeSummary> out;
  out.reserve(doc.outbounds.size() + doc.endpoints.size());
  for (const corefmt::Node& n : doc.outbounds) {
    NodeSummary s{.tag = n.tag, .protocol = n.type, .server = {}, .port = 0};
    const corefmt::TypeInfo* info = corefmt::TypeInfoOf(corefmt::Kind::kOutbound, n);
    // Only types that declare a server have their options read; the others keep an empty server
    // and port 0.
    if (info != nullptr && info->Has(corefmt::kServer)) {
      base::Result<corefmt::OutboundOptions> typed = corefmt::ReadOutbound(n);
      // A node whose options cannot be read is still listed, just without its server, so one bad
      // node does not spoil the listing.
      if (typed.ok()) {
        s.server = displayServer(typed->server);
        s.port = typed->server_port;
      }
    }
    out.push_back(std::move(s));
  }
  for (const corefmt::Node& n : doc.endpoints) {
    out.push_back(NodeSummary{.tag = n.tag, .protocol = n.type, .server = {}, .port = 0});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NodeSummary& a, const NodeSummary& b) { return a.tag < b.tag; });
  return out;
}

base::Result<std::vector<NodeSummary>> InspectFile(const base::Context& ctx,
                                                   const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  // The text stays alive in this function while the inspector's views point into it; the returned
  // summaries own their strings.
  return FileInspector(ctx, *text).Run();
}

// Shortens a server for display. Addresses are tried before host names, because a dotted IPv4
// address would otherwise be split into labels and show its last two numbers.
std::string displayServer(std::string_view server) {
  std::string t(base::TrimSpace(server));
  if (t.empty()) return "";
  // Sixteen bytes hold an IPv6 address; an IPv4 one fills the first four.
  unsigned char addr[16];
  if (inet_pton(AF_INET, t.c_str(), addr) == 1) return MaskIPv4(addr);
  if (inet_pton(AF_INET6, t.c_str(), addr) == 1) {
    // An IPv4 address written in its IPv6-mapped form is still that IPv4
    // address: mask it the same way rather than leaving its numbers readable.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, addr)) return MaskIPv4(addr + 12);
    std::vector<std::string_view> groups = base::Split(t, ':');
    // The groups are taken as written, without expanding "::": "2001:db8::1" gives "2001:db8:*"
    // and "::1" gives "::*".
    if (groups.size() > 2) return std::string(groups[0]) + ":" + std::string(groups[1]) + ":*";
    return t;
  }
  std::vector<std::string_view> labels = base::Split(t, '.');
  // Only the last two labels are shown: "a.b.example.com" becomes "*.example.com". A name with one
  // or two labels, such as "example.com", is returned whole.
  if (labels.size() >= 3) {
    return "*." + std::string(labels[labels.size() - 2]) + "." + std::string(labels.back());
  }
  return t;
}

}  // namespace provider
