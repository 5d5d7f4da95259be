// Building blocks of the subscription engine's tests: a catalog root with a
// progress directory, a URL subscription group on disk pointing at a
// loopback origin, and readers of what the group holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/catalog/fixture_test.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/metadata.h"
#include "internal/fetch/testserver.h"
#include "internal/subscription/hooks.h"
#include "internal/subscription/progress.h"
#include "internal/subscription/update.h"
#include "testing/testutil/testutil.h"

namespace subscription::fixture {

using catalog::fixture::Doc;

inline constexpr char kGroup[] = "3f2c9a7e-1b4d-4c8e-9f00-6a5b4c3d2e1f";

inline base::Context Bg() { return base::Context::Background(); }

// A fixed update time, so that the written times can be compared exactly.
inline catalog::Time At(int64_t unix_seconds) {
  return std::chrono::system_clock::from_time_t(unix_seconds);
}

// A catalog root and a progress directory in a scratch directory, the
// package hooks reset before and after, and the stages the updates reached.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHooks();
    NoTrustStore();
    hooks().after_progress = [this](std::string_view stage, std::string_view message) {
      std::lock_guard<std::mutex> l(mu_);
      stages_.push_back(std::string(stage) + ":" + std::string(message));
    };
  }
  void TearDown() override { resetHooks(); }
  // The origins here are plain HTTP on loopback: loading the machine's
  // certificate bundle for every download would only slow the tests down.
  static void NoTrustStore() {
    hooks().fetch.trust = fetch::TrustStore{.openssl_defaults = false, .files = {}, .dirs = {}};
  }

  // Writes a subscription group for `url` (proxy mode "never" unless `edit`
  // says otherwise) with an optional provider.json.
  void WriteSubscription(const std::string& url,
                         const std::function<void(catalog::Metadata&)>& edit = {},
                         std::optional<std::string> provider = std::nullopt,
                         const std::string& id = kGroup) {
    catalog::fixture::WriteGroup(cat_, id, "sub-" + id.substr(0, 4), "subscription", provider,
                                 [&](catalog::Metadata& m) {
                                   m.url = url;
                                   m.update_via_proxy = "never";
                                   m.update_interval = 3600;
                                   if (edit) edit(m);
                                 });
  }
  catalog::Metadata Meta(const std::string& id = kGroup) const {
    auto m = catalog::LoadMetadataLocked(cat_.File(id, catalog::kMetaFile), id);
    EXPECT_TRUE(m.ok()) << m.error().ToString();
    return m.ok() ? *m : catalog::Metadata{};
  }
  std::vector<base::json::Value> History(const std::string& id = kGroup) const {
    auto h = LoadHistory(cat_.File(id, catalog::kHistoryFile));
    EXPECT_TRUE(h.ok()) << h.error().ToString();
    std::vector<base::json::Value> out;
    if (!h.ok()) return out;
    for (const auto& raw : *h) {
      auto v = base::json::Parse(raw.raw_text());
      EXPECT_TRUE(v.ok());
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
  // The "code" of every history record, oldest first.
  std::vector<std::string> HistoryCodes(const std::string& id = kGroup) const {
    std::vector<std::string> codes;
    for (const auto& r : History(id))
      codes.push_back(r.Find("code") ? r.Find("code")->as_string() : "?");
    return codes;
  }
  UpdateOptions Options(const std::string& id = kGroup) const {
    UpdateOptions o;
    o.Root = cat_.root;
    o.GroupID = id;
    o.ProgressDir = progress_;
    o.Now = At(1750000000);
    return o;
  }
  std::vector<std::string> Stages() {
    std::lock_guard<std::mutex> l(mu_);
    return stages_;
  }

  catalog::fixture::Catalog cat_;
  std::string progress_ = cat_.dir.Join("progress");
  std::mutex mu_;
  std::vector<std::string> stages_;
};

// The data member `key` of a subscription Error in `e`, or null.
inline base::json::Value DataMember(const base::Error& e, std::string_view key) {
  const Error* r = e.As<Error>();
  if (r == nullptr || !r->Data || !r->Data->is_object()) return {};
  const base::json::Value* v = r->Data->Find(key);
  return v ? *v : base::json::Value();
}

inline std::string Code(const base::Error& e) {
  const Error* r = e.As<Error>();
  return r ? r->Code : std::string(e.ok() ? "" : "<untyped>");
}

}  // namespace subscription::fixture
