// Node changes as a user makes them: the static release program adds,
// imports, edits and removes nodes of the local group, and the consistency
// checks refuse a change that the user's core configuration still needs.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"
#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

using base::json::Value;

constexpr char kLinkA[] = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#a";
constexpr char kLinkB[] = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.13:8388#b";

class NodeChangeTest : public CliTest {
 protected:
  Value Data(const testutil::RunResult& r, const std::string& code) {
    EXPECT_EQ(0, r.status) << r.out << r.err;
    auto v = base::json::Parse(r.out);
    if (!v.ok()) {
      ADD_FAILURE() << r.out;
      return Value();
    }
    const Value* c = v->Find("code");
    EXPECT_TRUE(c != nullptr && c->is_string() && c->as_string() == code) << r.out;
    const Value* d = v->Find("data");
    return d == nullptr ? Value() : *d;
  }
  static int64_t Count(const Value& v) {
    const Value* n = v.Find("node_count");
    return n != nullptr && n->as_int64() ? *n->as_int64() : -1;
  }
};

TEST_F(NodeChangeTest, AddEditRemoveAndTheReferenceGuard) {
  WriteModuleFile("config/singbox/config.json", "{}");
  Value added = Data(Run({"node", "add", kLinkA}), "node.added");
  EXPECT_EQ(Count(added), 1);
  EXPECT_EQ(Count(Data(Run({"node", "add", kLinkB, "default"}), "node.added")), 2);

  WriteModuleFile("links.txt", std::string(kLinkA) + "\n");
  EXPECT_EQ(Count(Data(Run({"node", "import", ModulePath("links.txt")}), "node.imported")), 3);

  // A route rule that names node b blocks its removal, not a's.
  WriteModuleFile("config/singbox/config.json", R"({"route":{"final":"本地配置/b"}})");
  auto refused = Run({"node", "remove", "default/b"});
  EXPECT_NE(0, refused.status);
  EXPECT_NE(refused.out.find("catalog.provider_in_use"), std::string::npos) << refused.out;
  EXPECT_EQ(Count(Data(Run({"node", "remove", "default/a"}), "node.removed")), 2);

  // Replacing b by a node of another tag would break the route as well.
  auto renamed = Run({"node", "edit", "本地配置/b", kLinkA});
  EXPECT_NE(renamed.out.find("catalog.provider_in_use"), std::string::npos) << renamed.out;
  EXPECT_EQ(Count(Data(Run({"node", "edit", "本地配置/b", kLinkB}), "node.edited")), 2);

  Value listed = Data(Run({"node", "list", "default"}), "node.list");
  ASSERT_TRUE(listed.is_array()) << base::json::Write(listed);
  ASSERT_EQ(listed.array().size(), 1u);

  auto malformed = Run({"node", "remove", "default"});
  EXPECT_EQ(1, malformed.status) << malformed.out;
  EXPECT_NE(malformed.out.find("节点引用格式应为 <group-id>/<tag>"), std::string::npos)
      << malformed.out;
}

}  // namespace
}  // namespace blackbox
