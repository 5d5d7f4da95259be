// UTF-8 decoding with Go's rules (package unicode/utf8): an invalid or short
// sequence decodes as U+FFFD with a width of one byte, surrogates and values
// above U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t rune;
  size_t size;  // bytes consumed; 1 for an invalid byte, 0 only at the end
};

// Decodes the rune starting at s[pos]; {kRuneError, 1} for invalid input and
// {kRuneError, 0} when pos is at or past the end.
Rune Decode(std::string_view s, size_t pos = 0);

// Appends the UTF-8 form of r (invalid runes as U+FFFD).
void Append(std::string& out, char32_t r);

bool Valid(std::string_view s);

// Replaces each invalid byte with U+FFFD, as Go's JSON encoder does.
std::string ToValid(std::string_view s);

// The number of runes (invalid bytes count one each).
size_t RuneCount(std::string_view s);

}  // namespace base::utf8
