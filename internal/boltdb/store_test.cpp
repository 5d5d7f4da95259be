/*
 * Exercises Store on cache files that a separate reference program writes, then lets that program
 * judge the result. A typical test builds a file through Make or Apply, records the expected
 * contents as a dump or a map, deletes keys through Store, and compares what Dump, Contents or
 * Leaves report afterwards. Other tests patch raw page bytes to get damaged or unusual trees. An
 * open Store holds an exclusive lock on its file, so tests end its scope before they run the
 * program on the same path again.
 */
#include "internal/boltdb/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "testing/testutil/testutil.h"

namespace boltdb {
namespace {

// Path of the reference program, set by the build through a macro. The first argument selects its
// action, and each call is a process of its own that opens the file afresh.
const std::string kCheck = BOLTCHECK_BIN;

// Lower-case hex keeps zero bytes, spaces and slashes in names from clashing with the separators
// of the program's text format: "\0work" becomes "00776f726b". The loop variable is unsigned
// because a negative char would index before the digit table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += d[c >> 4], out += d[c & 15];
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // Variant and page size both go into the file name, so the cases of one test do not overwrite
  // each other. A failure is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value; the path is returned even then.
  std::string Make(int page_size, const std::string& variant) {
    std::string path = dir_.Join(variant + "-" + std::to_string(page_size) + ".db");
    auto r = testutil::Run({kCheck, "create", path, std::to_string(page_size), variant});
    EXPECT_EQ(0, r.status) << r.err;
    return path;
  }
  std::string Dump(const std::string& path) {
    auto r = testutil::Run({kCheck, "dump", path});
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
  }
  void ExpectConsistent(const std::string& path) {
    auto r = testutil::Run({kCheck, "check", path});
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }
  // Lets the reference library run `ops` (lines of "put <bucket> <key-hex>
  // <value-hex>" or "del <bucket> <key-hex>") in one transaction and check
  // the file after it; the checker's complaint, or "" when all is well.
  std::string Apply(const std::string& path, int page_size, const std::string& ops) {
    // The operations go through standard input because a fill can run to thousands of lines, more
    // than a command line can be relied on to hold.
    testutil::RunOptions o;
    o.stdin_data = ops;
    auto r = testutil::Run({kCheck, "apply", path, std::to_string(page_size)}, o);
    return r.status == 0 ? "" : r.err + r.out;
  }
  // The keys of each leaf page of a bucket, in order.
  std::vector<std::vector<std::string>> Leaves(const std::string& path,
                                               const std::vector<std::string>& bucket) {
    auto r = testutil::Run({kCheck, "leaves", path, BucketArg(bucket)});
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::vector<std::string>> out;
    size_t i = 0;
    while (i < r.out.size()) {
      size_t j = r.out.find('\n', i);
      std::vector<std::string> keys;
      std::string line = r.out.substr(i, j - i);
      // Splits a line at single spaces. For "6162 6364" the first pass takes 0 to 4 and yields
      // "ab"; the second finds no space, ends at 9 and yields "cd"; k is then 10 and the loop
      // stops. An empty line yields a leaf without keys.
      for (size_t k = 0; k < line.size();) {
        size_t sp = line.find(' ', k);
        if (sp == std::string::npos) sp = line.size();
        keys.push_back(Unhex(line.substr(k, sp - k)));
        k = sp + 1;
      }
      out.push_back(std::move(keys));
      i = j + 1;
    }
    return out;
  }
  // The plain keys and values of one bucket in a dump.
  static std::map<std::string, std::string> Contents(const std::string& dump,
                                                     const std::vector<std::string>& bucket) {
    // Builds the path that starts a dump line, with a slash before each name and one after the
    // last: {"selected"} gives "/73656c6563746564/".
    std::string prefix;
    for (const auto& b : bucket) prefix += "/" + Hex(b);
    prefix += "/";
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < dump.size()) {
      size_t j = dump.find('\n', i);
      std::string line = dump.substr(i, j - i);
      i = j + 1;
      size_t eq = line.find(" = ");
      // Takes only lines that start with the bucket's path and carry a value; a line without " = "
      // has none.
      if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
      std::string key = line.substr(prefix.size(), eq - prefix.size());
      // Hex digits never include a slash, so one left in the key means that the entry belongs to a
      // bucket nested deeper.
      if (key.find('/') != std::string::npos) continue;
      out[Unhex(key)] = Unhex(line.substr(eq + 3));
    }
    return out;
  }
  // Joins the names with slashes but, unlike the paths in a dump, without a leading one:
  // {"\0work", "selected"} gives "00776f726b/73656c6563746564".
  static std::string BucketArg(const std::vector<std::string>& bucket) {
    std::string arg;
    for (const auto& b : bucket) arg += (arg.empty() ? "" : "/") + Hex(b);
    return arg;
  }
  static std::string Put(const std::vector<std::string>& bucket, const std::string& key,
                         const std::string& value) {
    // An empty value leaves the last field empty, so the line then ends in a space before its
    // newline.
    return "put " + BucketArg(bucket) + " " + Hex(key) + " " + Hex(value) + "\n";
  }
  static std::string Del(const std::vector<std::string>& bucket, const std::string& key) {
    return "del " + BucketArg(bucket) + " " + Hex(key) + "\n";
  }
  // Inverse of Hex for two digits per byte. An odd digit at the end is ignored, and an empty
  // string gives an empty string.
  static std::string Unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  }
  // gtest builds a new fixture for each test, so file names need to be unique only within one
  // test.
  testutil::TempDir dir_;
};

