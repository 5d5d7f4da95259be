// libFuzzer target: any bytes as a store file; opening, reading and deleting
// must give a result or an error, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/boltdb/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char tmpl[] = "/tmp/boltdb-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    return std::string(tmpl);
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  auto s = boltdb::Store::Open(path, boltdb::OpenOptions{.lock_timeout = std::chrono::milliseconds(0)});
  if (!s.ok()) return 0;
  (void)(*s)->Get({"selected"}, "proxy");
  (void)(*s)->Get({std::string("\0id", 3), "selected"}, "proxy");
  (void)(*s)->Delete({"selected"}, "proxy");
  return 0;
}
