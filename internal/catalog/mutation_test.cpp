/*
 * Runs node changes and group creation against real catalog files and compares the returned
 * result, the stored provider.json and meta.json, and the exact error text. The small helpers
 * build options with a fixed clock, reload the metadata and unwrap results, so a test body is
 * mostly a sequence of changes followed by comparisons. Several tests depend on the order of their
 * steps, because each step works on the files the previous one left. Refusal tests snapshot the
 * file tree before the call and expect the same tree after it. Locking is exercised from inside a
 * guard, with locks already held, and with two forked processes.
 */
#include "internal/catalog/mutation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/catalog/fixture_test.h"
#include "internal/catalog/lock.h"
#include "internal/catalog/query.h"

namespace catalog {
namespace {

using base::Error;
using fixture::Catalog;
using fixture::Doc;
using fixture::kBg;

// A fixed clock makes stored times exact: an interval of 900 seconds must give a next update at
// 1700000900.
const Time kNow = std::chrono::system_clock::from_time_t(1700000000);

// Leaves tag, name, type and guard empty, so an append keeps every converted node and no veto
// applies. It only names the group directory; a test that needs existing nodes writes the group
// first.
MutationOptions Opts(const Catalog& c, const std::string& id = "g") {
  MutationOptions o;
  o.group_dir = c.Group(id);
  o.group_id = id;
  o.now = kNow;
  return o;
}

// Goes through the metadata reader, which fills in defaults for empty settings, so a test about
// what is really on disk must read the raw text instead. It takes no lock itself; call it once the
// writers have finished.
Metadata Meta(const Catalog& c, const std::string& id = "g") {
  base::Result<Metadata> m = LoadMetadataLocked(c.File(id, kMetaFile), id);
  EXPECT_TRUE(m.ok()) << m.error().ToString();
  return m.ok() ? *m : Metadata{};
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failure the test goes on with a default result, whose revision 0 no committed change can have.
MutationResult MustOK(const base::Result<MutationResult>& r) {
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  return r.ok() ? *r : MutationResult{};
}

TEST(CatalogMutationTest, RevisionCountAndStructureFlagFollowEveryChange) {
  Catalog c;
  // No meta.json yet: the first change creates it.
  MutationResult r = MustOK(AppendNodeContent(kBg, Doc({"A", "B"}), Opts(c)));
  // The fields are group id, node count, revision and structure flag. The diagnostics stay empty
  // in the expected value, so equality also demands that the conversion reported nothing.
  EXPECT_EQ((MutationResult{"g", 2, 1, true}), r);
  Metadata m = Meta(c);
  EXPECT_EQ("g", m.name);
  EXPECT_EQ(2, m.node_count);
  EXPECT_EQ(FormatEpochUTC(1700000000), m.updated_at);

  r = MustOK(AppendNodeContent(kBg, Doc({"C"}), Opts(c)));
  EXPECT_EQ((MutationResult{"g", 3, 2, false}), r);

  MutationOptions edit = Opts(c);
  edit.tag = "B";
  // The old B goes before the new one is added, so the count stays at 3 and only the revision
  // moves, from 2 to 3.
  r = MustOK(EditNodeContent(kBg, Doc({"B"}), edit));
  EXPECT_EQ((MutationResult{"g", 3, 3, false}), r);

  // These two removals make revisions 4 and 5. Their results are overwritten, but the revision 6
  // expected after the last removal depends on both having been committed.
  for (const char* tag : {"A", "C"}) {
    MutationOptions rm = Opts(c);
    rm.tag = tag;
    r = MustOK(RemoveNode(kBg, rm));
  }
  MutationOptions rm = Opts(c);
  rm.tag = "B";
  r = MustOK(RemoveNode(kBg, rm));
  // Only the removal that takes the last node sets the structure flag again.
  EXPECT_EQ((MutationResult{"g", 0, 6, true}), r);
  EXPECT_EQ(std::vector<std::string>{}, fixture::Tags(c.File("g", kProviderFile)));
  // An emptied group keeps its provider.json, with an empty outbounds list and no endpoints key,
  // rather than losing the file.
  EXPECT_EQ("{\n  \"outbounds\": []\n}\n", testutil::ReadFile(c.File("g", kProviderFile)));

  r = MustOK(AppendNodeContent(kBg, Doc({"D"}), Opts(c)));
  EXPECT_EQ((MutationResult{"g", 1, 7, true}), r);
  // The stored metadata must agree with the returned result, since the next change computes its
  // revision from the file.
  EXPECT_EQ(7, Meta(c).revision);
  EXPECT_EQ(1, Meta(c).node_count);
}

// The nodes a conversion left out come back with the result of the change
// that stored the others, whether the group was empty, already written (the
// append that adds to the stored text) or edited; a change without findings
// says nothing more in its JSON.
TEST(CatalogMutationTest, FindingsOfTheConversionComeBackWithTheResult) {
  Catalog c;
  // Of the three records only the last is stored: the direct one is left out without a finding,
  // and the first X is refused for its unknown field. That is why the first append counts 1 node.
  const std::string partly =
      R"({"outbounds":[{"type":"direct","tag":"d"},)"
      R"({"type":"socks","tag":"X","server":"192.0.2.1","server_port":1080,"bogus":1},)"
      R"({"type":"socks","tag":"X","server":"192.0.2.2","server_port":1080}]})";
  // The index is the zero-based position in the uploaded document, so the direct record at 0 is
  // counted even though it yields no node.
  const std::vector<provider::Diagnostic> want = {
      {.code = "provider.invalid",
       .message = R"(outbounds[1] "X": unknown field "bogus")",
       .node = "outbounds[1]",
       .path = "bogus"}};
  // The edit matches the tag exactly. After two appends the group holds X and a second node whose
  // tag was made unique, so replacing X by one node leaves the count at 2.
  MutationOptions edit = Opts(c);
  edit.tag = "X";
  // The steps share one catalog and must run in this order: the first creates the group, the
  // second adds to its stored text, and the third needs the X they left.
  struct Step {
    const char* name;
    std::function<base::Result<MutationResult>()> run;
    int64_t count;
  } steps[] = {
      {"append to an empty group", [&] { return AppendNodeContent(kBg, partly, Opts(c)); }, 1},
      {"append to a written group", [&] { return AppendNodeContent(kBg, partly, Opts(c)); }, 2},
      {"edit", [&] { return EditNodeContent(kBg, partly, edit); }, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    MutationResult r = MustOK(s.run());
    EXPECT_EQ(s.count, r.node_count);
    EXPECT_EQ(want, r.diagnostics);
    const base::json::Value json = ToJSON(r);
    const base::json::Value* listed = json.Find("diagnostics");
    ASSERT_NE(nullptr, listed);
    // Comparing the written text also fixes the key order, code, node, path, message, which
    // differs from the order of the initialiser above.
    EXPECT_EQ(R"([{"code":"provider.invalid","node":"outbounds[1]","path":"bogus",)"
              R"("message":"outbounds[1] \"X\": unknown field \"bogus\""}])",
              base::json::Write(*listed));
  }
  MutationResult plain = MustOK(AppendNodeContent(kBg, Doc({"P"}), Opts(c)));
  EXPECT_TRUE(plain.diagnostics.empty());
  // Without findings the key is absent altogether, not present with an empty array.
  EXPECT_EQ(nullptr, ToJSON(plain).Find("diagnostics"));
}

TEST(CatalogMutationTest, EditMovesTheNodeToTheEnd) {
  Catalog c;
  fixture::WriteGroup(c, "g", "G", "local", Doc({"A", "B"}));
  MutationOptions o = Opts(c);
  o.tag = "A";
  // [A, B] loses A and gains the new A at the end, giving [B, A]. The tag gets no suffix because
  // the old A no longer counts when tags are made unique.
  MutationResult r = MustOK(EditNodeContent(kBg, Doc({"A"}), o));
  EXPECT_FALSE(r.structure_changed);
  EXPECT_EQ((std::vector<std::string>{"B", "A"}), fixture::Tags(c.File("g", kProviderFile)));

  o.tag = "B";
  // One node may be replaced by several: [B, A] without B is [A], and adding X, Y and Z makes 4.
  r = MustOK(EditNodeContent(kBg, Doc({"X", "Y", "Z"}), o));
  EXPECT_EQ(4, r.node_count);
  EXPECT_EQ((std::vector<std::string>{"A", "X", "Y", "Z"}),
            fixture::Tags(c.File("g", kProviderFile)));
}

TEST(CatalogMutationTest, AppendMakesNewTagsUniqueAndFilters) {
  Catalog c;
  fixture::WriteGroup(c, "g", "G", "local", Doc({"A"}));
  // Two nodes tagged A in one upload are not a valid document; upload them
  // one after the other instead, as two links would arrive.
  MustOK(AppendNodeContent(kBg, Doc({"A"}), Opts(c)));
  MustOK(AppendNodeContent(kBg, Doc({"A"}), Opts(c)));
  EXPECT_EQ((std::vector<std::string>{"A", "A_2", "A_3"}),
            fixture::Tags(c.File("g", kProviderFile)));

  MutationOptions o = Opts(c);
  // On an append the tag selects among the converted nodes, not the stored ones: of J, K and L
  // only K is added to the three nodes present.
  o.tag = "K";
  MutationResult r = MustOK(AppendNodeContent(kBg, Doc({"J", "K", "L"}), o));
  EXPECT_EQ(4, r.node_count);
  EXPECT_EQ("K", fixture::Tags(c.File("g", kProviderFile)).back());
}

TEST(CatalogMutationTest, RefusalsLeaveTheGroupUnchanged) {
  const Error veto = Error::New("guard says no");
  struct Case {
    const char* name;
    std::function<base::Result<MutationResult>(const Catalog&)> run;
    std::string want;
  };
  const Case cases[] = {
      {"append tag filter keeps nothing",
       [](const Catalog& c) {
         MutationOptions o = Opts(c);
         o.tag = "Z";
         return AppendNodeContent(kBg, Doc({"X"}), o);
       },
       "输入内容中未找到节点标签 \"Z\""},
      {"edit unknown tag",
       [](const Catalog& c) {
         MutationOptions o = Opts(c);
         o.tag = "Z";
         // The content could not be converted, so getting the missing-tag error shows that the tag
         // is looked up before the conversion runs.
         return EditNodeContent(kBg, "not even a document", o);
       },
       "未找到节点标签 \"Z\""},
      {"remove with leading space",
       [](const Catalog& c) {
         MutationOptions o = Opts(c);
         // Tags are compared exactly, without trimming, so " A" does not reach the stored node A.
         // A tag of nothing but blanks has its own error, as the next case shows.
         o.tag = " A";
         return RemoveNode(kBg, o);
       },
       "未找到节点标签 \" A\""},
      {"blank tag",
       [](const Catalog& c) {
         MutationOptions o = Opts(c);
         o.tag = " ";
         return RemoveNode(kBg, o);
       },
       "节点标签不能为空"},
      {"blank input",
       [](const Catalog& c) {
         MutationOptions o = Opts(c);
         o.input = "\n";
         return AppendNode(kBg, o);
       },
       "输入内容不能为空"},
      {"blank group dir",
       [](const Catalog& c) {
         MutationOptions o = Opts(c);
         o.group_dir = " ";
         // The tag names a node that exists, so the blank directory is the only reason left for
         // the refusal.
         o.tag = "A";
         return RemoveNode(kBg, o);
       },
       "Catalog 分组目录不能为空"},
      {"invalid id",
       [](const Catalog& c) {
         MutationOptions o = Opts(c);
         o.group_id = "a..b";
         o.tag = "A";
         return RemoveNode(kBg, o);
       },
       "非法分组 ID: a..b"},
      {"guard veto",
       [&veto](const Catalog& c) {
         MutationOptions o = Opts(c);
         o.guard = [&veto](const auto&, bool) { return veto; };
         return AppendNodeContent(kBg, Doc({"N"}), o);
       },
       "guard says no"},
      {"invalid converted node",
       [](const Catalog& c) {
         return AppendNodeContent(
             kBg, R"({"outbounds":[{"type":"shadowsocks","tag":"s","server_port":1}]})", Opts(c));
       },
       "no nodes found: outbound[0] \"s\": missing server"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Catalog c;
    fixture::WriteGroup(c, "g", "G", "local", Doc({"A", "B"}));
    // The snapshot covers the whole root, so a stray file beside the group would show up as well
    // as a changed one.
    const auto before = fixture::Tree(c.root);
    base::Result<MutationResult> r = tc.run(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(tc.want, r.error().ToString());
    if (std::string(tc.name) == "guard veto") {
      // Matching text would not be enough here: a caller must be able to recognise its own error,
      // so the guard's error has to come back as itself, without wrapping.
      EXPECT_TRUE(r.error().Is(veto));
    }
    EXPECT_EQ(before, fixture::Tree(c.root));
  }
}

TEST(CatalogMutationTest, GuardSeesTheCandidateUnderTheLocks) {
  Catalog c;
  fixture::WriteGroup(c, "g", "G", "local", Doc({"A"}));
  std::vector<std::string> seen;
  bool flag = true;
  MutationOptions o = Opts(c);
  // Removing the only node makes the candidate set empty. The guard is given what would remain
  // after the change, not what is stored now.
  o.tag = "A";
  o.guard = [&](const std::vector<std::string_view>& tags, bool structure_changed) {
    // The tags arrive as views, so they are copied into strings to be usable after the guard
    // returns.
    for (std::string_view tag : tags) seen.emplace_back(tag);
    flag = structure_changed;
    // The catalog is locked while the guard runs.
    auto ctx = base::WithTimeout(kBg, std::chrono::milliseconds(100));
    base::Result<HeldLocks> root = AcquireRoot(ctx.ctx, c.root);
    ctx.cancel();
    // A free lock is reported as a veto, which makes the removal fail and so surfaces in MustOK.
    return root.ok() ? Error::New("root lock was free") : Error();
  };
  MutationResult r = MustOK(RemoveNode(kBg, o));
  EXPECT_EQ(std::vector<std::string>{}, seen);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(r.structure_changed);
}

// A group as Marshal writes it is appended to without reading its nodes into
// records again; a bad node in it must still refuse the append, with the
// text the full reading gives, and the guard must still see every tag.
TEST(CatalogMutationTest, AppendToAWrittenGroupStillChecksEveryNode) {
  // The layout matters as much as the content: indentation, line breaks and key order must match
  // what is written to disk, or the append would not take the path under test.
  const std::string written =
      "{\n  \"outbounds\": [\n    {\n      \"type\": \"trojan\",\n      \"tag\": \"A\",\n"
      "      \"server\": \"h\",\n      \"server_port\": 1\n    },\n    {\n"
      "      \"type\": \"trojan\",\n      \"tag\": \"B\",\n      \"server\": \"h\",\n"
      "      \"server_port\": 2\n    }\n  ]\n}\n";
  // Replaces the last occurrence, so the damage lands on node B at index 1 while A stays valid.
  // The searched text must occur in the document; otherwise replace throws out_of_range.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = written;
    s.replace(s.rfind(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string provider;
    std::string want;  // empty: appended
  };
  // The last case gives B a second tag key with the value A. The later key wins, so B turns into a
  // duplicate of the first node.
  const Case cases[] = {
      {"as written", written, ""},
      {"port 0", replaced("\"server_port\": 2", "\"server_port\": 0"),
       "outbound[1] \"B\": invalid server port"},
      {"no server", replaced("\"server\": \"h\",\n", ""), "outbound[1] \"B\": missing server"},
      {"unknown type", replaced("\"trojan\"", "\"trojan9\""), "unknown outbound type: trojan9"},
      {"option of the wrong type", replaced("\"server_port\": 2", "\"server_port\": \"2\""),
       "server_port: 应为整数，实际为字符串"},
      {"a second tag", replaced("\n    }\n  ]", ",\n      \"tag\": \"A\"\n    }\n  ]"),
       "outbound[1]: duplicate tag \"A\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Catalog c;
    fixture::WriteGroup(c, "g", "G", "local", tc.provider);
    const auto before = fixture::Tree(c.root);
    std::vector<std::string> seen;
    MutationOptions o = Opts(c);
    o.guard = [&](const std::vector<std::string_view>& tags, bool) {
      seen.assign(tags.begin(), tags.end());
      return Error();
    };
    base::Result<MutationResult> r = AppendNodeContent(kBg, Doc({"A"}), o);
    if (tc.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      // Stored tags come first in file order, then the new ones in their final form: the appended
      // A has already become A_2 when the guard sees it.
      EXPECT_EQ((std::vector<std::string>{"A", "B", "A_2"}), seen);
      EXPECT_EQ(seen, fixture::Tags(c.File("g", kProviderFile)));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(tc.want, r.error().ToString());
    EXPECT_EQ(before, fixture::Tree(c.root));
  }
}

TEST(CatalogMutationTest, BlankUploadFailsWithoutWaitingForTheLocks) {
  Catalog c;
  // The result stays in scope until the end of the test, so the group is locked throughout the
  // append below.
  base::Result<HeldLocks> held = Acquire(kBg, c.root, "g");
  ASSERT_TRUE(held.ok());
  // The time limit keeps a regression from hanging the test: an append that waited for the locks
  // would end after 5 seconds with another error than "input.empty".
  auto ctx = base::WithTimeout(kBg, std::chrono::seconds(5));
  base::Result<MutationResult> r = AppendNodeContent(ctx.ctx, " \n ", Opts(c));
  ctx.cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is("input.empty")) << r.error().ToString();
}

TEST(CatalogMutationTest, RevisionRisesByOneAndStaysPositive) {
  struct Case {
    int64_t stored, want;
  };
  // The new revision is the stored one plus one, but at least 1. So 6 gives 7, while -7 would give
  // -6 and is raised to 1.
  const Case cases[] = {
      {0, 1},
      {-7, 1},
      {6, 7},
      // A hand-edited meta.json at the 64-bit limit: the wrapped value is
      // raised to 1, never left negative.
      {std::numeric_limits<int64_t>::max(), 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.stored);
    Catalog c;
    fixture::WriteGroup(c, "g", "G", "local", Doc({"A"}), [&tc](Metadata& m) {
      m.revision = tc.stored;
      // An unrelated field is set to show that a node change carries the rest of the metadata
      // over.
      m.etag = "kept";
    });
    MutationResult r = MustOK(AppendNodeContent(kBg, Doc({"B"}), Opts(c)));
    EXPECT_EQ(tc.want, r.revision);
    EXPECT_EQ(tc.want, Meta(c).revision);
    EXPECT_EQ("kept", Meta(c).etag);
  }
}

TEST(CatalogMutationTest, MetadataIsWrittenAsItStands) {
  Catalog c;
  // A new group's settings are stored as asked; the reader supplies the
  // defaults of what was left empty.
  GroupOptions sub;
  sub.root = c.root;
  sub.id = "s";
  sub.type = "subscription";
  sub.now = kNow;
  ASSERT_TRUE(InitializeGroup(kBg, sub).ok());
  // The raw text is needed here: the reader turns the empty setting into "auto", so the loaded
  // metadata alone could not show that an empty string was stored.
  const std::string stored = testutil::ReadFile(c.File("s", kMetaFile));
  EXPECT_NE(std::string::npos, stored.find("\n  \"update_via_proxy\": \"\",\n")) << stored;
  EXPECT_EQ("auto", Meta(c, "s").update_via_proxy);

  // A node change on a group without meta.json, with a blank name and no
  // type: the name falls back to the id, the type stays empty on disk.
  MutationOptions o = Opts(c, "n");
  o.name = "  ";
  MustOK(AppendNodeContent(kBg, Doc({"A"}), o));
  const std::string made = testutil::ReadFile(c.File("n", kMetaFile));
  EXPECT_NE(std::string::npos, made.find("\n  \"type\": \"\",\n")) << made;
  Metadata m = Meta(c, "n");
  EXPECT_EQ("n", m.name);
  // The same split between file and reader applies to the type: empty in meta.json, "local" once
  // loaded.
  EXPECT_EQ("local", m.type);
  EXPECT_EQ(1, m.revision);
}

TEST(CatalogMutationTest, AppendNodeReadsAFileOrText) {
  Catalog c;
  const std::string file = c.dir.Join("nodes.json");
  testutil::WriteFile(file, Doc({"F"}));
  MutationOptions o = Opts(c);
  // The same field takes a path first and pasted text next; finding F and then T in the group
  // shows that each was recognised for what it is.
  o.input = file;
  MustOK(AppendNode(kBg, o));
  o.input = Doc({"T"});
  MustOK(AppendNode(kBg, o));
  EXPECT_EQ((std::vector<std::string>{"F", "T"}), fixture::Tags(c.File("g", kProviderFile)));
}

TEST(CatalogMutationTest, NodesArriveFromLinksClashFilesAndEdits) {
  Catalog c;
  fixture::WriteGroup(c, "g", "G", "local", Doc({"A"}));
  MutationOptions o = Opts(c);
  // A single share link.
  o.input = "trojan://pw@t.example:443?sni=t.example#From%20link";
  // The node's tag comes from the link's fragment with its percent escapes decoded, hence "From
  // link" below.
  MustOK(AppendNode(kBg, o));
  // A Clash document in a file.
  const std::string file = c.dir.Join("clash.yaml");
  testutil::WriteFile(file,
                      "proxies:\n"
                      "  - {name: clash-ss, type: ss, server: 192.0.2.1, port: 8388,\n"
                      "     cipher: aes-128-gcm, password: pw}\n");
  o.input = file;
  MustOK(AppendNode(kBg, o));
  // An edit whose content is a link list replaces the node at the end.
  MutationOptions edit = Opts(c);
  edit.tag = "A";
  // The group is [A, From link, clash-ss] before the edit. A is dropped from the front and its
  // replacement goes to the end under the new tag A-new, so an edit can also rename.
  MustOK(EditNodeContent(kBg, "ss://YWVzLTEyOC1nY206cHc@192.0.2.2:8388#A-new\n", edit));
  EXPECT_EQ((std::vector<std::string>{"From link", "clash-ss", "A-new"}),
            fixture::Tags(c.File("g", kProviderFile)));
  EXPECT_EQ(3, Meta(c).node_count);
}

// N appends from each of two processes, through the locks: none is lost.
TEST(CatalogMutationTest, TwoProcessesSerialiseThroughTheLocks) {
  Catalog c;
  constexpr int kPerProcess = 15;
  std::vector<pid_t> pids;
  for (int p = 0; p < 2; ++p) {
    // The child reports failure through its return value, because a gtest assertion failing in a
    // forked process would not be recorded in the parent. Neither child finds a group at the
    // start, so the creation of its files is contended too.
    pids.push_back(fixture::Fork([&c, p] {
      for (int i = 0; i < kPerProcess; ++i) {
        // Each tag is unique to its process and step, so none gets a suffix and a lost append
        // shows up as a missing name.
        const std::string tag = "p" + std::to_string(p) + "-" + std::to_string(i);
        base::Result<MutationResult> r = AppendNodeContent(kBg, Doc({tag}), Opts(c));
        if (!r.ok()) return 1;
      }
      return 0;
    }));
  }
  for (pid_t pid : pids) {
    int status = fixture::Wait(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::string> tags = fixture::Tags(c.File("g", kProviderFile));
  // How the two processes interleave is not fixed, so both lists are sorted. The expected one
  // needs it as well, since "p0-10" sorts before "p0-2" as text.
  std::sort(tags.begin(), tags.end());
  std::vector<std::string> want;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerProcess; ++i)
      want.push_back("p" + std::to_string(p) + "-" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, tags);
  // 30 appends must give revision 30. Two processes starting from the same revision would leave it
  // lower.
  EXPECT_EQ(2 * kPerProcess, Meta(c).revision);
  EXPECT_EQ(2 * kPerProcess, Meta(c).node_count);
}

// The name is left blank, so the default for the type applies unless a test sets one.
GroupOptions Group(const Catalog& c, const std::string& id, const std::string& type) {
  GroupOptions o;
  o.root = c.root;
  o.id = id;
  o.type = type;
  o.now = kNow;
  return o;
}

TEST(CatalogMutationTest, GroupOptionsAreChecked) {
  Catalog c;
  struct Case {
    std::string root, id, type, want;
  };
  // The type "all" is refused with the same message as an empty type, unlike an unknown word such
  // as "remote", which is quoted back.
  const Case cases[] = {
      {" ", "g", "local", "Catalog 根目录不能为空"},
      {c.root, "-g", "local", "非法分组 ID: -g"},
      {c.root, "g", "", "Catalog 分组类型不能为空"},
      {c.root, "g", "all", "Catalog 分组类型不能为空"},
      {c.root, "g", "remote", "未知 Catalog 分组类型: remote"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    GroupOptions o = Group(c, tc.id, tc.type);
    // The root is set after the helper, which would otherwise supply the valid one and hide the
    // blank-root case. Both entry points must reject the options with identical text.
    o.root = tc.root;
    EXPECT_EQ(tc.want, InitializeGroup(kBg, o).ToString());
    EXPECT_EQ(tc.want, EnsureGroup(kBg, o).ToString());
  }
}

TEST(CatalogMutationTest, InitializeGroupSettings) {
  Catalog c;
  GroupOptions sub = Group(c, "s", "subscription");
  sub.auto_update = true;
  // Deliberately below the minimum: 600 seconds is raised to 900, and the next update is then
  // 1700000000 + 900 = 1700000900.
  sub.update_interval = 600;
  sub.update_via_proxy = "always";
  sub.custom_headers = {{"X-A", "1"}};
  ASSERT_TRUE(InitializeGroup(kBg, sub).ok());
  Metadata m = Meta(c, "s");
  EXPECT_EQ("订阅", m.name);
  EXPECT_TRUE(m.auto_update);
  EXPECT_EQ(900, m.update_interval);
  EXPECT_EQ(1700000900, m.next_update_epoch);
  EXPECT_EQ("always", m.update_via_proxy);
  // Creating a group is not a node change, so it starts at 0 and its first node change will make
  // it 1.
  EXPECT_EQ(0, m.revision);
  EXPECT_EQ((std::map<std::string, std::string>{{"X-A", "1"}}), m.custom_headers);
  EXPECT_EQ("{\n  \"outbounds\": []\n}\n", testutil::ReadFile(c.File("s", kProviderFile)));

  GroupOptions local = Group(c, "l", "local");
  // Both update settings are asked for and must be overridden for a local group, which also gets
  // no next update time.
  local.auto_update = true;
  local.update_via_proxy = "always";
  local.name = "订阅";  // taken by "s": made unique
  ASSERT_TRUE(InitializeGroup(kBg, local).ok());
  m = Meta(c, "l");
  EXPECT_FALSE(m.auto_update);
  EXPECT_EQ("never", m.update_via_proxy);
  EXPECT_EQ("订阅 (2)", m.name);
  EXPECT_EQ(0, m.next_update_epoch);

  EXPECT_EQ("Catalog 分组已存在: s", InitializeGroup(kBg, sub).ToString());
}

TEST(CatalogMutationTest, InitializeGroupOverPartialGroups) {
  Catalog c;
  testutil::WriteFile(c.File("p", kProviderFile), Doc({"A"}));
  // One existing file is enough to refuse creation; completing such a group is the job of
  // EnsureGroup.
  EXPECT_EQ("Catalog 分组已存在: p", InitializeGroup(kBg, Group(c, "p", "local")).ToString());

  // A directory in the place of meta.json does not count as an existing group, so the request
  // passes that check and is stopped by the transaction. Neither file may be left behind, which
  // the missing provider.json confirms.
  std::filesystem::create_directories(c.File("d", kMetaFile));
  Error e = InitializeGroup(kBg, Group(c, "d", "local"));
  EXPECT_EQ("Catalog 事务目标不是文件: " + c.File("d", kMetaFile), e.ToString());
  EXPECT_TRUE(std::filesystem::is_directory(c.File("d", kMetaFile)));
  EXPECT_FALSE(testutil::Exists(c.File("d", kProviderFile)));
}

TEST(CatalogMutationTest, EnsureGroupCompletesWhatIsMissing) {
  Catalog c;
  {
    SCOPED_TRACE("complete group is left alone");
    // The provider text cannot be parsed, so success with an unchanged tree shows that a group
    // with both files is not read or rewritten at all.
    fixture::WriteGroup(c, "full", "Full", "local", "not even json");
    const auto before = fixture::Tree(c.Group("full"));
    EXPECT_TRUE(EnsureGroup(kBg, Group(c, "full", "local")).ok());
    EXPECT_EQ(before, fixture::Tree(c.Group("full")));
  }
  {
    SCOPED_TRACE("only meta.json");
    // The name and revision must survive the completion, while the stale count of 9 is replaced by
    // 0, taken from the empty document that gets written.
    fixture::WriteGroup(c, "m", "Kept", "local", std::nullopt, [](Metadata& m) {
      m.revision = 4;
      m.node_count = 9;  // stale: there are no nodes
    });
    ASSERT_TRUE(EnsureGroup(kBg, Group(c, "m", "local")).ok());
    Metadata m = Meta(c, "m");
    EXPECT_EQ("Kept", m.name);
    EXPECT_EQ(4, m.revision);
    EXPECT_EQ(0, m.node_count);
    EXPECT_EQ("{\n  \"outbounds\": []\n}\n", testutil::ReadFile(c.File("m", kProviderFile)));
  }
  {
    SCOPED_TRACE("only provider.json: the new metadata counts its nodes");
    // Here the nodes exist without metadata, so the count of 2 can only come from the provider
    // document.
    testutil::WriteFile(c.File("default", kProviderFile), Doc({"A", "B"}));
    GroupOptions o = Group(c, "default", "local");
    o.name = std::string(kLocalGroupName);
    ASSERT_TRUE(EnsureGroup(kBg, o).ok());
    Metadata m = Meta(c, "default");
    EXPECT_EQ(kLocalGroupName, m.name);
    EXPECT_EQ(2, m.node_count);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}),
              fixture::Tags(c.File("default", kProviderFile)));
  }
}

TEST(CatalogMutationTest, ResultJSON) {
  // Comparing the whole text fixes the key names and their order.
  EXPECT_EQ(R"({"group_id":"g","node_count":2,"revision":5,"structure_changed":true})",
            base::json::Write(ToJSON(MutationResult{"g", 2, 5, true})));
}

}  // namespace
}  // namespace catalog
