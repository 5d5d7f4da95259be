// Matching text that is not valid UTF-8. The log patterns are meant to read a
// byte that belongs to no UTF-8 character as one character U+FFFD, which "."
// and every negated class match; RE2 matches no such byte at all. A secret or
// a key block with one stray byte would then stop a match halfway and leave
// the rest in the clear, and a log line with one would not parse. So before
// matching each such byte is swapped for a private-use character that the
// patterns treat exactly like U+FFFD (not white space, not a control, no case,
// not ASCII), and swapped back afterwards; text outside the matches keeps its
// bytes as they were.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/utf8.h"

namespace logfile {

// The stand-ins: U+10FF00 + (byte - 0x80), in the last private-use plane.
inline constexpr char32_t kRawByteBase = 0x10FF00;

inline bool IsRawByteStandIn(char32_t r) { return r >= kRawByteBase && r < kRawByteBase + 0x80; }

struct MaskedText {
  std::string text;     // valid UTF-8
  bool masked = false;  // UnmaskRawBytes must restore the bytes
};

// `s` with each invalid byte replaced by its stand-in. A text that already
// holds a stand-in character cannot be restored unambiguously: its invalid
// bytes become U+FFFD instead (as Go's encoders write them), for good.
inline MaskedText MaskRawBytes(std::string_view s) {
  if (base::utf8::Valid(s)) return {std::string(s), false};
  bool clash = false;
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (IsRawByteStandIn(r.rune)) clash = true;
    i += r.size;
  }
  if (clash) return {base::utf8::ToValid(s), false};
  MaskedText out{std::string(), true};
  out.text.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (r.rune == base::utf8::kRuneError && r.size == 1) {
      base::utf8::Append(out.text, kRawByteBase + (static_cast<unsigned char>(s[i]) - 0x80));
    } else {
      out.text.append(s, i, r.size);
    }
    i += r.size;
  }
  return out;
}

// Puts the original bytes back in place of their stand-ins.
inline std::string UnmaskRawBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (IsRawByteStandIn(r.rune)) {
      out += static_cast<char>(0x80 + (r.rune - kRawByteBase));
    } else {
      out.append(s, i, r.size);
    }
    i += r.size;
  }
  return out;
}

}  // namespace logfile
