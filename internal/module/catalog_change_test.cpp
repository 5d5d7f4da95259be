/*
 * Tests node operations against a real catalog in a temporary directory, with node parsing and the
 * core hooks replaced by stubs. The fixture installs a comma-separated converter and default
 * hooks, and each test then rewrites the configuration or a hook to steer the guard, the reload or
 * the recovery. The converter and hooks are process-wide, so TearDown puts them back for the tests
 * that follow. Steps within a test build on the catalog left by earlier steps, so their order
 * matters.
 */
#include "internal/module/catalog_change.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/catalog/query.h"
#include "internal/module/lifecycle_lock.h"
#include "internal/provider/summary.h"
#include "internal/service/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using base::Context;

// Input "a,b" becomes nodes tagged a and b.
provider::Document Parse(std::string_view input) {
  provider::Document doc;
  size_t start = 0;
  // The bound is inclusive so that the last piece is also taken. For "a,b" start goes 0, 2, 4 and
  // stops past size 3; an empty input still gives one node, with an empty tag.
  while (start <= input.size()) {
    size_t comma = input.find(',', start);
    if (comma == std::string_view::npos) comma = input.size();
    doc.outbounds.push_back(
        {.type = "shadowsocks", .tag = std::string(input.substr(start, comma - start)),
         .options = *base::json::Parse(
             R"({"server":"192.0.2.1","server_port":1,"method":"aes-128-gcm","password":"p"})")});
    start = comma + 1;
  }
  return doc;
}

class NodeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before it is overwritten, because the converter is shared by the whole process and
    // TearDown must restore it.
    saved_converter_ = catalog::converter();
    catalog::converter() = {
        .input = [](const Context&, const std::string& in, bool) -> base::Result<provider::Document> {
          return Parse(in);
        },
        .content = [](const Context&, std::string_view in, bool) -> base::Result<provider::Document> {
          return Parse(in);
        }};
    catalogChangeHooks() = CatalogChangeHooks::Defaults();
    // Each path the operations use is redirected below the temporary directory, so a test touches
    // neither the real service state nor another test's files.
    opts_ = NewOptions(dir_.path());
    opts_.CatalogRoot = dir_.Join("catalog");
    opts_.SingBoxDir = dir_.Join("singbox");
    opts_.RuntimeDir = dir_.Join("runtime");
    opts_.StateFile = dir_.Join("run/service.json");
    opts_.ModuleConfig = dir_.Join("config/module.json");
    opts_.InboundConfig = dir_.Join("config/inbound/inbound.json");
    opts_.LogDir = dir_.Join("logs");
    // The guard and the group setup read the core configuration, so a valid empty one must exist
    // before the first operation.
    Config("{}");
  }
  void TearDown() override {
    catalog::converter() = saved_converter_;
    catalogChangeHooks() = CatalogChangeHooks::Defaults();
  }
  void Config(const std::string& text) {
    testutil::WriteFile(opts_.SingBoxDir + "/config.json", text);
  }
  // Reads the tags back from the provider file on disk, so a test sees what was committed and not
  // what the operation reported. A failed read marks the test as failed but lets it go on with an
  // empty list.
  std::vector<std::string> Tags(const std::string& id) {
    auto s = provider::InspectFile(Context::Background(),
                                   opts_.CatalogRoot + "/" + id + "/provider.json");
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    std::vector<std::string> tags;
    if (s.ok()) for (const auto& n : *s) tags.push_back(n.tag);
    return tags;
  }

  testutil::TempDir dir_;
  Options opts_;
  catalog::Converter saved_converter_;
};

// Gives the stable code of a service error and the full text of other errors, so an unexpected
// plain error shows up readably in a failed comparison.
std::string Code(const base::Error& e) {
  if (const service::Error* s = e.As<service::Error>()) return s->Code;
  return e.ToString();
}

