#include "internal/module/diagnostics/archive.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace module {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameSize = 100;
constexpr size_t kPrefixSize = 155;

base::Error ZlibError(std::string_view what, int code, const z_stream& zs) {
  std::string text = "压缩诊断包失败（" + std::string(what) + "）: ";
  text += zs.msg != nullptr ? zs.msg : ("zlib error " + std::to_string(code));
  return base::Error::New("module.gzip", text);
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; });
}

// Splits a long ASCII name at a "/" into the ustar prefix and name fields.
bool SplitUstarName(std::string_view name, std::string_view* prefix, std::string_view* rest) {
  if (name.size() <= kNameSize || !IsASCII(name)) return false;
  size_t length = name.size();
  if (length > kPrefixSize + 1) {
    length = kPrefixSize + 1;
  } else if (name[length - 1] == '/') {
    length--;
  }
  size_t slash = name.substr(0, length).rfind('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  size_t name_len = name.size() - slash - 1;
  if (name_len > kNameSize || name_len == 0 || slash > kPrefixSize) return false;
  *prefix = name.substr(0, slash);
  *rest = name.substr(slash + 1);
  return true;
}

// The bytes of `s` below 0x80 (and not NUL), for fields that must be ASCII
// when the real name travels in a pax record.
std::string ToASCII(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != 0 && static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

void PutString(char* field, size_t size, std::string_view s) {
  if (!s.empty()) std::memcpy(field, s.data(), std::min(size, s.size()));
}

// Zero-padded octal digits filling all but the last byte, which stays NUL.
void PutOctal(char* field, size_t size, int64_t value) {
  std::string digits;
  for (uint64_t v = static_cast<uint64_t>(value); v != 0; v /= 8) {
    digits.insert(digits.begin(), static_cast<char>('0' + v % 8));
  }
  if (digits.size() < size - 1) digits.insert(0, size - 1 - digits.size(), '0');
  PutString(field, size - 1, digits);
}

std::string HeaderBlock(std::string_view name, std::string_view prefix, mode_t mode, int64_t size,
                        int64_t mtime, char typeflag) {
  std::string block(kBlock, '\0');
  char* b = block.data();
  PutString(b + 0, kNameSize, name);
  PutOctal(b + 100, 8, mode & 07777);
  PutOctal(b + 108, 8, 0);  // uid
  PutOctal(b + 116, 8, 0);  // gid
  PutOctal(b + 124, 12, size);
  PutOctal(b + 136, 12, mtime < 0 ? 0 : mtime);
  b[156] = typeflag;
  PutString(b + 257, 6, std::string_view("ustar\0", 6));
  PutString(b + 263, 2, "00");
  PutOctal(b + 329, 8, 0);  // devmajor
  PutOctal(b + 337, 8, 0);  // devminor
  PutString(b + 345, kPrefixSize, prefix);
  // The checksum is taken with its own field read as spaces.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  PutOctal(b + 148, 7, sum);
  b[155] = ' ';
  return block;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits, which may add a digit to it.
  size_t size = key.size() + value.size() + 3;
  size += std::to_string(size).size();
  std::string tail = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::string record = std::to_string(size) + tail;
  if (record.size() != size) record = std::to_string(record.size()) + tail;
  return record;
}

// The pax header's own name: "PaxHeaders.0" between the member's directory
// and base name, as other writers name it.
std::string PaxHeaderName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(name.substr(0, slash + 1));
  std::string base = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  return dir + "PaxHeaders.0/" + base;
}

}  // namespace

struct GzipWriter::State {
  z_stream zs{};
  bool ready = false;
  std::string out = std::string(kGzipChunkBytes, '\0');
};

GzipWriter::GzipWriter(ByteSink out) : out_(std::move(out)), state_(std::make_unique<State>()) {
  // 15 window bits plus 16 asks zlib for the gzip wrapper.
  int rc =
      deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_OK) {
    state_->ready = true;
  } else {
    failed_ = ZlibError("init", rc, state_->zs);
  }
}

GzipWriter::~GzipWriter() {
  if (state_->ready) deflateEnd(&state_->zs);
}

base::Error GzipWriter::Deflate(std::string_view data, int flush) {
  z_stream& zs = state_->zs;
  // zlib counts input in 32-bit units; a larger piece goes in slices.
  constexpr size_t kMaxIn = UINT_MAX / 2;
  do {
    size_t piece = std::min(data.size(), kMaxIn);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(piece);
    int mode = piece == data.size() ? flush : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(state_->out.data());
      zs.avail_out = static_cast<uInt>(state_->out.size());
      rc = deflate(&zs, mode);
      if (rc == Z_STREAM_ERROR) return ZlibError("deflate", rc, zs);
      size_t produced = state_->out.size() - zs.avail_out;
      if (produced > 0) {
        if (base::Error e = out_(std::string_view(state_->out.data(), produced)); !e.ok()) return e;
      }
    } while (zs.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    data.remove_prefix(piece);
  } while (!data.empty());
  return {};
}

base::Error GzipWriter::Write(std::string_view data) {
  if (!failed_.ok()) return failed_;
  if (closed_) return base::Error::New("module.gzip", "压缩流已关闭，不能再写入");
  if (data.empty()) return {};
  failed_ = Deflate(data, Z_NO_FLUSH);
  return failed_;
}

base::Error GzipWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  base::Error e;
  if (failed_.ok()) e = Deflate({}, Z_FINISH);
  if (state_->ready) {
    deflateEnd(&state_->zs);
    state_->ready = false;
  }
  if (!e.ok()) failed_ = e;
  return e;
}

TarWriter::TarWriter(ByteSink out) : out_(std::move(out)) {}

base::Error TarWriter::Put(std::string_view data) {
  failed_ = out_(data);
  return failed_;
}

base::Error TarWriter::WriteFile(const TarMember& member, std::string_view content) {
  if (!failed_.ok()) return failed_;
  if (closed_) return base::Error::New("module.tar", "tar: write after close");
  const int64_t size = static_cast<int64_t>(content.size());
  std::string_view prefix;
  std::string_view short_name;
  std::string headers;
  if (IsASCII(member.name) && member.name.size() <= kNameSize) {
    headers = HeaderBlock(member.name, {}, member.mode, size, member.mtime_unix, '0');
  } else if (SplitUstarName(member.name, &prefix, &short_name)) {
    headers = HeaderBlock(short_name, prefix, member.mode, size, member.mtime_unix, '0');
  } else {
    const std::string record = PaxRecord("path", member.name);
    const std::string ascii = ToASCII(member.name);
    headers = HeaderBlock(ToASCII(PaxHeaderName(member.name)), {}, member.mode,
                          static_cast<int64_t>(record.size()), member.mtime_unix, 'x');
    headers += record;
    headers.append((kBlock - record.size() % kBlock) % kBlock, '\0');
    headers += HeaderBlock(ascii, {}, member.mode, size, member.mtime_unix, '0');
  }
  if (base::Error e = Put(headers); !e.ok()) return e;
  if (!content.empty()) {
    if (base::Error e = Put(content); !e.ok()) return e;
  }
  const size_t pad = (kBlock - content.size() % kBlock) % kBlock;
  if (pad > 0) return Put(std::string(pad, '\0'));
  return {};
}

base::Error TarWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!failed_.ok()) return {};
  return Put(std::string(2 * kBlock, '\0'));
}

}  // namespace module
