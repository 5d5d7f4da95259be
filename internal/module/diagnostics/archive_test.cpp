#include "internal/module/diagnostics/archive.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/module/diagnostics/archive_check_test.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using testing_archive::ExtractArchive;
using testing_archive::Gunzip;
using testing_archive::ListArchive;

struct Recorder {
  std::string bytes;
  std::vector<size_t> writes;
  ByteSink Sink() {
    return [this](std::string_view d) {
      bytes.append(d);
      writes.push_back(d.size());
      return base::Error();
    };
  }
};

std::string RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Names of every shape the header has to carry, read back by GNU tar.
TEST(TarWriterTest, MembersReadBackByTar) {
  const std::string dir100(99, 'd');
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"README.txt", "hello\n"},
      {"empty", ""},
      {"block/exactly-512", std::string(512, 'x')},
      {std::string(100, 'n'), "name field full"},
      // Too long for the name field: split into prefix and name.
      {"data/catalog/" + dir100 + "/provider.json", "{\"a\":1}"},
      // One component longer than the name field: only pax can carry it.
      {"data/" + std::string(120, 'p'), "pax"},
      // Not ASCII: pax, with records whose length field gains a digit at 91
      // and 92 bytes of name.
      {"c/" + std::string(80, 'a') + "节点.js", "91"},
      {"c/" + std::string(81, 'a') + "节点.js", "92"},
      {"binary", RandomBytes(70000)},
  };
  Recorder rec;
  {
    GzipWriter gz(rec.Sink());
    TarWriter tar([&gz](std::string_view d) { return gz.Write(d); });
    for (const Case& c : cases) {
      ASSERT_TRUE(tar.WriteFile({.name = c.name, .mtime_unix = 1700000000}, c.content).ok());
    }
    ASSERT_TRUE(tar.Close().ok());
    ASSERT_TRUE(gz.Close().ok());
  }
  testing_archive::ExpectClosedTar(Gunzip(rec.bytes));

  testutil::TempDir tmp;
  testutil::WriteFile(tmp.Join("a.tar.gz"), rec.bytes);
  auto listed = ListArchive(tmp.Join("a.tar.gz"));
  ASSERT_EQ(cases.size(), listed.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].name, listed[i].name);
    EXPECT_EQ("-rw-------", listed[i].mode);
    EXPECT_EQ("0/0", listed[i].owner);
    EXPECT_EQ(static_cast<int64_t>(cases[i].content.size()), listed[i].size);
    EXPECT_EQ(1700000000, listed[i].mtime);
  }
  ExtractArchive(tmp.Join("a.tar.gz"), tmp.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content, testutil::ReadFile(tmp.Join(c.name)));
  }
}

TEST(GzipWriterTest, OutputComesInBoundedChunks) {
  Recorder rec;
  const std::string data = RandomBytes(1 << 20);
  GzipWriter gz(rec.Sink());
  // Fed in pieces of several sizes, as the tar writer does.
  ASSERT_TRUE(gz.Write(data.substr(0, 512)).ok());
  ASSERT_TRUE(gz.Write(data.substr(512)).ok());
  ASSERT_TRUE(gz.Close().ok());
  EXPECT_EQ(data, Gunzip(rec.bytes));
  ASSERT_GT(rec.writes.size(), 1u);
  for (size_t n : rec.writes) EXPECT_LE(n, kGzipChunkBytes);
}

// A failure of the sink is returned once, by the write that met it; closing
// afterwards writes nothing more and reports nothing new.
TEST(GzipWriterTest, SinkFailureIsReportedOnce) {
  int calls = 0;
  GzipWriter gz([&calls](std::string_view) {
    ++calls;
    return calls == 2 ? base::Error::New("disk full") : base::Error();
  });
  TarWriter tar([&gz](std::string_view d) { return gz.Write(d); });
  base::Error e;
  for (int i = 0; i < 10 && e.ok(); ++i) {
    e = tar.WriteFile({.name = "f" + std::to_string(i)}, RandomBytes(100000));
  }
  EXPECT_EQ("disk full", e.ToString());
  EXPECT_EQ("disk full", tar.WriteFile({.name = "late"}, "x").ToString());
  EXPECT_TRUE(tar.Close().ok());
  EXPECT_TRUE(gz.Close().ok());
  EXPECT_EQ(2, calls);
}

}  // namespace
}  // namespace module
