#include "internal/catalog/metadata.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "internal/base/text.h"
#include "internal/catalog/layout.h"

namespace catalog {
namespace {

using base::json::Value;

// The whole file of a record that has only "id" x and "name" n.
constexpr const char* kMinimalFile = R"({
  "schema": 1,
  "id": "x",
  "name": "n",
  "type": "local",
  "url": "",
  "user_agent": "",
  "hwid": "",
  "custom_headers": {},
  "auto_update": false,
  "update_interval": 86400,
  "interval_source": "default",
  "update_via_proxy": "auto",
  "include": "",
  "exclude": "",
  "allow_insecure": false,
  "timeout": 60,
  "usage": null,
  "node_count": 0,
  "revision": 0,
  "etag": "",
  "last_modified": "",
  "profile_title": "",
  "profile_web_page_url": "",
  "content_disposition": "",
  "file_name": "",
  "last_status_code": 0,
  "last_diagnostics": [],
  "last_attempt_at": "",
  "last_success_at": "",
  "next_update_at": "",
  "next_update_epoch": 0,
  "last_error": "",
  "runtime_sync_pending": false,
  "runtime_sync_state": "not_running",
  "created_at": "",
  "updated_at": ""
}
)";

class CatalogMetadataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "meta-XXXXXX";
    root_ = mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Writes <root>/<dir>/meta.json and returns its path.
  std::string WriteMeta(const std::string& dir, const std::string& content) {
    std::filesystem::create_directories(root_ + "/" + dir);
    std::string p = root_ + "/" + dir + "/meta.json";
    std::ofstream(p, std::ios::trunc | std::ios::binary) << content;
    return p;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root_;
};

TEST_F(CatalogMetadataFileTest, MinimalFileLoadsWithDefaultsAndWritesEveryMember) {
  base::Result<Metadata> m = LoadMetadataLocked(WriteMeta("x", R"({"id":"x","name":"n"})"), "x");
  ASSERT_TRUE(m.ok()) << m.error().ToString();
  EXPECT_EQ(1, m->schema);
  EXPECT_EQ("local", m->type);
  EXPECT_EQ(86400, m->update_interval);
  EXPECT_EQ("default", m->interval_source);
  EXPECT_EQ("auto", m->update_via_proxy);
  EXPECT_EQ(60, m->timeout);
  EXPECT_TRUE(m->usage.is_null());
  EXPECT_EQ("not_running", m->runtime_sync_state);
  base::Result<std::string> bytes = MarshalMetadata(*m);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(kMinimalFile, *bytes);

  // An empty id takes the directory's name.
  base::Result<Metadata> unnamed =
      LoadMetadataLocked(WriteMeta("dir-1", R"({"name":"n"})"), "dir-1");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ("dir-1", unnamed->id);
}