TEST(SplitReferenceTest, Forms) {
  struct Case {
    std::string ref;
    bool ok;
    NodeReference want;
  } cases[] = {
      {"g/a", true, {"g", "a"}},
      {"g/a/b", true, {"g", "a/b"}},
      {"g//", true, {"g", "/"}},
      {"ga", false, {}},
      {"/a", false, {}},
      {"g/", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto r = splitReference(c.ref);
    ASSERT_EQ(r.ok(), c.ok) << c.ref;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.ref;
    else EXPECT_EQ(r.error().ToString(), "节点引用格式应为 <group-id>/<tag>");
  }
}

TEST_F(NodeOpsTest, AppendCreatesTheLocalGroupAndEditsByReference) {
  // The empty group name selects the local group, which does not exist yet, so this also covers
  // its creation.
  auto added = NodeAppend(Context::Background(), "", "a,b", false, opts_);
  ASSERT_TRUE(added.ok()) << added.error().ToString();
  EXPECT_EQ(added->group_id, "default");
  EXPECT_EQ(added->node_count, 2);
  EXPECT_TRUE(added->structure_changed);
  auto name = catalog::RuntimeTag(Context::Background(), opts_.CatalogRoot, "default");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "本地配置");

  // The group is found by its name too.
  auto imported = NodeImport(Context::Background(), "c", false, opts_);
  ASSERT_TRUE(imported.ok()) << imported.error().ToString();
  // The group is given by its display name, and the new tag holds a slash for the removal further
  // down. The nodes go from a, b, c to a, c and x/y.
  auto edited = NodeEdit(Context::Background(), "本地配置/b", "x/y", false, opts_);
  ASSERT_TRUE(edited.ok()) << edited.error().ToString();
  auto removed = NodeRemove(Context::Background(), "default/a", opts_);
  ASSERT_TRUE(removed.ok()) << removed.error().ToString();
  // Three nodes less a leaves two, which shows that the import and the edit both reached the same
  // group.
  EXPECT_EQ(removed->node_count, 2);
  EXPECT_EQ(Tags("default"), (std::vector<std::string>{"c", "x/y"}));
  // Cut at the first slash, this means group "default" and tag "x/y".
  auto by_slash = NodeRemove(Context::Background(), "default/x/y", opts_);
  ASSERT_TRUE(by_slash.ok()) << by_slash.error().ToString();
  EXPECT_EQ(Tags("default"), (std::vector<std::string>{"c"}));

  // The reference is well formed, so this error comes from looking up the group and not from
  // splitting.
  auto missing = NodeRemove(Context::Background(), "nogroup/a", opts_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(), "分组不存在: nogroup");
  // With no slash the reference fails before any lock is taken or group looked up.
  auto bad = NodeEdit(Context::Background(), "default", "q", false, opts_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "节点引用格式应为 <group-id>/<tag>");
}

TEST_F(NodeOpsTest, GuardRefusalCommitsNothing) {
  ASSERT_TRUE(NodeAppend(Context::Background(), "", "a,b", false, opts_).ok());
  // The rule names the node as the core sees it, the group's display name and the tag joined by a
  // slash. Removing a would leave the rule pointing at nothing.
  Config(R"({"route":{"rules":[{"outbound":"本地配置/a"}]}})");
  auto r = NodeRemove(Context::Background(), "default/a", opts_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "catalog.provider_in_use");
  EXPECT_EQ(Tags("default"), (std::vector<std::string>{"a", "b"}));
  // Removing the other node leaves the reference intact.
  EXPECT_TRUE(NodeRemove(Context::Background(), "default/b", opts_).ok());
  // A name clash stops the first node of a fresh group.
  Config(R"({"outbounds":[{"type":"direct","tag":"本地配置"}]})");
  // The new configuration has dropped the route rule, so a can go now. It is the last node, which
  // leaves the group empty for the next step.
  ASSERT_TRUE(NodeRemove(Context::Background(), "default/a", opts_).ok());
  // The first node would make the group appear in the core under its display name, which the
  // direct outbound already uses.
  auto clash = NodeAppend(Context::Background(), "default", "z", false, opts_);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(Code(clash.error()), "catalog.provider_conflict");
  EXPECT_TRUE(Tags("default").empty());
}