// Removes the line of `key` in bucket path `bucket` from a dump.
std::string Without(const std::string& dump, const std::vector<std::string>& bucket,
                    const std::string& key, int* removed) {
  std::string prefix;
  for (const auto& b : bucket) prefix += "/" + Hex(b);
  // The closing " = " makes the match exact: without it the hex of "ab" would also match the line
  // of "abc".
  prefix += "/" + Hex(key) + " = ";
  std::string out;
  *removed = 0;
  size_t i = 0;
  while (i < dump.size()) {
    size_t j = dump.find('\n', i);
    // The newline stays with its line, so the lines that are kept join up to the same bytes as
    // before and the result can be compared with a dump directly.
    std::string line = dump.substr(i, j - i + 1);
    if (line.rfind(prefix, 0) == 0) {
      // Counted so that callers can insist on exactly one match; a key that was never in the dump
      // would otherwise go unnoticed.
      ++*removed;
    } else {
      out += line;
    }
    i = j + 1;
  }
  return out;
}

// Compares the dump of the whole file and not just of one bucket, so damage to any other key or
// bucket fails the test too.
TEST_F(StoreTest, DeleteRemovesExactlyOneKey) {
  struct Case {
    const char* variant;
    int page_size;
    // Names from the top level down. The nested cases start with a name whose first byte is zero,
    // so its length of 5 is given explicitly; built from the literal alone, the string would be
    // empty.
    std::vector<std::string> bucket;
  } cases[] = {
      {"inline", 4096, {"selected"}},
      {"inline", 16384, {"selected"}},
      {"paged", 4096, {"selected"}},
      {"paged", 16384, {"selected"}},
      {"overflow", 4096, {"selected"}},
      {"nofreelist", 4096, {"selected"}},
      {"cacheid", 4096, {std::string("\0work", 5), "selected"}},
      {"cacheid", 16384, {std::string("\0work", 5), "selected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + "/" + std::to_string(c.page_size));
    std::string path = Make(c.page_size, c.variant);
    std::string before = Dump(path);
    {
      auto s = Store::Open(path);
      ASSERT_TRUE(s.ok()) << s.error().ToString();
      auto got = (*s)->Get(c.bucket, "proxy");
      ASSERT_TRUE(got.ok()) << got.error().ToString();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ("hk-01", **got);
      auto del = (*s)->Delete(c.bucket, "proxy");
      ASSERT_TRUE(del.ok()) << del.error().ToString();
      EXPECT_TRUE(*del);
      // A second delete finds nothing and writes nothing.
      auto again = (*s)->Delete(c.bucket, "proxy");
      ASSERT_TRUE(again.ok());
      EXPECT_FALSE(*again);
      EXPECT_TRUE((*s)->Close().ok());
    }
    ExpectConsistent(path);
    int removed = 0;
    std::string expected = Without(before, c.bucket, "proxy", &removed);
    EXPECT_EQ(1, removed);
    EXPECT_EQ(expected, Dump(path));
  }
}

TEST_F(StoreTest, DeepTreeKeysAnywhere) {
  std::string path = Make(4096, "paged");
  std::string before = Dump(path);
  // In byte order "auto" comes before the group keys, so the deletions move from the left of the
  // tree to the right. They share one open store, and each has to start from the tree and freelist
  // that the one before it committed.
  std::vector<std::string> keys = {"auto", "group-00000", "group-19999", "group-39999"};
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok());
    for (const auto& k : keys) {
      auto del = (*s)->Delete({"selected"}, k);
      ASSERT_TRUE(del.ok()) << del.error().ToString();
      EXPECT_TRUE(*del) << k;
    }
    // Sorts after "group-39999" but before "proxy", so a search that took the next key for a match
    // would delete the wrong entry.
    auto missing = (*s)->Delete({"selected"}, "group-99999");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    // A bucket is never deleted as a key, and missing buckets change nothing.
    auto bucket = (*s)->Delete({}, "selected");
    ASSERT_TRUE(bucket.ok());
    EXPECT_FALSE(*bucket);
    auto nobucket = (*s)->Delete({"nothing"}, "proxy");
    ASSERT_TRUE(nobucket.ok());
    EXPECT_FALSE(*nobucket);
  }
  ExpectConsistent(path);
  // Takes the keys out of the expected dump one by one, checking that each was there exactly once.
  std::string expected = before;
  for (const auto& k : keys) {
    int removed = 0;
    expected = Without(expected, {"selected"}, k, &removed);
    EXPECT_EQ(1, removed) << k;
  }
  EXPECT_EQ(expected, Dump(path));
}