TEST_F(CatalogMetadataFileTest, FullRecordIsWrittenByteForByteAndReadBack) {
  Metadata m = NewMetadata("0f8fad5b-d9cb-469f-a165-70867728950e", "HK <&>", "subscription",
                           "https://sub.example/a?x=1&y=2", Time(std::chrono::seconds(1700000000)));
  m.user_agent = "ua";
  m.hwid = "hw";
  m.custom_headers = {{"b", "2"}, {"A", "1"}};
  m.auto_update = true;
  m.interval_source = "profile";
  m.update_via_proxy = "never";
  m.include = "^HK";
  m.exclude = "test";
  m.allow_insecure = true;
  m.usage = *base::json::Parse(R"({"upload": 1, "total": 1.0e3, "expire": 12345678901234567890})");
  m.node_count = 3;
  m.revision = 9007199254740993;
  m.etag = "\"e\"";
  m.last_status_code = 200;
  m.last_diagnostics = {
      {.index = 2, .source = "vless://...", .code = "link.invalid", .message = "bad"},
      {.code = "input.no_nodes", .message = "no supported nodes found"}};
  m.runtime_sync_pending = true;
  m.runtime_sync_state = "applied";
  ScheduleAt(m, Time(std::chrono::seconds(1700000000)));

  const std::string want = R"({
  "schema": 1,
  "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "name": "HK <&>",
  "type": "subscription",
  "url": "https://sub.example/a?x=1&y=2",
  "user_agent": "ua",
  "hwid": "hw",
  "custom_headers": {
    "A": "1",
    "b": "2"
  },
  "auto_update": true,
  "update_interval": 86400,
  "interval_source": "profile",
  "update_via_proxy": "never",
  "include": "^HK",
  "exclude": "test",
  "allow_insecure": true,
  "timeout": 60,
  "usage": {
    "upload": 1,
    "total": 1.0e3,
    "expire": 12345678901234567890
  },
  "node_count": 3,
  "revision": 9007199254740993,
  "etag": "\"e\"",
  "last_modified": "",
  "profile_title": "",
  "profile_web_page_url": "",
  "content_disposition": "",
  "file_name": "",
  "last_status_code": 200,
  "last_diagnostics": [
    {
      "index": 2,
      "source": "vless://...",
      "code": "link.invalid",
      "message": "bad"
    },
    {
      "code": "input.no_nodes",
      "message": "no supported nodes found"
    }
  ],
  "last_attempt_at": "",
  "last_success_at": "",
  "next_update_at": "2023-11-15T22:13:20Z",
  "next_update_epoch": 1700086400,
  "last_error": "",
  "runtime_sync_pending": true,
  "runtime_sync_state": "applied",
  "created_at": "2023-11-14T22:13:20Z",
  "updated_at": "2023-11-14T22:13:20Z"
}
)";
  base::Result<std::string> bytes = MarshalMetadata(m);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(want, *bytes);

  const std::string path = root_ + "/g/meta.json";
  ASSERT_TRUE(SaveMetadataAtomicLocked(path, m).ok());
  EXPECT_EQ(want, ReadAll(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  base::Result<Metadata> back = LoadMetadataLocked(path, "g");
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(m, *back);
}

TEST_F(CatalogMetadataFileTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // empty: loads
    std::string want_name = "n";
  } cases[] = {
      {"unknown member ignored", R"({"name":"n","future":{"x":[1]}})", ""},
      {"repeated name refused", R"({"name":"n","name":"m"})", "第 1 行第 13 列: 字段 name 重复"},
      {"repeated header refused", R"({"name":"n","custom_headers":{"a":"1","a":"2"}})",
       "第 1 行第 39 列: 字段 custom_headers.a 重复"},
      {"names match exactly", R"({"name":"n","Name":"other"})", ""},
      {"null leaves the zero value",
       R"({"name":"n","type":null,"custom_headers":null,"usage":null})", ""},
      {"member of the wrong kind", R"({"name":"n","timeout":"60"})",
       "timeout: 应为整数，实际为字符串"},
      {"fraction for an integer", R"({"name":"n","revision":1.5})",
       "revision: 应为整数，实际为数字 1.5"},
      {"invalid UTF-8", std::string("{\"name\":\"n\xff\"}"),
       "第 1 行第 9 列: 字符串不是有效的 UTF-8 文本"},
      {"syntax", R"({"name":"n",})", "第 1 行第 13 列: 对象最后一个成员后多了逗号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Metadata> m = LoadMetadataLocked(WriteMeta("g", c.json), "g");
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(m.ok()) << m.error().ToString();
      EXPECT_EQ(c.want_name, m->name);
      EXPECT_EQ("local", m->type);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(c.error, m.error().ToString());
    }
  }
  base::Result<Metadata> missing = LoadMetadataLocked(root_ + "/none/meta.json", "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::kCodeNotFound));
  EXPECT_EQ("open " + root_ + "/none/meta.json: no such file or directory",
            missing.error().ToString());
}

TEST_F(CatalogMetadataFileTest, NormalisationLeavesSettingsThatAreInRange) {
  base::Result<Metadata> m = LoadMetadataLocked(
      WriteMeta(
          "g", R"({"runtime_sync_state":"pending","update_interval":300,"timeout":-1,"schema":2})"),
      "g");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ("not_running", m->runtime_sync_state);
  EXPECT_EQ(300, m->update_interval);
  EXPECT_EQ(60, m->timeout);
  EXPECT_EQ(2, m->schema);
  ScheduleAt(*m, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(900, m->update_interval);

  Metadata bad_usage;
  bad_usage.usage = Value::Raw("{");
  base::Result<std::string> refused = MarshalMetadata(bad_usage);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(0u, refused.error().ToString().rfind("订阅用量数据不是有效的 JSON: ", 0))
      << refused.error().ToString();
}

TEST(CatalogScheduleTest, SchedulesFromNowAndNeverWraps) {
  Metadata m;
  m.update_interval = 600;
  ScheduleAt(m, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(900, m.update_interval);
  EXPECT_EQ(1700000900, m.next_update_epoch);
  EXPECT_EQ("2023-11-14T22:28:20Z", m.next_update_at);

  m.update_interval = std::numeric_limits<int64_t>::max() - 10;
  ScheduleAt(m, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), m.next_update_epoch);
  EXPECT_EQ("292277026596-12-04T15:30:07Z", m.next_update_at);

  // The zero time means now.
  Metadata now;
  now.update_interval = 3600;
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  ScheduleAt(now);
  EXPECT_GE(now.next_update_epoch, before + 3600);
  EXPECT_LE(now.next_update_epoch, before + 3600 + 5);
  EXPECT_EQ(FormatEpochUTC(now.next_update_epoch), now.next_update_at);
}

TEST(CatalogScheduleTest, FormatEpochUTC) {
  struct Case {
    int64_t seconds;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000900, "2023-11-14T22:28:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::max(), "292277026596-12-04T15:30:07Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(c.want, FormatEpochUTC(c.seconds));
  }
}

TEST(CatalogDurationToSecondsTest, ParsesUpdatePeriods) {
  struct Case {
    const char* in;
    int64_t want;
    const char* error;
  } cases[] = {
      {"15m", 900, ""},
      {"  2h \n", 7200, ""},
      {"1d", 86400, ""},
      {"900", 900, ""},
      {"+15m", 900, ""},
      {"106751991167300d", 106751991167300LL * 86400, ""},
      {"14m", 0, "更新周期不能小于 15m0s"},
      {"899", 0, "更新周期不能小于 15m0s"},
      {"", 0, "更新周期不能为空"},
      {" \t", 0, "更新周期不能为空"},
      {"1.5h", 0, "更新周期无效"},
      {"15M", 0, "更新周期无效"},
      {"d", 0, "更新周期无效"},
      {"0", 0, "更新周期无效"},
      {"-5m", 0, "更新周期无效"},
      {"1_000", 0, "更新周期无效"},
      {"15 m", 0, "更新周期无效"},
      {"0x400", 0, "更新周期无效"},
      {"106751991167301d", 0, "更新周期无效"},  // seconds past the 64-bit range
      {"9223372036854775808", 0, "更新周期无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<int64_t> got = DurationToSeconds(c.in);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(got.ok()) << got.error().ToString();
      EXPECT_EQ(c.want, *got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.error, got.error().ToString());
    }
  }
}

TEST(CatalogProviderNameTest, ValidProviderName) {
  for (const char* ok : {"HK", "香港 01", "a.b", "a\u200b", "订阅 (2)"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(ValidProviderName(ok));
  }
  for (const char* bad : {"", " a", "a ", "a\u3000", "a/b", "a\\b",
                          "a\x7f"
                          "b",
                          "a\tb", "a\u0085b", "a\u009fb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidProviderName(bad));
  }
}

TEST_F(CatalogMetadataFileTest, AllocateNameAvoidsOtherGroupsAndReservedTags) {
  ASSERT_TRUE(
      SaveMetadataAtomicLocked(root_ + "/g1/meta.json", NewMetadata("g1", "HK", "local", "")).ok());
  ASSERT_TRUE(
      SaveMetadataAtomicLocked(root_ + "/g2/meta.json", NewMetadata("g2", "HK (2)", "local", ""))
          .ok());
  std::filesystem::create_directories(root_ + "/no-meta");
  std::filesystem::create_directories(root_ + "/staging");
  WriteMeta("staging", "not json");  // not a group: never read

  struct Case {
    const char* name;
    const char* own_id;
    const char* desired;
    std::vector<std::string> reserved;
    const char* want;
  } cases[] = {
      {"taken twice", "new", "HK", {}, "HK (3)"},
      {"trimmed first", "new", "  HK  ", {}, "HK (3)"},
      {"own name kept", "g1", "HK", {}, "HK"},
      {"free name", "new", "JP", {}, "JP"},
      {"reserved core tag before its slash", "new", "JP", {"JP/relay", "direct"}, "JP (2)"},
      {"case matters", "new", "hk", {}, "hk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = AllocateNameLocked(root_, c.own_id, c.desired, c.reserved);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(c.want, *got);
  }

  base::Result<std::string> no_root = AllocateNameLocked(root_ + "/absent", "x", "HK", {"HK/a"});
  ASSERT_TRUE(no_root.ok());
  EXPECT_EQ("HK (2)", *no_root);

  for (const char* bad : {"  ", "a/b", "a\nb"}) {
    base::Result<std::string> refused = AllocateNameLocked(root_, "new", bad, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ("资源名称不能为空或包含斜线及控制字符", refused.error().ToString());
  }

  WriteMeta("g3", R"({"name": 5})");
  base::Result<std::string> broken = AllocateNameLocked(root_, "new", "HK", {});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ("name: 应为字符串，实际为数字", broken.error().ToString());
}

}  // namespace
}  // namespace catalog
