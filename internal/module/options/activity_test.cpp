/*
 * Runs RecordActivity against a counting reporter and a counting ensure_worker hook, one table row
 * for each way the chain can stop. A step that must not be reached shows up as a non-zero counter.
 */
#include "internal/module/options/activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace module {
namespace {

class FakeReporter : public TelemetryReporter {
 public:
  base::Result<bool> RecordActive(std::chrono::system_clock::time_point now) override {
    // Counted before the failure check, so a call that fails still shows as one record. `fail`
    // starts out ok, which leaves `added` to decide the result unless a case sets an error.
    records++;
    last = now;
    if (!fail.ok()) return fail;
    return added;
  }
  void Notify() override { notifies++; }
  base::Error RecordStart(std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                          std::string_view, bool) override {
    ADD_FAILURE() << "activity records no start";
    return {};
  }
  void Run(const base::Context&, const std::function<bool()>&,
           const std::function<void()>&) override {
    ADD_FAILURE() << "activity runs no upload loop";
  }

  bool added = true;
  base::Error fail;
  int records = 0;
  int notifies = 0;
  std::chrono::system_clock::time_point last;
};

TEST(RecordActivityTest, DecisionTable) {
  struct Case {
    const char* name;
    bool has_reporter;
    bool ended;
    bool added;
    bool fails;
    bool ensure;
    int want_records, want_notifies, want_ensures;
  };
  // After the name come has_reporter, ended, added, fails and ensure, then the expected counts.
  // "record failed" keeps added true, so only the error can be what stops Notify.
  const Case cases[] = {
      {"no reporter", false, false, true, false, true, 0, 0, 0},
      {"context ended", true, true, true, false, true, 0, 0, 0},
      {"already recorded today", true, false, false, false, true, 1, 0, 0},
      {"record failed", true, false, true, true, true, 1, 0, 0},
      {"new event without worker", true, false, true, false, false, 1, 1, 0},
      {"new event with worker", true, false, true, false, true, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reporter = std::make_shared<FakeReporter>();
    reporter->added = c.added;
    if (c.fails) reporter->fail = base::Error::New("telemetry.lock", "busy");
    Options opts;
    if (c.has_reporter) opts.Telemetry = reporter;
    auto ctx = base::WithCancel(base::Context::Background());
    if (c.ended) ctx.cancel();
    int ensures = 0;
    // A fixed instant, 1000 hours after the epoch, proves that the hook's clock reached the
    // reporter and not the system's.
    const auto fixed = std::chrono::system_clock::time_point(std::chrono::hours(1000));
    ActivityHooks hooks;
    hooks.now = [&] { return fixed; };
    hooks.ensure_worker = [&](const base::Context&, const Options& o) {
      ensures++;
      // The hook must be given the caller's options, reporter included, as the real EnsureWorker
      // builds its worker options from them.
      EXPECT_EQ(reporter, o.Telemetry);
      return base::Error::New("worker failed");  // swallowed
    };
    RecordActivity(ctx.ctx, c.ensure, opts, hooks);
    EXPECT_EQ(c.want_records, reporter->records);
    EXPECT_EQ(c.want_notifies, reporter->notifies);
    EXPECT_EQ(c.want_ensures, ensures);
    if (reporter->records > 0) {
      EXPECT_EQ(fixed, reporter->last);
    }
  }
}

}  // namespace
}  // namespace module
