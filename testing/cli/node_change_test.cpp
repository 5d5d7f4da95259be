// Node changes as a user makes them: the static release program adds,
// imports, edits and removes nodes of the local group, and the consistency
// checks refuse a change that the user's core configuration still needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/fetch/testpki.h"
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

// A mistyped path or a directory is reported as such, not as content that
// holds no link; the local group stays as it was.
TEST_F(NodeChangeTest, AFileThatIsNotThereIsNamed) {
  WriteModuleFile("config/singbox/config.json", "{}");
  WriteModuleFile("links.txt", std::string(kLinkA) + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string missing = dir_.Join("nope.txt");
  const Case cases[] = {
      {{"node", "import", missing}, "节点文件不存在: " + missing},
      {{"node", "import", "./nope.txt"}, "节点文件不存在: ./nope.txt"},
      {{"node", "import", "~/nodes.txt"},
       "节点文件不存在: ~/nodes.txt（~ 不会被展开，请写出完整路径）"},
      {{"node", "import", module_}, "节点文件是目录: " + module_},
      {{"node", "add", "../travolen-no-such-links.txt"},
       "节点文件不存在: ../travolen-no-such-links.txt"},
      {{"node", "edit", "default/a", missing}, "节点文件不存在: " + missing},
  };
  EXPECT_EQ(Count(Data(Run({"node", "add", kLinkA}), "node.added")), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(Failed(c.message), r.out);
  }
  EXPECT_EQ(Count(Data(Run({"node", "import", ModulePath("links.txt")}), "node.imported")), 2);
}

// The core's JSON that its reader refuses is told back by the place in the
// text, the member and what is wrong there, whether pasted or in a file; it
// is not taken for a link list.
TEST_F(NodeChangeTest, ADocumentTheReaderRefusesIsToldWhereItIsWrong) {
  WriteModuleFile("config/singbox/config.json", "{}");
  const std::string document =
      "{\"outbounds\": [\n  {\"type\": \"socks\", \"tag\": \"a\", \"server\": \"192.0.2.1\",\n"
      "   \"server_port\": \"1080\"}]}";
  WriteModuleFile("nodes.json", document);
  const std::string message =
      "no nodes found: 第 3 行第 4 列: outbounds[0].server_port: 应为整数，实际为字符串";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"node", "add", document},
        std::vector<std::string>{"node", "import", ModulePath("nodes.json")}}) {
    SCOPED_TRACE(args[1]);
    auto r = Run(args);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(Failed(message), r.out);
  }
}

// A Clash proxy's certificate authority file is read only when the user
// names the Clash file itself, a relative path beside that file (not in the
// working directory), and only its certificate reaches the node, never the
// key beside it. Pasted, the same text names a file that its writer chose:
// the proxy is refused and the user pointed to "ca-str".
TEST_F(NodeChangeTest, ClashCertificateFilesAreReadOnlyBesideANamedFile) {
  WriteModuleFile("config/singbox/config.json", "{}");
  const fetch::testing::TestPKI pki = fetch::testing::MakeTestPKI({"DNS:t.example"});
  WriteModuleFile("import/ca.pem", pki.key_pem + pki.ca_pem);
  // What the working directory holds under the same name is not read.
  testutil::WriteFile(dir_.Join("ca.pem"), pki.key_pem + pki.cert_pem);
  const std::string clash =
      "proxies:\n  - {name: T, type: trojan, server: 192.0.2.40, port: 443, password: p, "
      "ca: ca.pem}\n";
  WriteModuleFile("import/clash.yaml", clash);

  EXPECT_EQ(Count(Data(Run({"node", "import", ModulePath("import/clash.yaml")}), "node.imported")),
            1);
  auto got = Run({"node", "get", "default/T"});
  Value node = Data(got, "node.loaded");
  const Value* outbounds = node.Find("outbounds");
  ASSERT_TRUE(outbounds != nullptr && outbounds->is_array() && outbounds->array().size() == 1)
      << got.out;
  const Value* tls = outbounds->array()[0].Find("tls");
  ASSERT_NE(nullptr, tls) << got.out;
  const Value* certificate = tls->Find("certificate");
  ASSERT_TRUE(certificate != nullptr && certificate->is_string()) << got.out;
  EXPECT_EQ(pki.ca_pem, certificate->as_string());
  EXPECT_EQ(std::string::npos, got.out.find("PRIVATE KEY")) << got.out;

  auto pasted = Run({"node", "add", clash});
  EXPECT_EQ(1, pasted.status) << pasted.out << pasted.err;
  EXPECT_EQ(Failed(R"(no nodes found: unsupported Clash protocol \"trojan\": certificate authority)"
                   R"( \"ca\" names a file, which is read only from a local file given to node add)"
                   R"( or import; give the certificate in \"ca-str\")"),
            pasted.out);
}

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

