// Case folding of the names, tokens and levels that log lines and redaction
// compare. Besides ASCII, the letters whose other case is ASCII are folded as
// well (lower: U+0130 "İ" gives "i", U+212A, the Kelvin sign, gives "k";
// upper: U+0131 "ı" gives "I", U+017F "ſ" gives "S"), so that a look-alike
// spelling compares like the plain one; every other byte is kept.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/utf8.h"

namespace logfile {

inline std::string FoldLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (r.rune == 0x130) {
      out += 'i';
    } else if (r.rune == 0x212A) {
      out += 'k';
    } else if (r.size == 1) {
      char c = s[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

inline std::string FoldUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (r.rune == 0x131) {
      out += 'I';
    } else if (r.rune == 0x17F) {
      out += 'S';
    } else if (r.size == 1) {
      char c = s[i];
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace logfile
