/*
 * Runs the catalog queries on real directories and compares ids, counts, JSON and exact error
 * texts. Most tests fill a fresh Catalog through Populate and then change single groups or files
 * to reach one case. WriteGroup on an existing id replaces that group, which lets a test alter a
 * count or a schedule midway. The progress test also takes real process locks and starts a
 * short-lived child process, because the outcome depends on who holds the update lock.
 */
#include "internal/catalog/query.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/base/text.h"
#include "internal/catalog/fixture_test.h"
#include "internal/processlock/processlock.h"

namespace catalog {
namespace {

using base::Error;
using fixture::Catalog;
using fixture::Doc;
using fixture::kBg;

// Takes the ids from a scan. It uses EXPECT because ASSERT works only in functions returning void;
// after a failed scan it returns an empty list and never reads the missing value.
std::vector<std::string> IDs(const base::Result<std::vector<GroupSnapshot>>& r) {
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  std::vector<std::string> out;
  if (r.ok()) {
    for (const auto& s : *r) out.push_back(s.group.id);
  }
  return out;
}

// Three groups and the things a listing must ignore.
void Populate(const Catalog& c) {
  // The tags are written as B, A on purpose, so that a test can tell whether node summaries come
  // back sorted.
  fixture::WriteGroup(c, "default", std::string(kLocalGroupName), "local", Doc({"B", "A"}),
                      [](Metadata& m) { m.node_count = 2; });
  fixture::WriteGroup(c, "s1", "Sub", "subscription", Doc({"X"}),
                      [](Metadata& m) { m.node_count = 1; });
  // No node count is set here, so "s2" is the group without nodes that the tests on empty groups
  // build on.
  fixture::WriteGroup(c, "s2", "Other", "subscription", Doc({}));
  // A plain file, a directory with a space in its name and the staging directory: none of them is
  // a group, and a listing that let one through would either fail on its metadata or show an extra
  // id.
  testutil::WriteFile(c.root + "/plain", "x");
  std::filesystem::create_directories(c.root + "/a b");
  std::filesystem::create_directories(c.root + "/staging");
}

TEST(CatalogQueryTest, ScanFilters) {
  Catalog c;
  Populate(c);
  struct Case {
    const char* name;
    ScanFilter filter;
    std::vector<std::string> want;
  };
  // Members left out of a filter keep their defaults, so each case tries one condition alone. The
  // last case sets an empty name map, which must select nothing, whereas the unset map of the
  // first case selects every group.
  const Case cases[] = {
      {"everything", {}, {"default", "s1", "s2"}},
      {"all", {.type = "all"}, {"default", "s1", "s2"}},
      {"subscriptions", {.type = "subscription"}, {"s1", "s2"}},
      {"one id", {.group_id = "s1"}, {"s1"}},
      {"names", {.names = std::map<std::string, bool>{{"Sub", true}, {"Other", false}}}, {"s1"}},
      {"no names", {.names = std::map<std::string, bool>{}}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.want, IDs(Scan(kBg, c.root, "", tc.filter)));
  }
}

TEST(CatalogQueryTest, ScanWithNodesCountsTheSummaries) {
  Catalog c;
  Populate(c);
  // Both conditions are set so that only the local group's provider file is read.
  base::Result<std::vector<GroupSnapshot>> r =
      Scan(kBg, c.root, "", {.with_nodes = true, .group_id = "default"});
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  ASSERT_EQ(1u, r->size());
  const GroupSnapshot& s = r->front();
  EXPECT_EQ(2, s.group.node_count);
  ASSERT_EQ(2u, s.nodes.size());
  EXPECT_EQ("A", s.nodes[0].tag);  // sorted by tag
  // A summary shows the server address with its last two parts masked.
  EXPECT_EQ("192.0.*.*", s.nodes[0].server);

  // Without nodes the metadata's count is shown and "nodes" is empty.
  fixture::WriteGroup(c, "s2", "Other", "subscription", Doc({}),
                      [](Metadata& m) { m.node_count = 7; });
  r = Scan(kBg, c.root, "", {.group_id = "s2"});
  ASSERT_TRUE(r.ok());
  // The document has no nodes while the metadata says 7, so this number can only come from the
  // metadata.
  EXPECT_EQ(7, r->front().group.node_count);
  EXPECT_TRUE(r->front().nodes.empty());
  // The group part is written by the same function on both sides, so this checks only the outer
  // object: its two members, their order, and "nodes" as [] and not null.
  EXPECT_EQ(R"({"group":)" + base::json::Write(ToJSON(r->front().group)) + R"(,"nodes":[]})",
            base::json::Write(ToJSON(r->front())));
}

TEST(CatalogQueryTest, ListingFailures) {
  {
    SCOPED_TRACE("empty and missing roots");
    Catalog c;
    // Nothing has been written yet, so the root does not exist. Once it is created empty, the same
    // call must succeed with no groups.
    base::Result<std::vector<GroupSnapshot>> missing = Scan(kBg, c.root, "", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().Is(base::kCodeNotFound)) << missing.error().ToString();
    std::filesystem::create_directories(c.root);
    EXPECT_EQ(std::vector<std::string>{}, IDs(Scan(kBg, c.root, "", {})));
  }
  {
    SCOPED_TRACE("a group without meta.json fails every listing");
    Catalog c;
    Populate(c);
    // With its provider.json it is more than a leftover directory, which the
    // recovery would remove.
    testutil::WriteFile(c.File("broken", kProviderFile), fixture::Doc({}));
    // The filter asks only for "s1", yet the scan must fail: metadata is loaded for all groups
    // before any filter is applied.
    base::Result<std::vector<GroupSnapshot>> r = Scan(kBg, c.root, "", {.group_id = "s1"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ("读取分组 broken 元数据: open " + c.File("broken", kMetaFile) +
                  ": no such file or directory",
              r.error().ToString());
    EXPECT_FALSE(GroupIDs(kBg, c.root, "").ok());
    EXPECT_FALSE(Schedule(kBg, c.root, 0).ok());
    // The search by name has to load every group to rule out a second match, so the broken group
    // stops it although "Sub" itself is intact.
    EXPECT_FALSE(ResolveGroup(kBg, c.root, "Sub").ok());
    EXPECT_TRUE(ResolveGroup(kBg, c.root, "s1").ok());  // by id: no walk
  }
  {
    SCOPED_TRACE("a listed group's bad provider.json fails the scan with nodes");
    Catalog c;
    // The metadata is in order and only the provider document has a member that is not supported,
    // so the failure comes from reading the nodes and carries the "Provider" prefix.
    fixture::WriteGroup(c, "g", "G", "local", R"({"outbounds":[],"extra":1})");
    base::Result<std::vector<GroupSnapshot>> r = Scan(kBg, c.root, "", {.with_nodes = true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ("读取分组 g Provider: unsupported provider field \"extra\"", r.error().ToString());
  }
  {
    SCOPED_TRACE("an unrecoverable transaction fails every query");
    Catalog c;
    Populate(c);
    // An empty journal next to a backup file is a transaction that recovery cannot finish.
    testutil::WriteFile(c.root + "/staging/catalog-1/journal", "");
    testutil::WriteFile(c.root + "/staging/catalog-1/meta.json.bak", "m");
    base::Result<std::vector<GroupSnapshot>> r = Scan(kBg, c.root, "", {});
    ASSERT_FALSE(r.ok());
    // The text has no group prefix because the error comes from the locking step, before any group
    // is loaded.
    EXPECT_EQ("Catalog 事务日志不完整", r.error().ToString());
  }
}

TEST(CatalogQueryTest, GroupIDsAndSchedule) {
  Catalog c;
  Populate(c);
  base::Result<std::vector<std::string>> ids = GroupIDs(kBg, c.root, "subscription");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), *ids);

  // A local group with automatic updates switched on must still be left out, because only
  // subscriptions are scheduled.
  fixture::WriteGroup(c, "default", "L", "local", Doc({"A"}),
                      [](Metadata& m) { m.auto_update = true; });
  fixture::WriteGroup(c, "s1", "Sub", "subscription", Doc({"X"}), [](Metadata& m) {
    m.auto_update = true;
    m.next_update_epoch = 0;
  });
  fixture::WriteGroup(c, "s2", "Other", "subscription", Doc({}), [](Metadata& m) {
    m.auto_update = true;
    m.next_update_epoch = 5000;
  });
  // The opposite case: a subscription whose time is long past but whose automatic updates are off.
  // It must not appear in `at` or `due`.
  fixture::WriteGroup(c, "s3", "Off", "subscription", Doc({}),
                      [](Metadata& m) { m.next_update_epoch = 1; });

  base::Result<ScheduleResult> s = Schedule(kBg, c.root, 3000);
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  // At 3000, "s1" has no stored time and takes 3000, while "s2" keeps 5000. The earliest is
  // therefore 3000, and only "s1" is due.
  EXPECT_EQ(3000, s->earliest);
  EXPECT_EQ(std::vector<std::string>{"s1"}, s->due);
  EXPECT_EQ((std::map<std::string, int64_t>{{"s1", 3000}, {"s2", 5000}}), s->at);

  // At 6000, "s1" takes 6000 and "s2" keeps 5000, so both are due and the earliest is now the time
  // of "s2".
  s = Schedule(kBg, c.root, 6000);
  ASSERT_TRUE(s.ok());
  // Due ids follow directory order and not time: "s1" comes first although its time is the later
  // one.
  EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), s->due);
  EXPECT_EQ(5000, s->earliest);
}

TEST(CatalogQueryTest, ResolveGroup) {
  Catalog c;
  Populate(c);
  // Two groups share one display name, so looking it up must fail and not settle for the first one
  // found.
  fixture::WriteGroup(c, "twin1", "Twin", "local", Doc({}));
  fixture::WriteGroup(c, "twin2", "Twin", "local", Doc({}));
  fixture::WriteGroup(c, "named", "s1", "local", Doc({}));  // an id wins over a name
  // The name differs from the id "default" only by its leading space, which shows that references
  // are compared without trimming.
  fixture::WriteGroup(c, "spaced", " default", "local", Doc({}));
  // An empty `error` marks a case that must succeed with `want`; otherwise the call must fail with
  // exactly that text.
  struct Case {
    std::string ref, want, error;
  };
  const Case cases[] = {
      {"default", "default", ""},
      {std::string(kLocalGroupName), "default", ""},
      {"s1", "s1", ""},
      {" default", "spaced", ""},
      {"Twin", "", "分组名称不唯一: Twin"},
      {"nobody", "", "分组不存在: nobody"},
      {" ", "", "Catalog 根目录和分组查询不能为空"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.ref);
    base::Result<std::string> r = ResolveGroup(kBg, c.root, tc.ref);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      EXPECT_EQ(tc.want, *r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(tc.error, r.error().ToString());
    }
  }
}

TEST(CatalogQueryTest, NodesAndMetadataOfOneGroup) {
  Catalog c;
  Populate(c);
  base::Result<provider::Document> node = GroupNode(kBg, c.root, "default", "A");
  ASSERT_TRUE(node.ok()) << node.error().ToString();
  ASSERT_EQ(1u, node->outbounds.size());
  EXPECT_EQ("A", node->outbounds[0].tag);

  // The line feed in the tag checks that the message shows it escaped and stays on one line.
  base::Result<provider::Document> missing = GroupNode(kBg, c.root, "default", "Q\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("未找到节点标签 \"Q\\n\"", missing.error().ToString());
  // An id that would leave the root is refused by its form, before any file is opened.
  base::Result<provider::Document> bad = GroupProvider(kBg, c.root, "../x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("Catalog 分组参数无效", bad.error().ToString());
  // A provider document without nodes is a valid answer here; GroupNode, in contrast, reports an
  // empty result as an unknown tag.
  base::Result<provider::Document> empty = GroupProvider(kBg, c.root, "s2");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  base::Result<sharelink::Result> link = ExportGroupNode(kBg, c.root, "s1", "X");
  ASSERT_TRUE(link.ok()) << link.error().ToString();
  EXPECT_EQ("shadowsocks", link->protocol);
  // rfind with start position 0 can match only at the beginning, so this tests for the prefix.
  EXPECT_EQ(0u, link->link.rfind("ss://", 0));

  base::Result<std::string> tag = RuntimeTag(kBg, c.root, "s1");
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ("Sub", *tag);
  base::Result<std::string> type = GroupType(kBg, c.root, "s1");
  ASSERT_TRUE(type.ok());
  EXPECT_EQ("subscription", *type);
  // "gone" has the form of a valid id but no directory, so the call passes the id check and fails
  // on opening the metadata.
  base::Result<std::string> no_tag = RuntimeTag(kBg, c.root, "gone");
  ASSERT_FALSE(no_tag.ok());
  // Only the beginning is compared; the path and the system's message follow it.
  EXPECT_EQ(0u, no_tag.error().ToString().rfind("读取分组 gone 元数据: open ", 0));
  base::Result<Metadata> no_meta = PrivateMetadata(kBg, c.root, "gone");
  ASSERT_FALSE(no_meta.ok());
  // The load error is returned without a prefix, and its code must still tell a missing file from
  // other failures.
  EXPECT_TRUE(no_meta.error().Is(base::kCodeNotFound));
  EXPECT_EQ("非法分组 ID: a/b", PrivateMetadata(kBg, c.root, "a/b").error().ToString());
}

TEST(CatalogQueryTest, GroupSummaryWithProgress) {
  Catalog c;
  Populate(c);
  testutil::TempDir progress;
  const std::string file = progress.Join("s1.progress.json");
  const std::string running =
      R"({"group_id":"s1","message":"正在下载订阅","schema":1,"stage":"download","updated_at":"2024-01-01T00:00:00Z"})";

  // An update runs while it holds its update lock (this process takes it
  // here). A killed update leaves its file and its lock directory, whose pid
  // file may name an ended process or, once the pid is reused, a living one
  // that has nothing to do with it: only the lock tells.
  const std::string lock_dir = UpdateLockDir(c.root, "s1");
  const std::string pid_file = lock_dir + "/pid";
  // The child ends at once and is waited for, which yields a process id whose owner has certainly
  // ended. _exit keeps the child from running the exit handlers and flushing the output buffers it
  // shares with the test.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(ended, ::waitpid(ended, nullptr, 0));
  const std::string alive = std::to_string(::getpid()) + "\n";
  // `content` is the progress file and `writer` the pid file, each absent when unset. `held` tells
  // whether the update lock is taken, and `shown` whether the progress must appear.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool held;
    std::optional<std::string> writer;
    bool shown;
  };
  const Case cases[] = {
      {"running", running, true, alive, true},
      {"another stage", R"({"stage":"done"})", true, alive, false},
      // A repeated member counts by its last value, as every reader here.
      {"repeated stage ending done", R"({"stage":"download","stage":"done"})", true, alive, false},
      {"repeated stage ending running", R"({"stage":"done","stage":"apply"})", true, alive, true},
      {"not json", "{", true, alive, false},
      {"no file", std::nullopt, true, alive, false},
      {"writer ended", running, false, std::to_string(ended) + "\n", false},
      {"writer's pid reused by a living process", running, false, alive, false},
      {"no update lock", running, false, std::nullopt, false},
      {"lock held, pid file unreadable", running, true, "x\n", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both files are removed first, so that no case sees what the one before it left behind.
    std::filesystem::remove(file);
    // The added line feed does not appear in the expected JSON, so each shown case also checks
    // that surrounding white space is cut off.
    if (tc.content) testutil::WriteFile(file, *tc.content + "\n");
    std::filesystem::remove(pid_file);
    if (tc.writer) {
      std::filesystem::create_directories(lock_dir);
      testutil::WriteFile(pid_file, *tc.writer);
    }
    // Declared inside the loop so that the lock is released at the end of each round. The cases
    // with no held lock depend on this, since earlier ones took the same lock.
    std::unique_ptr<processlock::Lock> lock;
    if (tc.held) {
      auto taken = processlock::TryAcquire(lock_dir + ".flock");
      ASSERT_TRUE(taken.ok()) << taken.error().ToString();
      lock = std::move(*taken);
    }
    base::Result<GroupSummaryResult> r = ReadGroupSummary(kBg, c.root, "s1", progress.path());
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_TRUE(r->error.ok());
    EXPECT_EQ(1, r->summary.node_count);
    // The whole text is compared, so a shown progress must be the file's content unchanged,
    // repeated members included.
    EXPECT_EQ(tc.shown ? *tc.content : "null", base::json::Write(r->summary.progress));
    // The listing must give the same summary as the single query. The counts agree because the
    // scan is run without nodes and so also takes the stored count.
    base::Result<std::vector<GroupSnapshot>> listed =
        Scan(kBg, c.root, progress.path(), {.group_id = "s1"});
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(r->summary, listed->front().group);
  }
  {
    SCOPED_TRACE("lock file that is a link to a held lock");
    // The link is not followed: the locks of the file it points at say
    // nothing about an update of this group.
    testutil::WriteFile(file, running + "\n");
    const std::string elsewhere = c.dir.Join("elsewhere.lock");
    // This lock is really held, so following the link would wrongly report a running update.
    auto other = processlock::TryAcquire(elsewhere);
    ASSERT_TRUE(other.ok()) << other.error().ToString();
    // The loop left a lock file at this path, and a link cannot be created over an existing file.
    std::filesystem::remove(lock_dir + ".flock");
    std::filesystem::create_symlink(elsewhere, lock_dir + ".flock");
    base::Result<GroupSummaryResult> r = ReadGroupSummary(kBg, c.root, "s1", progress.path());
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_TRUE(r->summary.progress.is_null());
    std::filesystem::remove(lock_dir + ".flock");
  }
  // Without a progress directory nothing is read.
  testutil::WriteFile(file, running);
  base::Result<GroupSummaryResult> r = ReadGroupSummary(kBg, c.root, "s1", "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->summary.progress.is_null());

  // The public view's members and their order.
  base::json::Value v = ToJSON(r->summary);
  std::vector<std::string> keys;
  // Keys are collected in the order they are stored, so the comparison fails on a changed order as
  // well as on a missing or extra member.
  for (const auto& m : v.object()) keys.push_back(m.key);
  EXPECT_EQ((std::vector<std::string>{"id", "name", "runtime_tag", "type", "node_count", "revision",
                                      "auto_update", "update_interval", "update_via_proxy", "usage",
                                      "profile_title", "profile_web_page_url", "last_attempt_at",
                                      "last_success_at", "next_update_at", "last_error",
                                      "updated_at", "progress"}),
            keys);
}

TEST(CatalogQueryTest, GroupSummaryFailures) {
  Catalog c;
  Populate(c);
  // Only provider.json is removed. The metadata still loads, so the call succeeds and the problem
  // appears in the `error` field.
  std::filesystem::remove(c.File("s1", kProviderFile));
  base::Result<GroupSummaryResult> r = ReadGroupSummary(kBg, c.root, "s1", "");
  ASSERT_TRUE(r.ok());
  // The metadata still says 1; the 0 comes from the provider that could not be examined.
  EXPECT_EQ(0, r->summary.node_count);
  EXPECT_EQ("Sub", r->summary.name);
  EXPECT_EQ("读取资源分组 s1 Provider 失败: stat " + c.File("s1", kProviderFile) +
                ": no such file or directory",
            r->error.ToString());

  std::filesystem::remove(c.File("s2", kProviderFile));
  // With a directory in place of the file, stat succeeds and the check for a regular file must
  // catch it, hence the different message.
  std::filesystem::create_directories(c.File("s2", kProviderFile));
  r = ReadGroupSummary(kBg, c.root, "s2", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("读取资源分组 s2 Provider 失败: Provider 不是普通文件", r->error.ToString());

  EXPECT_EQ("资源分组不存在: nope", ReadGroupSummary(kBg, c.root, "nope", "").error().ToString());
  EXPECT_EQ("Catalog 根目录或分组 ID 无效",
            ReadGroupSummary(kBg, " ", "s1", "").error().ToString());
  // The context is cancelled before the call, so the query must stop with that code although the
  // group exists.
  auto ended = base::WithCancel(kBg);
  ended.cancel();
  EXPECT_TRUE(ReadGroupSummary(ended.ctx, c.root, "s1", "").error().Is(base::kCodeCanceled));
}

TEST(CatalogQueryTest, HasOtherProviderAndNewIDs) {
  Catalog c;
  Populate(c);
  EXPECT_TRUE(*HasOtherProviderLocked(c.root, "s1"));       // default has nodes
  EXPECT_TRUE(*HasOtherProviderLocked(c.root, "default"));  // s1 has one
  // Once the local group has no nodes, only "s1" has any. Asked about "s1" there is no other
  // provider, but asked about "s2" there is still "s1".
  fixture::WriteGroup(c, "default", "L", "local", Doc({}));
  EXPECT_FALSE(*HasOtherProviderLocked(c.root, "s1"));
  EXPECT_TRUE(*HasOtherProviderLocked(c.root, "s2"));

  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    base::Result<std::string> id = NewSubscriptionGroupID(kBg, c.root);
    ASSERT_TRUE(id.ok()) << id.error().ToString();
    // In the pattern, # stands for a hexadecimal digit, and the fixed 4 at index 14 is the UUID
    // version.
    EXPECT_TRUE(fixture::HexShape(*id, "########-####-4###-####-############")) << *id;
    EXPECT_NE(std::string::npos, std::string_view("89ab").find((*id)[19])) << *id;  // the variant
    // The id is only drawn, not reserved: no directory may appear for it.
    EXPECT_FALSE(std::filesystem::exists(c.Group(*id)));
    seen.insert(*id);
  }
  EXPECT_EQ(20u, seen.size());
  EXPECT_EQ("Catalog 根目录不能为空", NewSubscriptionGroupID(kBg, "").error().ToString());
}

TEST(CatalogQueryTest, DeleteGroupWithGuard) {
  Catalog c;
  Populate(c);
  int calls = 0;
  // Counts its calls and always agrees, so the tests can tell whether the guard was reached at
  // all.
  DeleteGuard counting = [&] {
    ++calls;
    return Error();
  };
  EXPECT_EQ("不允许删除分组: default",
            DeleteGroupWithGuard(kBg, c.root, "default", counting).ToString());
  EXPECT_EQ("不允许删除分组: ../x", DeleteGroupWithGuard(kBg, c.root, "../x", counting).ToString());
  Error missing = DeleteGroupWithGuard(kBg, c.root, "nope", counting);
  EXPECT_TRUE(missing.Is(base::kCodeNotFound)) << missing.ToString();
  // The local group, the malformed id and the absent group were each turned down before the guard
  // was asked.
  EXPECT_EQ(0, calls);

  const Error veto = Error::New("still referenced");
  Error vetoed = DeleteGroupWithGuard(kBg, c.root, "s1", [&] { return veto; });
  // The guard's own error must come back, not a new one built around it.
  EXPECT_TRUE(vetoed.Is(veto));
  EXPECT_TRUE(testutil::Exists(c.File("s1", kMetaFile)));

  // Links inside the group, and a link in place of a group, are removed
  // themselves; what they point at stays.
  testutil::TempDir outside;
  testutil::WriteFile(outside.Join("keep/precious"), "x");
  testutil::WriteFile(c.File("s1", kHistoryFile), "{}\n");
  ASSERT_EQ(0, ::symlink(outside.Join("keep").c_str(), c.File("s1", "link").c_str()));
  ASSERT_TRUE(DeleteGroupWithGuard(kBg, c.root, "s1", counting).ok());
  // The vetoed attempt used a different guard, so this successful deletion is the first call
  // counted.
  EXPECT_EQ(1, calls);
  EXPECT_FALSE(std::filesystem::exists(c.Group("s1")));
  EXPECT_EQ("x", testutil::ReadFile(outside.Join("keep/precious")));

  ASSERT_EQ(0, ::symlink(outside.Join("keep").c_str(), c.Group("linked").c_str()));
  // A null guard means there is nothing to ask, and the deletion goes ahead.
  ASSERT_TRUE(DeleteGroupWithGuard(kBg, c.root, "linked", nullptr).ok());
  // symlink_status looks at the entry itself, so a link left in place would be noticed whatever
  // the state of its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.Group("linked"))));
  EXPECT_EQ("x", testutil::ReadFile(outside.Join("keep/precious")));
}

}  // namespace
}  // namespace catalog
