// Node changes as a user makes them: the static release program adds,
// imports, edits and removes nodes of the local group, and the consistency
// checks refuse a change that the user's core configuration still needs.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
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
       R"(no nodes found: outbounds[0] \"t\": unknown field \"tls.pinned\")"},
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

// The lines of standard error that tell a finding.
std::vector<std::string> Warnings(const std::string& err) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(err, '\n')) {
    if (line.starts_with("警告: ")) out.emplace_back(line);
  }
  return out;
}

// "code node path" of every finding in a result's data.
std::vector<std::string> Findings(const Value& data) {
  return FindingLines(data.Find("diagnostics"));
}

// A document whose other nodes are stored is answered with a success that
// tells each node left out: its code, its record's place in the document as
// written (the core's own kinds and the records refused before it counted)
// and the member, in the data and as one line of standard error each, for
// an add, an import and an edit alike.
TEST_F(NodeChangeTest, NodesLeftOutAreToldBesideTheSuccess) {
  WriteModuleFile("config/singbox/config.json", "{}");
  const std::string document =
      R"({"outbounds":[{"type":"direct","tag":"direct"},)"
      R"({"type":"socks","tag":"x","server":"192.0.2.31","server_port":"1080"},)"
      R"({"type":"socks","tag":"x","server":"192.0.2.32","server_port":1080,"bogus":1},)"
      R"({"type":"socks","tag":"x","server":"192.0.2.33","server_port":1080}]})";
  WriteModuleFile("nodes.json", document);
  const std::vector<std::string> findings = {"json.invalid outbounds[1] server_port",
                                             "provider.invalid outbounds[2] bogus"};
  struct Case {
    std::vector<std::string> args;
    std::string code;
    int64_t count;
  };
  const Case cases[] = {
      {{"node", "add", document}, "node.added", 1},
      {{"node", "import", ModulePath("nodes.json")}, "node.imported", 2},
      {{"node", "edit", "default/x", document}, "node.edited", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = Run(c.args);
    Value data = Data(r, c.code);
    EXPECT_EQ(c.count, Count(data));
    EXPECT_EQ(findings, Findings(data)) << r.out;
    const std::vector<std::string> warned = Warnings(r.err);
    ASSERT_EQ(2u, warned.size()) << r.err;
    EXPECT_TRUE(warned[0].starts_with("警告: json.invalid: 第 1 行第 ")) << warned[0];
    EXPECT_TRUE(warned[0].ends_with(": outbounds[1].server_port: 应为整数，实际为字符串"))
        << warned[0];
    EXPECT_EQ(R"(警告: provider.invalid: outbounds[2] "x": unknown field "bogus")", warned[1]);
  }

  // A plain link says nothing more.
  auto plain = Run({"node", "add", kLinkA});
  EXPECT_EQ(std::vector<std::string>{}, Findings(Data(plain, "node.added")));
  EXPECT_EQ(std::vector<std::string>{}, Warnings(plain.err)) << plain.err;
}

// However many nodes a document leaves out, the answer names the first
// hundred and counts the rest in one more finding.
TEST_F(NodeChangeTest, FindingsOfALargeDocumentAreBounded) {
  WriteModuleFile("config/singbox/config.json", "{}");
  std::string document = R"({"outbounds":[)";
  for (int i = 0; i < 130; ++i) {
    document += R"({"type":"socks","tag":"r)" + std::to_string(i) +
                R"(","server":"192.0.2.34","server_port":1080,"bogus":1},)";
  }
  document += R"({"type":"socks","tag":"kept","server":"192.0.2.35","server_port":1080}]})";
  WriteModuleFile("many.json", document);
  auto r = Run({"node", "import", ModulePath("many.json")});
  Value data = Data(r, "node.imported");
  EXPECT_EQ(1, Count(data));
  const std::vector<std::string> found = Findings(data);
  ASSERT_EQ(101u, found.size()) << r.out;
  EXPECT_EQ("provider.invalid outbounds[0] bogus", found[0]);
  EXPECT_EQ("provider.invalid outbounds[99] bogus", found[99]);
  EXPECT_EQ("diagnostics.more - -", found[100]);
  const std::vector<std::string> warned = Warnings(r.err);
  ASSERT_EQ(101u, warned.size()) << r.err;
  EXPECT_EQ("警告: diagnostics.more: 另有 30 条诊断未列出", warned[100]);
}

// One line of the core's JSON is a document, not a share link, also when a
// value in it holds "://"; a document of the core's own kinds only says that
// it holds no proxy node instead of failing as a link list.
TEST_F(NodeChangeTest, OneLineDocumentsAreReadAsDocuments) {
  WriteModuleFile("config/singbox/config.json", "{}");
  auto added = Run({"node", "add",
                    R"({"outbounds":[{"type":"socks","tag":"via https://example.org/",)"
                    R"("server":"192.0.2.36","server_port":1080}]})"});
  EXPECT_EQ(1, Count(Data(added, "node.added")));

  auto routing =
      Run({"node", "add",
           R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},)"
           R"({"type":"selector","tag":"proxy","outbounds":["direct"]},)"
           R"({"type":"urltest","tag":"auto","outbounds":["direct"]}]})"});
  EXPECT_EQ(1, routing.status) << routing.out;
  EXPECT_EQ(Failed("no nodes found: document holds no proxy node, only outbounds of the core's "
                   "own kinds: direct, block, selector, urltest"),
            routing.out);
}

}  // namespace
}  // namespace blackbox