TEST_F(StoreTest, WriterKilledBeforeMetaLeavesOldState) {
  for (const char* variant : {"paged", "inline"}) {
    SCOPED_TRACE(variant);
    std::string path = Make(4096, variant);
    std::string before = Dump(path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child's exit status tells how far it got: 0 from the hook, 3 when opening failed, 4 when
    // Delete returned without reaching the hook. It leaves through _exit so that it runs neither
    // destructors nor the parent's test framework.
    if (pid == 0) {
      auto s = Store::Open(path);
      if (!s.ok()) _exit(3);
      (*s)->set_before_meta_hook([] { _exit(0); });
      (void)(*s)->Delete({"selected"}, "proxy");
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    ExpectConsistent(path);
    // The new pages were flushed but no meta page names them, so the old meta page is still
    // current and the tree it points to must be untouched.
    EXPECT_EQ(before, Dump(path));
  }
}

TEST_F(StoreTest, OpenRefusals) {
  // Never created.
  auto missing = Store::Open(dir_.Join("absent.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is("os.not_found"));
  EXPECT_FALSE(testutil::Exists(dir_.Join("absent.db")));
  // A symbolic link is not followed.
  std::string real = Make(4096, "inline");
  ASSERT_EQ(0, symlink(real.c_str(), dir_.Join("link.db").c_str()));
  EXPECT_FALSE(Store::Open(dir_.Join("link.db")).ok());
  // A directory is not a store.
  EXPECT_FALSE(Store::Open(dir_.path()).ok());
  // Held by another writer: the wait is bounded.
  testutil::RunOptions o;
  pid_t holder = fork();
  if (holder == 0) {
    // Replaces the child with the reference program, which takes the lock on the file; 127 is the
    // exit status when the program cannot be started.
    execl(kCheck.c_str(), kCheck.c_str(), "hold", real.c_str(), "3", (char*)nullptr);
    _exit(127);
  }
  // Wait until the holder has the lock.
  for (int i = 0; i < 100; i++) {
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to the open file description, so this fresh descriptor conflicts with the
    // holder's. If the probe gets the lock itself, the close gives it back at once. The loop makes
    // at most 100 tries 20 ms apart, about two seconds.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    if (held) break;
    usleep(20000);
  }
  auto busy = Store::Open(real, OpenOptions{.lock_timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().Is(kCodeTimeout));
  // The kernel drops the lock when the killed process's descriptors close; the wait then reaps the
  // child.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// Copies the bytes instead of casting the pointer, since an offset in the file need not be aligned
// for the type. The value is read in the machine's byte order, and the caller must keep off + 8
// within the string.
uint64_t U64(const std::string& b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
uint32_t U32(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// The page id of the root of top-level bucket `name` in a file of 4096-byte
// pages whose root bucket is one leaf page; 0 when not found.
uint64_t TopBucketRoot(const std::string& b, const std::string& name) {
  const size_t ps = 4096;
  // Both meta pages keep their data behind a 16-byte page header, with the transaction id 48 bytes
  // into it. The higher id wins: with 6 in page 0 and 7 in page 1, meta becomes 4096 + 16 = 4112.
  // No checksum is examined, so the file must be intact.
  size_t meta = U64(b, ps + 16 + 48) > U64(b, 16 + 48) ? ps + 16 : 16;
  size_t page = U64(b, meta + 16) * ps;
  uint16_t count;
  std::memcpy(&count, b.data() + page + 10, sizeof count);
  for (size_t i = 0; i < count; i++) {
    // Leaf elements are 16 bytes each and follow the page header. The key's position at offset 4
    // counts from the element itself, not from the page, and the key's length is at offset 8.
    size_t e = page + 16 + i * 16;
    size_t k = e + U32(b, e + 4);
    // The value lies right behind the key, and a bucket's value begins with the page id of its
    // root. An inline bucket has 0 there, so it gives the same answer as a missing one.
    if (b.compare(k, U32(b, e + 8), name) == 0) return U64(b, k + U32(b, e + 8));
  }
  return 0;
}

TEST_F(StoreTest, NeverInitialisedFileHoldsNothing) {
  // The core creates its cache file before it writes the first pages.
  std::string p = dir_.Join("new.db");
  testutil::WriteFile(p, "");
  auto s = Store::Open(p);
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  auto got = (*s)->Get({"selected"}, "proxy");
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_FALSE(got->has_value());
  auto del = (*s)->Delete({"selected"}, "proxy");
  ASSERT_TRUE(del.ok()) << del.error().ToString();
  EXPECT_FALSE(*del);
  EXPECT_TRUE((*s)->Close().ok());
  // Neither the lookup nor the deletion may write first pages into the file; it must still have no
  // bytes.
  EXPECT_EQ("", testutil::ReadFile(p));
}

TEST_F(StoreTest, BranchPointingIntoItsOwnPathIsRefused) {
  std::string bytes = testutil::ReadFile(Make(4096, "paged"));
  uint64_t branch = TopBucketRoot(bytes, "selected");
  ASSERT_NE(0u, branch);
  size_t page = branch * 4096;
  // The flags follow the 8-byte page id in the page header, and 0x01 marks a branch. The patch
  // below relies on that: a branch element holds its child's page id 8 bytes in, after the key's
  // position and length.
  ASSERT_EQ(0x01, bytes[page + 8]) << "the bucket's root is expected to be a branch";
  // Its first child becomes the branch itself.
  std::memcpy(bytes.data() + page + 16 + 8, &branch, sizeof branch);
  std::string p = dir_.Join("cycle.db");
  testutil::WriteFile(p, bytes);
  auto s = Store::Open(p);
  // Opening succeeds because only the meta pages are validated then; the loop shows up when a
  // lookup walks the tree.
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  const std::string want =
      "invalid store file: page " + std::to_string(branch) + " reached twice on one path";
  // "auto" sorts before the group keys, so the descent takes the first child, which is the patched
  // one.
  auto got = (*s)->Get({"selected"}, "auto");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(want, got.error().ToString());
  EXPECT_TRUE(got.error().Is(kCodeInvalid));
  auto del = (*s)->Delete({"selected"}, "auto");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(want, del.error().ToString());
}

TEST_F(StoreTest, DamagedFilesGiveErrors) {
  std::string good = Make(4096, "paged");
  std::string bytes = testutil::ReadFile(good);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"truncated-meta", bytes.substr(0, 40)},
      {"truncated-pages", bytes.substr(0, 3 * 4096)},
      {"wrong-magic",
       [&] {
         std::string b = bytes;
         // Byte 16 is the first one after the page header. Both meta pages are changed because a
         // single valid one is enough to open the file.
         b[16] ^= 0x55;
         b[4096 + 16] ^= 0x55;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir_.Join(std::string(c.name) + ".db");
    testutil::WriteFile(p, c.data);
    auto s = Store::Open(p);
    // The damage may be noticed on opening or only during the deletion; the test fails only if
    // both succeed.
    if (!s.ok()) continue;
    auto d = (*s)->Delete({"selected"}, "proxy");
    EXPECT_FALSE(d.ok());
  }
  // Random damage to data pages: an error or a result, never a crash.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; i++) {
    std::string b = bytes;
    // Leaves the first two pages alone, so that the file still opens and the damage reaches the
    // code that walks the tree. The generator's fixed seed repeats the same 200 files on each run.
    for (int k = 0; k < 8; k++) b[2 * 4096 + rng() % (b.size() - 2 * 4096)] = char(rng());
    std::string p = dir_.Join("fuzz.db");
    testutil::WriteFile(p, b);
    auto s = Store::Open(p);
    if (!s.ok()) continue;
    (void)(*s)->Get({"selected"}, "group-01234");
    (void)(*s)->Delete({"selected"}, "proxy");
  }
}

// The reference library keeps writing to a tree after our deletions: a
// deletion must leave each branch naming its child by the child's first key
// and no page that a writer would find empty or alone, or the writer's next
// change of that leaf inserts a second entry for it and reuses freed pages.
TEST_F(StoreTest, ReferenceWritesIntoTheLeafAfterADeletion) {
  const std::vector<std::string> selected = {"selected"};
  const std::vector<std::string> nested = {std::string("\0work", 5), "selected"};
  struct Case {
    const char* name;
    int page_size;
    int groups;
    std::vector<std::string> bucket;
    int value_size;  // above a quarter page, one key keeps a bucket paged
  } cases[] = {
      {"4k-70", 4096, 70, selected, 0},        {"4k-200", 4096, 200, selected, 0},
      {"16k-280", 16384, 280, selected, 0},    {"16k-800", 16384, 800, selected, 0},
      {"4k-nested", 4096, 200, nested, 0},     {"4k-inline", 4096, 6, selected, 0},
      {"16k-inline", 16384, 6, nested, 0},     {"4k-one-paged", 4096, 1, selected, 2000},
      {"16k-one-inline", 16384, 1, nested, 0},
  };
  auto group = [](int i) {
    char b[32];
    // Padding to five digits makes byte order agree with numeric order, so neighbouring numbers
    // are neighbouring keys.
    std::snprintf(b, sizeof b, "group-%05d", i);
    return std::string(b);
  };
  for (const Case& c : cases) {
    for (const char* position : {"first", "middle", "last", "whole leaf"}) {
      SCOPED_TRACE(std::string(c.name) + " " + position);
      std::string path = dir_.Join(std::string(c.name) + "-" + position + ".db");
      // A second bucket that no deletion touches; its contents are checked at the end, since
      // wrongly reused pages could damage it.
      std::string fill = Put({"clash_mode"}, "mode", "Rule");
      std::map<std::string, std::string> want;
      for (int i = 0; i < c.groups; i++) {
        std::string v = "member-" + std::to_string(i) + std::string(c.value_size, 'x');
        fill += Put(c.bucket, group(i), v);
        want[group(i)] = v;
      }
      ASSERT_EQ("", Apply(path, c.page_size, fill));
      auto leaves = Leaves(path, c.bucket);
      ASSERT_FALSE(leaves.empty());
      // The middle leaf has a sibling on each side once there are three: index 3 / 2 = 1. A bucket
      // with a single leaf uses index 0.
      const std::vector<std::string> leaf = leaves[leaves.size() / 2];
      ASSERT_FALSE(leaf.empty());
      std::vector<std::string> doomed;
      if (std::string(position) == "first") doomed = {leaf.front()};
      if (std::string(position) == "middle") doomed = {leaf[leaf.size() / 2]};
      if (std::string(position) == "last") doomed = {leaf.back()};
      if (std::string(position) == "whole leaf") {
        // Beyond a few dozen keys a whole leaf only repeats the same merges.
        if (leaf.size() > 64) continue;
        doomed = leaf;
      }
      {
        // Every key of a whole leaf goes, each in a transaction of its own.
        auto s = Store::Open(path);
        ASSERT_TRUE(s.ok()) << s.error().ToString();
        for (size_t i = 0; i + 1 < doomed.size(); i++) {
          auto del = (*s)->Delete(c.bucket, doomed[i]);
          ASSERT_TRUE(del.ok()) << del.error().ToString();
          EXPECT_TRUE(*del) << doomed[i];
          want.erase(doomed[i]);
        }
        auto del = (*s)->Delete(c.bucket, doomed.back());
        ASSERT_TRUE(del.ok()) << del.error().ToString();
        EXPECT_TRUE(*del) << doomed.back();
      }
      {
        const std::string& key = doomed.back();
        want.erase(key);
        // The next write of the core's library into the same leaf: a
        // neighbour changes its value, and a new key arrives beside the
        // deleted one.
        std::string ops;
        // Changes the first key of the old leaf that still exists. After a whole leaf has been
        // deleted there is none, and only the new key is written.
        for (const std::string& k : leaf) {
          if (!want.count(k)) continue;
          want[k] = "changed";
          ops += Put(c.bucket, k, "changed");
          break;
        }
        // The added "+" makes a key that sorts directly behind the deleted one: "group-00035+"
        // comes before "group-00036", so it lands where the deletion took place.
        want[key + "+"] = "new";
        ops += Put(c.bucket, key + "+", "new");
        // Then its own deletion of that key, which rebalances the leaf.
        ops += Del(c.bucket, key + "+");
        want.erase(key + "+");
        ASSERT_EQ("", Apply(path, c.page_size, ops)) << "after deleting " << key;
      }
      std::string dump = Dump(path);
      EXPECT_EQ(want, Contents(dump, c.bucket));
      EXPECT_EQ((std::map<std::string, std::string>{{"mode", "Rule"}}),
                Contents(dump, {"clash_mode"}));
    }
  }
}

// The library's writers never leave a leaf below a branch with one key, but
// a file may hold one; deleting that key must drop the page from its parent.
TEST_F(StoreTest, DeletingTheOnlyKeyOfAnInnerLeafDropsThePage) {
  const std::vector<std::string> bucket = {"selected"};
  std::string path = dir_.Join("lone.db");
  std::string fill;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 200; i++) {
    // Counting from 1000 keeps the numbers at four digits, so the keys sort in numeric order.
    std::string k = "group-" + std::to_string(1000 + i), v = "member-" + std::to_string(i);
    fill += Put(bucket, k, v);
    want[k] = v;
  }
  ASSERT_EQ("", Apply(path, 4096, fill));
  auto leaves = Leaves(path, bucket);
  // With at least three leaves the middle one has a sibling on both sides.
  ASSERT_GE(leaves.size(), 3u);
  const std::vector<std::string> leaf = leaves[leaves.size() / 2];
  // Cut that leaf page down to its first key.
  std::string bytes = testutil::ReadFile(path);
  int patched = 0;
  for (size_t off = 2 * 4096; off + 4096 <= bytes.size(); off += 4096) {
    uint16_t flags, count;
    std::memcpy(&flags, bytes.data() + off + 8, 2);
    std::memcpy(&count, bytes.data() + off + 10, 2);
    // A page is the wanted one if it is a leaf (flag 0x02) with the same number of keys and the
    // same first key. The check for exactly one patch guards against an outdated copy of the page
    // that matches as well.
    if (flags != 0x02 || count != leaf.size()) continue;
    size_t e = off + 16;
    if (bytes.compare(e + U32(bytes, e + 4), U32(bytes, e + 8), leaf.front()) != 0) continue;
    uint16_t one = 1;
    // Lowering the count hides the other elements without moving any bytes. The first stays
    // readable because its key position counts from the element itself. The hidden keys must then
    // leave the expected map too.
    std::memcpy(bytes.data() + off + 10, &one, 2);
    patched++;
  }
  ASSERT_EQ(1, patched);
  testutil::WriteFile(path, bytes);
  ExpectConsistent(path);
  for (size_t i = 1; i < leaf.size(); i++) want.erase(leaf[i]);
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    auto del = (*s)->Delete(bucket, leaf.front());
    ASSERT_TRUE(del.ok()) << del.error().ToString();
    EXPECT_TRUE(*del);
  }
  want.erase(leaf.front());
  // One leaf fewer shows that the emptied page left its parent and was not kept as an empty child.
  EXPECT_EQ(leaves.size() - 1, Leaves(path, bucket).size());
  want[leaf.front()] = "back";
  ASSERT_EQ("", Apply(path, 4096,
                      Put(bucket, leaf.front(), "back") + Put(bucket, leaf.back(), "new") +
                          Del(bucket, leaf.back())));
  EXPECT_EQ(want, Contents(Dump(path), bucket));
}

// Random trees, random deletions, and after each one a random write by the
// reference library. BOLTDB_RANDOM_ROUNDS and BOLTDB_RANDOM_SEED let a longer
// run search further.
TEST_F(StoreTest, RandomDeletionsKeepTheTreeWritable) {
  int rounds = 3;
  if (const char* r = std::getenv("BOLTDB_RANDOM_ROUNDS")) rounds = std::atoi(r);
  uint32_t seed = 20261217;
  if (const char* s = std::getenv("BOLTDB_RANDOM_SEED"))
    seed = static_cast<uint32_t>(std::atoll(s));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) {
    // Both ends are included: pick(0, 3) gives 0 to 3. hi must not be below lo, since a range of
    // zero would divide by zero.
    return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1));
  };
  // The eight characters, indexed 0 to 7, include a zero byte and 0xff, so keys also test handling
  // by length and comparison of bytes as unsigned.
  auto text = [&](int n) {
    std::string t;
    // A small alphabet makes shared prefixes and near neighbours common.
    for (int i = 0; i < n; i++) t += static_cast<char>("abcde\x00\xff-"[pick(0, 7)]);
    return t;
  };
  for (int round = 0; round < rounds; round++) {
    const int page_size = pick(0, 1) ? 4096 : 16384;
    std::vector<std::string> bucket = {"selected"};
    if (pick(0, 1)) bucket = {std::string("\0", 1) + text(pick(0, 6)), "selected"};
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " page " +
                 std::to_string(page_size));
    std::string path = dir_.Join("random-" + std::to_string(round) + ".db");
    // std::string orders its bytes as unsigned values, as the store orders its keys, so a
    // neighbour in this map is also a neighbour in the tree.
    std::map<std::string, std::string> want;
    auto value = [&] {
      // About one value in ten is large, from a quarter page to two pages (1024 to 8192 bytes with
      // 4096-byte pages), which brings in overflow pages; the others have at most 60 bytes.
      return text(pick(0, 9) == 0 ? pick(page_size / 4, 2 * page_size) : pick(0, 60));
    };
    std::string fill;
    int n = pick(1, page_size == 4096 ? 600 : 2000);
    for (int i = 0; i < n; i++) {
      std::string k = text(pick(1, 24)), v = value();
      // A repeated random key overwrites its earlier value here and in the file alike, because the
      // operations are applied in order. The map can therefore end up with fewer than n entries.
      want[k] = v;
      fill += Put(bucket, k, v);
    }
    ASSERT_EQ("", Apply(path, page_size, fill));
    int deletions = pick(1, 25);
    for (int d = 0; d < deletions && !want.empty(); d++) {
      auto it = want.begin();
      std::advance(it, pick(0, static_cast<int>(want.size()) - 1));
      std::string key = it->first;
      {
        auto s = Store::Open(path);
        ASSERT_TRUE(s.ok()) << s.error().ToString();
        auto del = (*s)->Delete(bucket, key);
        ASSERT_TRUE(del.ok()) << del.error().ToString();
        ASSERT_TRUE(*del) << Hex(key);
        // Asks the same open store again, which must already see the tree it has just committed.
        auto again = (*s)->Delete(bucket, key);
        ASSERT_TRUE(again.ok() && !*again);
      }
      want.erase(key);
      std::string ops;
      for (int w = pick(1, 3); w > 0; w--) {
        switch (pick(0, 3)) {
          case 0: {  // beside the deleted key
            // With no added text this is the deleted key itself, coming back into its old place.
            std::string k = key + text(pick(0, 2)), v = value();
            want[k] = v;
            ops += Put(bucket, k, v);
            break;
          }
          case 1: {  // its neighbours change
            // The deleted key is no longer in the map, so this finds the next larger one, unless
            // an earlier operation of this round of writes put the key back.
            auto next = want.lower_bound(key);
            if (next != want.end()) {
              std::string v = value();
              next->second = v;
              ops += Put(bucket, next->first, v);
            }
            // Stepping back from end() is valid as long as the map has an entry, so the largest
            // key is changed when nothing follows. An empty map has begin() equal to end() and
            // skips both parts.
            if (next != want.begin()) {
              --next;
              std::string v = value();
              next->second = v;
              ops += Put(bucket, next->first, v);
            }
            break;
          }
          case 2: {  // a deletion of the library's own
            // With an empty map pick would be asked for the range 0 to -1, and there would be no
            // entry to delete.
            if (want.empty()) break;
            auto victim = want.begin();
            std::advance(victim, pick(0, static_cast<int>(want.size()) - 1));
            ops += Del(bucket, victim->first);
            want.erase(victim);
            break;
          }
          default: {
            std::string k = text(pick(1, 24)), v = value();
            want[k] = v;
            ops += Put(bucket, k, v);
          }
        }
      }
      ASSERT_EQ("", Apply(path, page_size, ops)) << "after deleting " << Hex(key);
    }
    // Apply checks the file's structure after each step; this compares the keys and values left
    // once the round is over.
    EXPECT_EQ(want, Contents(Dump(path), bucket));
  }
}

}  // namespace
}  // namespace boltdb
