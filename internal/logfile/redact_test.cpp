#include "internal/logfile/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/logfile/logfile.h"

namespace logfile {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
  std::vector<std::string> secrets;  // must not survive
};

// Each case is checked as given, for idempotence, and for leftover secrets.
void CheckCases(const std::vector<Case>& cases, std::string (*redact)(std::string_view)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = redact(c.in);
    EXPECT_EQ(c.want, once);
    EXPECT_EQ(once, redact(once)) << "redacting twice changed the text";
    for (const std::string& s : c.secrets) {
      EXPECT_EQ(std::string::npos, once.find(s)) << "secret left: " << s;
    }
  }
}

TEST(RedactTextTest, JSONDocuments) {
  CheckCases(
      {
          {"sensitive member whatever its value",
           R"({"name":"alice","Password":123,"UUID":{"a":1},"proxy-apps":["com.x"],"Short_Id":null})",
           "{\n  \"Password\": \"***\",\n  \"Short_Id\": \"***\",\n  \"UUID\": \"***\",\n"
           "  \"name\": \"alice\",\n  \"proxy-apps\": \"***\"\n}\n",
           {"123", "com.x"}},
          {"tls key hidden, top-level key kept",
           R"({"tls":{"key":"K1","server":"s","client-key-path":"/k"},"key":"K2"})",
           "{\n  \"key\": \"K2\",\n  \"tls\": {\n    \"client-key-path\": \"***\",\n"
           "    \"key\": \"***\",\n    \"server\": \"s\"\n  }\n}\n",
           {"K1", "/k"}},
          {"arrays pass their parent on",
           R"([{"ech":[{"key":"E"}]}])",
           "[\n  {\n    \"ech\": [\n      {\n        \"key\": \"***\"\n      }\n    ]\n  }\n]\n",
           {"\"E\""}},
          {"wifi lists",
           R"({"wifi":{"blacklist":["home"],"whitelist":["office"],"enabled":true}})",
           "{\n  \"wifi\": {\n    \"blacklist\": \"***\",\n    \"enabled\": true,\n"
           "    \"whitelist\": \"***\"\n  }\n}\n",
           {"home", "office"}},
          {"custom headers object",
           R"({"Custom-Headers":{"X-Token":"abc"}})",
           "{\n  \"Custom-Headers\": \"***\"\n}\n",
           {"abc"}},
          {"look-alike letters in names",
           "{\"AUTHOR\xC4\xB0ZATION\":\"a1\",\"tls\":{\"\xE2\x84\xAA"
           "ey\":\"k1\"}}",
           "{\n  \"AUTHOR\xC4\xB0ZATION\": \"***\",\n  \"tls\": {\n    \"\xE2\x84\xAA"
           "ey\": \"***\"\n  }\n}\n",
           {"a1", "k1"}},
          {"numbers as double precision",
           R"({"a":1.50,"b":1e3,"c":-0.0})",
           "{\n  \"a\": 1.5,\n  \"b\": 1000,\n  \"c\": -0\n}\n",
           {}},
          {"strings go through the text rules",
           R"({"note":"https://h/sub","pem":"-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----"})",
           "{\n  \"note\": \"[订阅链接已隐藏]\",\n  \"pem\": \"[私钥已隐藏]\"\n}\n",
           {"AAA", "https://h"}},
          {"duplicate names are not JSON here",
           R"({"a":1,"a":2,"password":"p1"})",
           R"({"a":1,"a":2,"password":"***"})",
           {"p1"}},
          {"scalar stays text", R"("token=abc")", R"("token=***")", {"abc"}},
      },
      RedactText);
}

