// A gzip-compressed tar stream written member by member, for the diagnostics
// archive. Three layers, each writing into the one below through a ByteSink:
//
//   TarWriter (ustar headers, content, padding, end blocks)
//     -> GzipWriter (zlib's deflate with the gzip wrapper)
//       -> the caller's sink (a file, a size cap, a test's recorder)
//
// Nothing is built whole: a member's content goes out as it is given, and the
// compressor emits its output in chunks of at most kGzipChunkBytes. Each
// layer remembers its first failure; later writes return it again, and
// Close() on a failed layer only releases what it holds, so a failure is
// reported once. Neither class is thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace module {

// Takes all of `data` or fails; what it does with a part of a failed write is
// its own affair.
using ByteSink = std::function<base::Error(std::string_view data)>;

// The most compressed bytes handed to the sink in one write.
inline constexpr size_t kGzipChunkBytes = 32 * 1024;

// A gzip stream at zlib's default compression level.
class GzipWriter {
 public:
  // `out` must stay callable until Close() returns.
  explicit GzipWriter(ByteSink out);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses `data`; whatever output is ready goes to the sink. A sink
  // failure is returned as it is.
  base::Error Write(std::string_view data);
  // Ends the stream (final block and trailer) and releases the compressor.
  // After a failed Write it releases only and returns success. Calling it
  // again does nothing.
  base::Error Close();

 private:
  struct State;
  base::Error Deflate(std::string_view data, int flush);

  ByteSink out_;
  std::unique_ptr<State> state_;
  base::Error failed_;  // the first failure; later writes repeat it
  bool closed_ = false;
};

// One regular-file member as the tar writer records it.
struct TarMember {
  std::string name;  // "/"-separated, relative
  mode_t mode = 0600;
  int64_t mtime_unix = 0;  // whole seconds
};

// A POSIX ustar stream. A name that fits the ustar fields (ASCII, at most 100
// bytes, or split at a "/" into a prefix of at most 155 and a name of at most
// 100) is stored there; any other name is carried by a pax extended header
// ("path" record) in front of the member.
class TarWriter {
 public:
  // `out` must stay callable until Close() returns.
  explicit TarWriter(ByteSink out);

  // Writes one member: its header(s), `content` and the padding to a whole
  // 512-byte block. A sink failure is returned as it is.
  base::Error WriteFile(const TarMember& member, std::string_view content);
  // Writes the two zero blocks that end the archive. After a failed write it
  // writes nothing and returns success. Calling it again does nothing.
  base::Error Close();

 private:
  base::Error Put(std::string_view data);

  ByteSink out_;
  base::Error failed_;
  bool closed_ = false;
};

}  // namespace module
