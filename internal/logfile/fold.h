// Lower-casing of the names and tokens that log lines and redaction compare.
// Besides ASCII, the two letters whose lower-case form is ASCII (U+0130 "İ"
// gives "i", U+212A, the Kelvin sign, gives "k") are folded as well, so that a
// look-alike spelling compares like the plain one; every other byte is kept.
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

}  // namespace logfile
