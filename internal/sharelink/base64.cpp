#include "internal/sharelink/base64.h"

#include <array>
#include <cstdint>

namespace sharelink {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t left = data.size() - i;
  if (left == 0) return out;
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (left == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (left == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (pad) out.append(left == 2 ? 1 : 2, '=');
  return out;
}

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(std::string_view alphabet) {
  Table t{};
  for (auto& x : t) x = -1;
  for (size_t i = 0; i < alphabet.size(); i++)
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kURLTable = MakeTable(kURL);

// Appends the bytes of `n` collected sextets (2 to 4).
void Flush(const uint8_t* q, int n, std::string& out) {
  uint32_t v = q[0] << 18 | q[1] << 12 | (n > 2 ? q[2] << 6 : 0) | (n > 3 ? q[3] : 0);
  out.push_back(static_cast<char>(v >> 16));
  if (n > 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
  if (n > 3) out.push_back(static_cast<char>(v & 0xff));
}

std::optional<std::string> Decode(std::string_view s, const Table& table, bool padded) {
  std::string out;
  out.reserve(s.size() / 4 * 3 + 3);
  uint8_t q[4] = {0, 0, 0, 0};
  int n = 0;
  size_t i = 0;
  auto skip_newlines = [&] {
    while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) i++;
  };
  while (true) {
    skip_newlines();
    if (i >= s.size()) break;
    char c = s[i++];
    if (c == '=') {
      // Padding closes a group of two or three sextets and ends the text.
      if (!padded || n < 2) return std::nullopt;
      if (n == 2) {
        skip_newlines();
        if (i >= s.size() || s[i] != '=') return std::nullopt;
        i++;
      }
      skip_newlines();
      if (i != s.size()) return std::nullopt;
      Flush(q, n, out);
      return out;
    }
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    q[n++] = static_cast<uint8_t>(v);
    if (n == 4) {
      Flush(q, 4, out);
      n = 0;
      q[0] = q[1] = q[2] = q[3] = 0;
    }
  }
  if (n == 0) return out;
  if (padded || n == 1) return std::nullopt;
  Flush(q, n, out);
  return out;
}

}  // namespace

std::string EncodeBase64Std(std::string_view data) { return Encode(data, kStd, true); }
std::string EncodeBase64RawURL(std::string_view data) { return Encode(data, kURL, false); }

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (auto d = Decode(text, kURLTable, false)) return d;
  if (auto d = Decode(text, kURLTable, true)) return d;
  if (auto d = Decode(text, kStdTable, false)) return d;
  return Decode(text, kStdTable, true);
}

std::optional<std::string> DecodeUserInfo(std::string_view text) {
  auto d = DecodeBase64(text);
  if (!d || d->find(':') == std::string::npos) return std::nullopt;
  return d;
}

}  // namespace sharelink
