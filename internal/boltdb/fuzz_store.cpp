// libFuzzer target: any bytes as a store file; opening, reading and deleting
// (which reads and merges sibling pages) must give a result or an error, never
// a crash. Built by hand, from the top of the tree:
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
//     internal/boltdb/fuzz_store.cpp internal/boltdb/store.cpp \
//     $(ls internal/base/*.cpp | grep -v _test) -lboost_json -lfmt -o /tmp/fuzz_store
//
// Files made by the checker (testing/boltcheck create or apply) are good seeds.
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
  auto s =
      boltdb::Store::Open(path, boltdb::OpenOptions{.lock_timeout = std::chrono::milliseconds(0)});
  if (!s.ok()) return 0;
  (void)(*s)->Get({"selected"}, "proxy");
  (void)(*s)->Get({std::string("\0id", 3), "selected"}, "proxy");
  (void)(*s)->Delete({"selected"}, "proxy");
  // The first and a middle key of the checker's filled buckets.
  (void)(*s)->Delete({"selected"}, "group-00000");
  (void)(*s)->Delete({"selected"}, "group-00100");
  (void)(*s)->Get({"selected"}, "group-00101");
  return 0;
}