// Links and Clash proxies that would be read into a node checking no
// certificate, or into one that stops the core, are refused with a message
// that says why, and nothing is added.
TEST_F(NodeChangeTest, WeakenedOrBrokenNodesAreRefused) {
  WriteModuleFile("config/singbox/config.json", "{}");
  struct Case {
    std::string name;
    std::vector<std::string> args;  // a file argument names `clash` below
    std::string clash;              // the Clash document that "import" reads
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Hysteria2 pin beside insecure",
       {"node", "add", "hysteria2://pw@192.0.2.20:443?insecure=1&pinSHA256=AB%3ACD#hy"},
       "",
       R"(no nodes found: invalid Hysteria2 link: certificate pin \"pinSHA256\" cannot be kept with insecure set)"},
      {"AnyTLS pin beside insecure",
       {"node", "add", "anytls://pw@192.0.2.21:443?insecure=1&hpkp=AB#any"},
       "",
       R"(no nodes found: invalid AnyTLS link: certificate pin \"hpkp\" cannot be kept with insecure set)"},
      {"Hysteria2 salamander without its password",
       {"node", "add", "hy2://pw@192.0.2.22:443?obfs=salamander#obfs"},
       "",
       R"(no nodes found: invalid Hysteria2 link: obfs \"salamander\" requires obfs-password)"},
      {"Hysteria2 obfuscation of another letter case without its password",
       {"node", "add", "hy2://pw@192.0.2.26:443?obfs=Salamander#obfs"},
       "",
       R"(no nodes found: invalid Hysteria2 link: obfs \"Salamander\" requires obfs-password)"},
      {"Hysteria2 obfuscation password without a type",
       {"node", "add", "hy2://pw@192.0.2.27:443?obfs-password=ob#obfs"},
       "",
       R"(no nodes found: invalid Hysteria2 link: obfs-password without obfs)"},
      {"Clash Hysteria2 obfuscation of an unknown type",
       {"node", "import", "clash.yaml"},
       "proxies:\n  - {name: O, type: hysteria2, server: 192.0.2.28, port: 443, password: p, obfs: "
       "xplus, obfs-password: ob}\n",
       R"(no nodes found: proxy 1 \"O\": \"obfs\" names an unsupported type \"xplus\")"},
      {"The core's JSON with a certificate pin the core does not know",
       {"node", "add",
        R"({"outbounds":[{"type":"trojan","tag":"t","server":"192.0.2.29","server_port":443,)"
        R"("password":"p","tls":{"enabled":true,"pinned":"AB"}}]})"},
       "",
       R"(no nodes found: outbound[0] \"t\": unknown field \"tls.pinned\")"},
      {"Clash pin beside skip-cert-verify",
       {"node", "import", "clash.yaml"},
       "proxies:\n  - {name: P, type: trojan, server: 192.0.2.23, port: 443, password: p, "
       "fingerprint: AB,"
       " skip-cert-verify: true}\n",
       R"(no nodes found: unsupported Clash protocol \"trojan\": certificate pin \"fingerprint\" cannot be kept)"
       R"( with skip-cert-verify set)"},
      {"Clash certificate authority file that cannot be read",
       {"node", "import", "clash.yaml"},
       "proxies:\n  - {name: C, type: trojan, server: 192.0.2.30, port: 443, password: p, "
       "ca: /nonexistent/ca.pem}\n",
       R"(no nodes found: unsupported Clash protocol \"trojan\": certificate authority \"ca\")"
       R"( cannot be read: open /nonexistent/ca.pem: no such file or directory)"},
      {"Clash salamander without its password",
       {"node", "import", "clash.yaml"},
       "proxies:\n  - {name: O, type: hysteria2, server: 192.0.2.24, port: 443, password: p, obfs: "
       "salamander}\n",
       R"(no nodes found: proxy 1 \"O\": \"obfs-password\" is missing for obfs \"salamander\")"},
      {"Clash Snell without a version",
       {"node", "import", "clash.yaml"},
       "proxies:\n  - {name: S, type: snell, server: 192.0.2.25, port: 1, psk: k}\n",
       R"(no nodes found: unsupported Clash protocol \"snell\": no version)"},
      {"Clash Snell 4 disguised as TLS",
       {"node", "import", "clash.yaml"},
       "proxies:\n  - {name: S, type: snell, server: 192.0.2.25, port: 1, psk: k, version: 4,"
       " obfs-opts: {mode: tls}}\n",
       R"(no nodes found: unsupported Clash protocol \"snell\": obfs mode \"tls\" in version 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (!c.clash.empty()) {
      WriteModuleFile("clash.yaml", c.clash);
      args.back() = ModulePath("clash.yaml");
    }
    auto r = Run(args);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(r.out.find(R"("message":")" + c.message + "\""), std::string::npos) << r.out;
  }
  // No refused source left a node behind.
  Value listed = Data(Run({"node", "list", "default"}), "node.list");
  ASSERT_TRUE(listed.is_array() && listed.array().size() == 1) << base::json::Write(listed);
  const Value* group = listed.array()[0].Find("group");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(Count(*group), 0);
}

}  // namespace
}  // namespace blackbox
