// Reading archives back in tests, with tools that share no code with the
// writer: zlib's inflate for the gzip layer and GNU tar for the members.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testutil/testutil.h"

namespace module::testing_archive {

// The decompressed bytes of one complete gzip stream; adds a test failure
// when the stream is cut short, has trailing bytes or is corrupt.
inline std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(Z_OK, inflateInit2(&zs, 15 + 16));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(Z_STREAM_END, rc) << "gzip stream not complete";
  EXPECT_EQ(0u, zs.avail_in) << "bytes after the gzip trailer";
  inflateEnd(&zs);
  return out;
}

// Whether a decompressed tar stream is closed: whole blocks ending in the two
// zero blocks.
inline void ExpectClosedTar(const std::string& tar) {
  ASSERT_EQ(0u, tar.size() % 512);
  ASSERT_GE(tar.size(), 1024u);
  EXPECT_EQ(std::string(1024, '\0'), tar.substr(tar.size() - 1024));
}

struct Listed {
  std::string mode;   // "-rw-------"
  std::string owner;  // "0/0"
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  std::string name;
};

// `tar -tv` of a gzip-compressed archive file, in archive order.
inline std::vector<Listed> ListArchive(const std::string& path) {
  auto r = testutil::Run({"/usr/bin/env", "tar", "--numeric-owner", "--full-time",
                          "--quoting-style=literal", "-tvzf", path},
                         {.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  std::vector<Listed> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    Listed l;
    std::string date, time;
    f >> l.mode >> l.owner >> l.size >> date >> time;
    f.get();
    std::getline(f, l.name);
    std::tm tm{};
    strptime((date + " " + time).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    l.mtime = timegm(&tm);
    out.push_back(l);
  }
  return out;
}

inline std::vector<std::string> Names(const std::vector<Listed>& listed) {
  std::vector<std::string> names;
  for (const Listed& l : listed) names.push_back(l.name);
  return names;
}

// Extracts the archive file into `dir` with tar.
inline void ExtractArchive(const std::string& path, const std::string& dir) {
  auto r = testutil::Run({"/usr/bin/env", "tar", "--touch", "-xzf", path, "-C", dir});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
}

}  // namespace module::testing_archive