TEST(RedactTextTest, PlainText) {
  CheckCases(
      {
          {"subscription URL with user and token",
           "fetch https://user:pw@example.com/sub?token=abc failed",
           "fetch [订阅链接已隐藏] failed",
           {"user", "pw", "abc", "example.com"}},
          {"node link ends at full-width comma",
           "import vless://0b6e@host:443?security=tls#n，done",
           "import [节点链接已隐藏]，done",
           {"0b6e", "host"}},
          {"links end at brackets, quotes and controls",
           "<ss://a>\"trojan://b\"'hy2://c'\x01tuic://d\x02",
           "<[节点链接已隐藏]>\"[节点链接已隐藏]\"'[节点链接已隐藏]'\x01[节点链接已隐藏]\x02",
           {"a>", "//b", "//c", "//d"}},
          {"upper-case schemes",
           "HTTPS://X/Y and VMESS://Z",
           "[订阅链接已隐藏] and [节点链接已隐藏]",
           {"X/Y", "//Z"}},
          {"no word boundary before http means a node link",
           "xhttp://h",
           "[节点链接已隐藏]",
           {"//h"}},
          {"authorization header",
           "Authorization: Bearer abc.def, Proxy-Authorization:basic Zm9v；next",
           "Authorization: Bearer ***, Proxy-Authorization:basic ***；next",
           {"abc.def", "Zm9v"}},
          {"query parameters without a scheme",
           "path?token=t1&x=1&KEY=k1&uuid=u1 tail",
           // The secret-looking key rule then takes the rest of the query.
           "path?token=*** tail",
           {"t1", "k1", "u1"}},
          {"secret-looking keys",
           "password=hunter2; \"uuid\": \"1234-5\", pre_shared_key:psk1 private-key = pk1 "
           "X-HWID: hw1} auth_str='as1'",
           "password=***; \"uuid\": \"***\", pre_shared_key:*** private-key = *** "
           "X-HWID: ***} auth_str='***'",
           {"hunter2", "1234-5", "psk1", "pk1", "hw1", "as1"}},
          {"full-width terminators",
           "token=abc，next secret=s2。end psk=p3；x",
           "token=***，next secret=***。end psk=***；x",
           {"abc", "s2", "p3"}},
          {"a certificate is not a key",
           "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----",
           "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----",
           {}},
          {"whole private key block",
           "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nb",
           "a\n[私钥已隐藏]\nb",
           {"MIIB"}},
          {"two blocks and lower case",
           "-----begin ec private key-----x1-----end ec private key----- m "
           "-----BEGIN OPENSSH PRIVATE KEY-----x2-----END OPENSSH PRIVATE KEY-----",
           "[私钥已隐藏] m [私钥已隐藏]",
           {"x1", "x2"}},
          {"block without its beginning",
           "QUJD\n-----END PRIVATE KEY-----\ntail",
           "[私钥已隐藏]\ntail",
           {"QUJD"}},
          {"block without its end",
           "key: -----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIE\nmore",
           "key: [私钥已隐藏]",
           {"MIIE", "more"}},
          {"stray end after a whole block",
           "-----BEGIN PRIVATE KEY-----\nk1\n-----END PRIVATE KEY-----\nk2\n-----END PRIVATE "
           "KEY-----\nafter",
           "[私钥已隐藏]\nafter",
           {"k1", "k2"}},
          {"key block with a byte that is not UTF-8",
           "a\n-----BEGIN PRIVATE KEY-----\nMI\xff"
           "IB\n-----END PRIVATE KEY-----\nb\xfe",
           "a\n[私钥已隐藏]\nb\xfe",
           {"MI", "IB"}},
          {"secrets and links with a byte that is not UTF-8",
           "\x80 password=hun\xc0ter2 https://h/s\xff"
           "ub?x vless://n\xed\xa0\x80ode \xe4\xb8",
           "\x80 password=*** [订阅链接已隐藏] [节点链接已隐藏] \xe4\xb8",
           {"ter2", "ub?x", "ode"}},
          {"quoted value with spaces",
           R"(bad config {"password":"my pass phrase","user":"u"} used)",
           R"(bad config {"password":"***","user":"u"} used)",
           {"my", "pass phrase"}},
          {"quoted value with escaped quotes and backslashes",
           R"(x "Token" : "a\" b\\" "psk"="d\\" y)",
           R"(x "Token" : "***" "psk"="***" y)",
           {R"(a\" b)", R"(d\\)"}},
          {"escaped JSON in an error text",
           R"(error: "{\"password\":\"S3CR3T pw\",\"uuid\":\"u\\\" 1\"}")",
           R"(error: "{\"password\":\"***\",\"uuid\":\"***\"}")",
           {"S3CR3T", "pw", "u\\"}},
          {"JSON escaped twice",
           R"(log {\\\"secret\\\":\\\"s 1\\\"} end)",
           R"(log {\\\"secret\\\":\\\"***\\\"} end)",
           {"s 1"}},
          {"quoted value cut off by the line end",
           "\"hwid\": \"h w\nnext \"x\"",
           "\"hwid\": \"***\nnext \"x\"",
           {"h w"}},
          {"empty quoted value", R"("password":"" x)", R"("password":"" x)", {}},
          {"already redacted",
           "get [订阅链接已隐藏] password=*** [私钥已隐藏]",
           "get [订阅链接已隐藏] password=*** [私钥已隐藏]",
           {}},
      },
      RedactText);
}

