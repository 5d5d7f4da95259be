#include "internal/module/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/module/diagnostics/archive_check_test.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using testing_archive::ExtractArchive;
using testing_archive::Gunzip;
using testing_archive::ListArchive;
using testing_archive::Listed;
using testing_archive::Names;

constexpr int64_t kMiB = 1 << 20;

// Secrets planted in the fixture; none may reach the archive.
const char* const kSecrets[] = {
    "hunter2-node-pass", "1b6c0d3e-4f5a-4b7c-8d9e-0f1a2b3c4d5e",
    "SUBTOKEN123",       "sub.example.com",
    "APISECRET77",       "MIIEvQIBADANBgkqhkiG9w0BAQEF",
    "com.secret.bank",   "wg-private-key-b64",
    "trojan-pass-42",
};

constexpr char kPEM[] =
    "-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEF\\n-----END PRIVATE KEY-----";

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A sparse file of `size` bytes: cheap to make, read as zeros.
void MakeSparse(const std::string& path, int64_t size) {
  testutil::WriteFile(path, "");
  ASSERT_EQ(0, ::truncate(path.c_str(), size));
}

struct Exported {
  base::Error err;
  std::string bytes;
  std::vector<size_t> writes;
};

// A scratch module directory laid out like an installed one.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_ = NewOptions(dir_.Join("module"));
    opts_.StateFile = dir_.Join("dev/service.json");
    opts_.Telemetry = nullptr;
  }

  std::string M(const std::string& rel) const { return dir_.Join("module/" + rel); }
  void Write(const std::string& rel, const std::string& data) const {
    testutil::WriteFile(M(rel), data);
  }

  void WriteRealModule() {
    Write("module.prop", "\xEF\xBB\xBFversion=1.2.0\nversionCode=120\nname=x\n");
    testutil::WriteFile(opts_.StateFile, R"({"state":"ready","pid":4242,"secret":"APISECRET77"})");
    Write("logs/service.log",
          "[2024-05-01 10:00:02] [ERROR] [subscription] [subscription.update] [failed] "
          "[fetch.http] download https://sub.example.com/api?token=SUBTOKEN123 failed\n");
    Write("logs/service.log.1",
          "[2024-05-01 09:00:00] [INFO] [catalog] [node.add] [success] "
          "[-] password=hunter2-node-pass\n");
    Write("logs/sing-box.log",
          "INFO outbound/vless[n1]: uuid=1b6c0d3e-4f5a-4b7c-8d9e-0f1a2b3c4d5e\n");
    Write("logs/sing-box.log.2",
          "old core line\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEF\n"
          "-----END PRIVATE KEY-----\n");
    Write(
        "config/module.json",
        R"({"auto_start":true,"subscriptions":[{"url":"https://sub.example.com/s?token=SUBTOKEN123"}]})");
    Write("config/inbound/inbound.json",
          R"({"backend":"tproxy","app_policy":{"proxy_apps":["com.secret.bank"]}})");
    // The core's configuration is a link to the file the user edits.
    Write("real/config.json",
          R"({"experimental":{"clash_api":{"secret":"APISECRET77"}},"outbounds":[)"
          R"({"type":"vless","tag":"n1","uuid":"1b6c0d3e-4f5a-4b7c-8d9e-0f1a2b3c4d5e"}]})");
    std::filesystem::create_directories(M("config/singbox"));
    std::filesystem::create_symlink(M("real/config.json"), M("config/singbox/config.json"));
    Write("config/singbox/rules/local/zeta.json", R"({"rules":[{"domain":["a.example"]}]})");
    Write("config/singbox/rules/local/alpha/inner.json", R"({"rules":[],"token":"SUBTOKEN123"})");
    remote_srs_ = RandomBytes(5000, 1);
    Write("config/singbox/rules/remote/geosite.srs", remote_srs_);
    // Downloaded and public: kept as it is, even when it does not parse.
    Write("config/singbox/rules/remote/broken.json", "{\"rules\": [");

    Write("data/catalog/local/meta.json", R"({"id":"local","name":"本地","type":"local"})");
    Write("data/catalog/local/provider.json",
          std::string(R"({"outbounds":[{"type":"trojan","tag":"t","password":"trojan-pass-42"},)") +
              R"({"type":"vless","tag":"v","uuid":"1b6c0d3e-4f5a-4b7c-8d9e-0f1a2b3c4d5e",)" +
              R"("tls":{"enabled":true,"key":")" + kPEM + R"("}}],)" +
              R"("endpoints":[{"type":"wireguard","private_key":"wg-private-key-b64"}]})");
    Write(
        "data/catalog/sub1/meta.json",
        R"({"id":"sub1","type":"subscription","url":"https://sub.example.com/s?token=SUBTOKEN123"})");
    Write("data/catalog/sub1/provider.json",
          R"({"outbounds":[{"type":"shadowsocks","tag":"s","password":"hunter2-node-pass"}]})");
    Write("data/catalog/sub1/history.jsonl",
          "{\"at\":\"2024-05-01T00:00:00Z\",\"url\":\"https://sub.example.com/"
          "s?token=SUBTOKEN123\"}\n"
          "{\"at\":\"2024-05-02T00:00:00Z\",\"ok\":true}\n");
    long_group_ = "g" + std::string(120, 'x');
    Write("data/catalog/" + long_group_ + "/provider.json", R"({"outbounds":[]})");
    // An update in progress and leftovers: never in the archive.
    Write("data/catalog/staging/sub1/provider.json", R"({"password":"hunter2-node-pass"})");
    Write("data/catalog/sub1/staging/provider.json", R"({"password":"hunter2-node-pass"})");
    std::filesystem::create_symlink(M("config/module.json"), M("data/catalog/link.json"));
    std::filesystem::create_directory_symlink(M("data/catalog/local"), M("data/catalog/linkdir"));
    // Opening a pipe for reading would block the export.
    ASSERT_EQ(0, ::mkfifo(M("data/catalog/local/pipe").c_str(), 0600));
  }

  Exported Export(const DiagnosticLimits& limits = {}) const {
    Exported x;
    x.err = ExportDiagnostics(
        ctx_,
        [&x](std::string_view d) {
          x.bytes.append(d);
          x.writes.push_back(d.size());
          return base::Error();
        },
        opts_, limits);
    return x;
  }

  // Writes the archive to a file, checks both layers were closed, and
  // extracts it; returns tar's listing.
  std::vector<Listed> Unpack(const std::string& bytes) const {
    testing_archive::ExpectClosedTar(Gunzip(bytes));
    testutil::WriteFile(out_.Join("a.tar.gz"), bytes);
    std::filesystem::create_directories(out_.Join("x"));
    ExtractArchive(out_.Join("a.tar.gz"), out_.Join("x"));
    return ListArchive(out_.Join("a.tar.gz"));
  }
  std::string Extracted(const std::string& name) const {
    return testutil::ReadFile(out_.Join("x/" + name));
  }
  std::vector<std::string> ReadmeLines() const {
    std::vector<std::string> lines;
    std::string text = Extracted("README.txt");
    EXPECT_EQ('\n', text.back());
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

  testutil::TempDir dir_;
  testutil::TempDir out_;
  Options opts_;
  std::string remote_srs_;
  std::string long_group_;
  base::Context ctx_ = base::Context::Background();  // what Export() runs under
};

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(DiagnosticsTest, FullArchiveOfARealModule) {
  WriteRealModule();
  opts_.ManagerVersion = " 3.1.0 ";
  opts_.ManagerVersionCode = "";
  const int64_t before = UnixNow();
  Exported x = Export();
  const int64_t after = UnixNow();
  ASSERT_TRUE(x.err.ok()) << x.err.ToString();
  auto listed = Unpack(x.bytes);

  const std::vector<std::string> want = {
      "state/service.json",
      "logs/service.log",
      "logs/sing-box.log",
      "logs/service.log.1",
      "logs/sing-box.log.2",
      "config/module.json",
      "config/inbound.json",
      "config/singbox/config.json",
      "config/singbox/rules/local/alpha/inner.json",
      "config/singbox/rules/local/zeta.json",
      "config/singbox/rules/remote/broken.json",
      "config/singbox/rules/remote/geosite.srs",
      "data/catalog/" + long_group_ + "/provider.json",
      "data/catalog/local/meta.json",
      "data/catalog/local/provider.json",
      "data/catalog/sub1/history.jsonl",
      "data/catalog/sub1/meta.json",
      "data/catalog/sub1/provider.json",
      "README.txt",
  };
  EXPECT_EQ(want, Names(listed));
  for (const Listed& l : listed) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ("-rw-------", l.mode);
    EXPECT_GE(l.mtime, before);
    EXPECT_LE(l.mtime, after + 1);
  }

  // Public downloads byte for byte, broken or not.
  EXPECT_EQ(remote_srs_, Extracted("config/singbox/rules/remote/geosite.srs"));
  EXPECT_EQ("{\"rules\": [", Extracted("config/singbox/rules/remote/broken.json"));
  // The linked core configuration was read through its link, redacted.
  auto core = base::json::Parse(Extracted("config/singbox/config.json"));
  ASSERT_TRUE(core.ok()) << Extracted("config/singbox/config.json");
  EXPECT_EQ("vless", core->Find("outbounds")->array()[0].Find("type")->as_string());
  // A ".jsonl" member is text: both lines are kept, the link hidden.
  std::string history = Extracted("data/catalog/sub1/history.jsonl");
  EXPECT_NE(std::string::npos, history.find("\"ok\":true")) << history;
  EXPECT_EQ(std::string::npos, history.find("diagnostic_error"));

  const std::vector<std::string> readme = ReadmeLines();
  ASSERT_EQ(7u, readme.size()) << Extracted("README.txt");
  EXPECT_EQ("Travolen 诊断包", readme[0]);
  EXPECT_EQ("管理器版本: 3.1.0", readme[1]);
  EXPECT_EQ("管理器版本号: unknown", readme[2]);
  EXPECT_EQ("模块版本: 1.2.0", readme[3]);
  EXPECT_EQ("模块版本号: 120", readme[4]);
  EXPECT_TRUE(std::regex_match(
      readme[5],
      std::regex("生成时间: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)")))
      << readme[5];
  EXPECT_EQ("敏感信息已脱敏。", readme[6]);

  for (const auto& entry : std::filesystem::recursive_directory_iterator(out_.Join("x"))) {
    if (!entry.is_regular_file()) continue;
    const std::string content = testutil::ReadFile(entry.path().string());
    for (const char* secret : kSecrets) {
      EXPECT_EQ(std::string::npos, content.find(secret)) << secret << " in " << entry.path();
    }
  }
}

TEST_F(DiagnosticsTest, BareModuleHasWhatExistsAndNoOmissionLine) {
  opts_.StateFile = "";
  Write("logs/sing-box.log", "core started\n");
  Write("config/module.json", R"({"auto_start":false})");
  Exported x = Export();
  ASSERT_TRUE(x.err.ok()) << x.err.ToString();
  auto listed = Unpack(x.bytes);
  EXPECT_EQ((std::vector<std::string>{"logs/sing-box.log", "config/module.json", "README.txt"}),
            Names(listed));
  EXPECT_EQ("core started\n", Extracted("logs/sing-box.log"));
  const std::vector<std::string> readme = ReadmeLines();
  ASSERT_EQ(7u, readme.size());
  EXPECT_EQ("管理器版本: unknown", readme[1]);
  EXPECT_EQ("模块版本: unknown", readme[3]);
  EXPECT_EQ("模块版本号: unknown", readme[4]);
}

TEST_F(DiagnosticsTest, BrokenJSONConfigurationsBecomeTheNotice) {
  EXPECT_EQ(80u, kBrokenJSONNotice.size());
  struct Case {
    const char* name;
    std::string content;
    bool broken;
  };
  const Case cases[] = {
      {"syntax", R"({"url":"https://sub.example.com/s?token=SUBTOKEN123",)", true},
      {"repeated member", R"({"a":{"password":"x","password":"trojan-pass-42"}})", true},
      {"empty", "", true},
      {"bad UTF-8 in a string", "{\"name\":\"\xff\",\"password\":\"trojan-pass-42\"}", true},
      {"valid", R"({"password":"trojan-pass-42","auto_start":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("config/module.json", c.content);
    Exported x = Export();
    ASSERT_TRUE(x.err.ok()) << x.err.ToString();
    Unpack(x.bytes);
    const std::string stored = Extracted("config/module.json");
    auto parsed = base::json::Parse(stored);
    ASSERT_TRUE(parsed.ok()) << stored;
    const base::json::Value* notice = parsed->Find("diagnostic_error");
    EXPECT_EQ(c.broken, notice != nullptr) << stored;
    if (c.broken) {
      EXPECT_EQ("JSON 配置损坏，已省略原文以保护敏感信息", notice->as_string());
      EXPECT_EQ(1u, parsed->object().size());
    } else {
      EXPECT_EQ("***", parsed->Find("password")->as_string());
    }
    EXPECT_EQ(std::string::npos, stored.find("trojan-pass-42"));
    EXPECT_EQ(std::string::npos, stored.find("SUBTOKEN123"));
  }
}

TEST_F(DiagnosticsTest, FileLimitAndLogTail) {
  opts_.StateFile = "";
  MakeSparse(M("config/singbox/rules/remote/a-exact.srs"), 16 * kMiB);
  MakeSparse(M("config/singbox/rules/remote/b-over.srs"), 16 * kMiB + 1);
  // Ten numbered MiB, so the tail shows where it starts.
  std::string log;
  for (int i = 0; i < 10; ++i) log += std::string(kMiB, static_cast<char>('0' + i));
  Write("logs/service.log", log);
  Exported x = Export();
  ASSERT_TRUE(x.err.ok()) << x.err.ToString();
  auto listed = Unpack(x.bytes);
  ASSERT_EQ((std::vector<std::string>{"logs/service.log", "config/singbox/rules/remote/a-exact.srs",
                                      "README.txt"}),
            Names(listed));
  EXPECT_EQ(4 * kMiB, listed[0].size);
  EXPECT_EQ(log.substr(6 * kMiB), Extracted("logs/service.log"));
  EXPECT_EQ(16 * kMiB, listed[1].size);
  const std::vector<std::string> readme = ReadmeLines();
  ASSERT_EQ(8u, readme.size());
  EXPECT_EQ("为限制诊断包大小，已省略 1 个条目。", readme[7]);
}

TEST_F(DiagnosticsTest, UsedUpBudgetOmitsTheRestAndREADMEStaysLast) {
  opts_.StateFile = "";
  // 17 + 7 * 16 MiB - 17 = 128 MiB read exactly; then nothing more fits.
  Write("config/module.json", R"({"a":123456789}  )");
  ASSERT_EQ(17u, testutil::ReadFile(M("config/module.json")).size());
  for (int i = 0; i < 7; ++i) {
    MakeSparse(M("config/singbox/rules/remote/r" + std::to_string(i)), 16 * kMiB);
  }
  MakeSparse(M("config/singbox/rules/remote/r7"), 16 * kMiB - 17);
  MakeSparse(M("config/singbox/rules/remote/r8"), 1);
  Write("data/catalog/local/meta.json", "{}");
  Write("data/catalog/local/provider.json", "{}");
  Exported x = Export();
  ASSERT_TRUE(x.err.ok()) << x.err.ToString();
  auto listed = Unpack(x.bytes);
  ASSERT_EQ(10u, listed.size());
  EXPECT_EQ("config/singbox/rules/remote/r7", listed[8].name);
  EXPECT_EQ("README.txt", listed[9].name);
  const std::vector<std::string> readme = ReadmeLines();
  ASSERT_EQ(8u, readme.size());
  EXPECT_EQ("为限制诊断包大小，已省略 3 个条目。", readme[7]);
}

TEST_F(DiagnosticsTest, OutputCapEndsTheArchive) {
  opts_.StateFile = "";
  Write("config/singbox/rules/remote/noise.srs", RandomBytes(200000, 2));
  Exported x = Export({.output_cap = 64 * 1024});
  EXPECT_EQ("诊断包超出大小限制", x.err.ToString());
  EXPECT_TRUE(x.err.Is(kCodeDiagnosticsTooLarge));
  EXPECT_LE(x.bytes.size(), 64u * 1024);
  ASSERT_FALSE(x.writes.empty());

  // The compressor's last output leaves only when it is closed; a cap just
  // below the whole archive is met there, and still reported.
  // README's time stamp follows the clock's second and member times the
  // nearest second, so both exports must fall in one of each for their sizes
  // to compare.
  auto seconds = [] {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return std::make_pair(ms / 1000, (ms + 500) / 1000);
  };
  Exported whole, closing;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto started = seconds();
    whole = Export();
    closing = Export({.output_cap = static_cast<int64_t>(whole.bytes.size()) - 100});
    if (seconds() == started) break;
  }
  ASSERT_TRUE(whole.err.ok());
  ASSERT_GT(whole.writes.back(), 200u);
  const int64_t before_last = static_cast<int64_t>(whole.bytes.size() - whole.writes.back());
  EXPECT_EQ("诊断包超出大小限制", closing.err.ToString());
  EXPECT_EQ(before_last, static_cast<int64_t>(closing.bytes.size()));
}

// A failing destination: its error alone, nothing written after it.
TEST_F(DiagnosticsTest, DestinationFailingPartWay) {
  opts_.StateFile = "";
  Write("config/singbox/rules/remote/noise.srs", RandomBytes(300000, 3));
  int calls = 0;
  const base::Error full = base::Error::New("write /sdcard/x: no space left on device");
  base::Error err = ExportDiagnostics(
      base::Context::Background(),
      [&](std::string_view) {
        ++calls;
        return calls >= 3 ? full : base::Error();
      },
      opts_);
  EXPECT_EQ(full.ToString(), err.ToString());
  EXPECT_TRUE(err.Is(full));
  EXPECT_EQ(3, calls);
}

// A read failure ends the archive, and what was written is still a closed
// stream: both layers ran their close after the failure.
TEST_F(DiagnosticsTest, ReadFailureEndsTheArchiveClosed) {
  Write("logs/service.log", "line\n");
  std::filesystem::create_directories(M("config/module.json"));
  Exported x = Export();
  EXPECT_EQ("read " + M("config/module.json") + ": is a directory", x.err.ToString());
  auto listed = Unpack(x.bytes);
  EXPECT_EQ(std::vector<std::string>{"logs/service.log"}, Names(listed));
}

// The caller's context ends the archive between members and between writes:
// what was written is still a closed stream, and the error is the context's.
TEST_F(DiagnosticsTest, EndedContextStopsTheArchive) {
  WriteRealModule();
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ctx_ = ended;
  Exported before = Export();
  EXPECT_EQ("context canceled", before.err.ToString());
  EXPECT_TRUE(before.err.Is(base::CanceledError()));
  EXPECT_TRUE(before.bytes.empty());

  // Ended part-way: once the first compressed bytes reached the destination.
  Write("config/singbox/rules/remote/noise.srs", RandomBytes(300000, 3));
  auto [live, stop] = base::WithCancel(base::Context::Background());
  int writes = 0;
  base::Error err = ExportDiagnostics(
      live,
      [&, stop = stop](std::string_view) {
        if (++writes == 1) stop();
        return base::Error();
      },
      opts_);
  EXPECT_EQ("context canceled", err.ToString());
  EXPECT_EQ(1, writes);
}

TEST(ModuleVersionTest, ReadsModuleProp) {
  struct Case {
    const char* name;
    std::optional<std::string> prop;
    ModuleVersion want;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, {"unknown", "unknown"}},
      {"byte-order mark", "\xEF\xBB\xBFversion=1.2.0\nversionCode=120\n", {"1.2.0", "120"}},
      {"carriage returns and spaces",
       "version= v2.0-beta \r\nversionCode=  7\r\n",
       {"v2.0-beta", "7"}},
      {"later line wins", "version=1\nversion=2\nversionCode=1\nversionCode=3", {"2", "3"}},
      {"empty value", "version=\nversionCode=   \n", {"unknown", "unknown"}},
      {"case and spacing count", "Version=9\nversion =9\nVERSIONCODE=9\n", {"unknown", "unknown"}},
      {"values taken as written", "version=1.0 (beta)\nversionCode=abc\n", {"1.0 (beta)", "abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    if (c.prop) testutil::WriteFile(dir.Join("module.prop"), *c.prop);
    EXPECT_EQ(c.want, ReadModuleVersion(dir.path()));
  }
}

}  // namespace
}  // namespace module