TEST_F(NodeOpsTest, RunningCoreReloadsOnlyOnStructureChange) {
  std::vector<std::string> reloads;
  // The hook reads this variable by reference, so assigning it later makes the same hook fail.
  base::Error reload_error;
  catalogChangeHooks().core_running = [](const Options&) { return true; };
  catalogChangeHooks().reload = [&](const Context&, const Options& locked, std::string_view id) {
    // The reload runs while the configuration files are still locked.
    EXPECT_EQ(locked.configEditors.size(), 3u);
    reloads.emplace_back(id);
    return reload_error;
  };
  struct Step {
    std::string name;
    std::function<base::Result<catalog::MutationResult>()> op;
    bool reloads;
  } steps[] = {
      {"first node", [&] { return NodeAppend(Context::Background(), "", "a", false, opts_); }, true},
      {"second node", [&] { return NodeAppend(Context::Background(), "", "b", false, opts_); }, false},
      {"edit", [&] { return NodeEdit(Context::Background(), "default/b", "c", false, opts_); }, false},
      {"remove one", [&] { return NodeRemove(Context::Background(), "default/a", opts_); }, false},
      {"remove last", [&] { return NodeRemove(Context::Background(), "default/c", opts_); }, true},
  };
  for (const Step& s : steps) {
    // Cleared for each step, so the count below belongs to that step alone.
    reloads.clear();
    auto r = s.op();
    ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().ToString();
    EXPECT_EQ(reloads.size(), s.reloads ? 1u : 0u) << s.name;
    if (s.reloads) EXPECT_EQ(reloads[0], "default");
  }

  // The loop left the group empty, so the next append is again a first node and does reach the
  // failing reload.
  reload_error = base::Error::New("core refused");
  auto failed = NodeAppend(Context::Background(), "", "a", false, opts_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Code(failed.error()), "node.runtime_sync_failed");
  // The hook's own message must survive inside the wrapped service error.
  EXPECT_NE(failed.error().ToString().find("core refused"), std::string::npos);

  // No core: nothing to reload, whatever the structure does.
  catalogChangeHooks().core_running = [](const Options&) { return false; };
  reloads.clear();
  ASSERT_TRUE(NodeAppend(Context::Background(), "", "q", false, opts_).ok());
  EXPECT_TRUE(reloads.empty());
}

TEST_F(NodeOpsTest, WaitsForTheLifecycleLockUntilItsContextEnds) {
  // Held by another thread: the holding thread itself never takes it again.
  auto held = std::async(std::launch::async, [&] {
                return lockLifecycle(Context::Background(), opts_.StateFile, false);
              }).get();
  ASSERT_TRUE(held.ok()) << held.error().ToString();
  // The lock stays held for the whole attempt, so only this 200 ms limit can end the wait.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto r = NodeAppend(ctx, "", "a", false, opts_);
  cancel();
  ASSERT_FALSE(r.ok());
  // Shows that the append waited and did not give up at once. The bound is below 200 ms to leave
  // room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // The locks come before the creation of the local group, so a timed-out append leaves no
  // provider file.
  EXPECT_FALSE(std::filesystem::exists(opts_.CatalogRoot + "/default/provider.json"));
  (*held)->release();
  // Once free, the held editor locks of a failed attempt are gone too.
  EXPECT_TRUE(NodeAppend(Context::Background(), "", "a", false, opts_).ok());
}

TEST_F(NodeOpsTest, LockCatalogChangeSkipsHeldFilesAndRecoveryFailureFreesAll) {
  auto first = lockCatalogChange(Context::Background(), opts_);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  // One entry is expected for each of the three configuration files.
  EXPECT_EQ(first->opts.configEditors.size(), 3u);
  // Released before the next attempt, which would otherwise have to wait for the same lifecycle
  // lock.
  first->release();

  // This fails at the point where the lifecycle lock is held and the editor locks are not yet
  // taken, so the partial release is what gets tested.
  catalogChangeHooks().recover = [](const Context&, const Options&) {
    return base::Error::New("journal unreadable");
  };
  auto failed = lockCatalogChange(Context::Background(), opts_);
  ASSERT_FALSE(failed.ok());
  // The hook's error comes back unwrapped.
  EXPECT_EQ(failed.error().ToString(), "journal unreadable");
  // Nothing stays held: a single try gets the lifecycle lock at once.
  auto again = lockLifecycle(Context::Background(), opts_.StateFile, false);
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace module