// The rewritten JSON never passes the tail read's budget: a document whose
// re-indented form would stays as it is, and the line rules still run on it.
TEST(RedactTextTest, RewrittenJSONStaysWithinTheTailBudget) {
  const size_t budget = static_cast<size_t>(kTailBudgetBytes);
  // {"uuid":1,"a":"<n x>"} rewritten is "{\n  \"a\": \"", the x's,
  // "\",\n  \"uuid\": \"***\"\n}\n": n + 31 bytes.
  const std::string xs(budget - 31, 'x');
  std::string out = RedactText(R"({"uuid":1,"a":")" + xs + R"("})");
  EXPECT_EQ(budget, out.size());
  EXPECT_TRUE(out == "{\n  \"a\": \"" + xs + "\",\n  \"uuid\": \"***\"\n}\n");

  // One byte more: the text stays, and the line rules hide what they find.
  out = RedactText(R"({"uuid":1,"a":"x)" + xs + R"("})");
  EXPECT_TRUE(out == R"({"uuid":***,"a":"x)" + xs + R"("})");

  // Nesting: 20,000 bytes whose rewrite would take about 200 MB.
  const std::string nested = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(nested, RedactText(nested));
  const std::string deep_secret =
      std::string(3000, '[') + R"({"password":"p w"})" + std::string(3000, ']');
  EXPECT_EQ(std::string(3000, '[') + R"({"password":"***"})" + std::string(3000, ']'),
            RedactText(deep_secret));
}

TEST(RedactMessageTest, OneLineAndCut) {
  std::string cjk_1025;
  for (int i = 0; i < 1025; i++) cjk_1025 += "中";
  std::string cjk_1024 = cjk_1025.substr(0, cjk_1025.size() - 3);
  CheckCases(
      {
          {"JSON on one line",
           R"({"name":"alice","Password":123})",
           R"({ "Password": "***", "name": "alice" })",
           {"123"}},
          {"white space collapsed",
           "  a \n\t b\xE3\x80\x80"
           "c\r\n  ",
           "a b c",
           {}},
          {"1024 characters kept", std::string(1024, 'a'), std::string(1024, 'a'), {}},
          {"1025 characters cut", std::string(1025, 'a'), std::string(1024, 'a') + "…", {}},
          {"cut counts code points", cjk_1025, cjk_1024 + "…", {}},
          {"cut after redaction", "token=" + std::string(2000, 's'), "token=***", {"ss"}},
          {"multi-line text with a key",
           "first\n-----BEGIN PRIVATE KEY-----\nAB\nCD\n",
           "first [私钥已隐藏]",
           {"AB", "CD"}},
      },
      RedactMessage);
}

TEST(RedactMessageTest, CutNeverSplitsACharacter) {
  std::string in = std::string(1023, 'a') + "中文";
  std::string out = RedactMessage(in);
  EXPECT_TRUE(base::utf8::Valid(out));
  EXPECT_EQ(std::string(1023, 'a') + "中…", out);
  EXPECT_EQ(1025u, base::utf8::RuneCount(out));
}

}  // namespace
}  // namespace logfile
