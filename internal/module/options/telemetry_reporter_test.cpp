/*
 * Tests the adapter that shows a telemetry reporter as the module's TelemetryReporter. The factory
 * must give null for both layouts tried here, and a wrapped reporter must stay shared when Options
 * are copied. The second test drives the reporter through RecordActivity and RecordStart, then
 * reads the state file back to see what was queued.
 */
#include "internal/module/options/telemetry_reporter.h"

#include <gtest/gtest.h>

#include "internal/module/options/options.h"
#include "internal/telemetry/reporter.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

TEST(RecordActivityTest, NoReporterOutsideTheInstalledModule) {
  EXPECT_EQ(nullptr, NewTelemetryReporter(paths::New("/tmp/somewhere")));
  // This build carries no analytics credentials: off at the installed path too.
  EXPECT_EQ(nullptr, NewTelemetryReporter(paths::New("/data/adb/modules/travolen")));
  EXPECT_EQ(nullptr, WrapTelemetryReporter(nullptr));
}

TEST(TelemetryReporterTest, TheModuleRecordsThroughTheOneReporter) {
  testutil::TempDir dir;
  telemetry::Config c;
  c.state_path = dir.Join("state.json");
  c.lock_path = dir.Join("telemetry.lock.flock");
  c.version = "2.0";
  c.version_code = "20";
  // A constant zero offset keeps the recorded day from depending on the test machine's time zone.
  c.zone_offset = [](int64_t) { return 0; };
  Options opts;
  opts.Telemetry = WrapTelemetryReporter(std::make_shared<telemetry::Reporter>(c));
  ASSERT_NE(nullptr, opts.Telemetry);

  const Options copy = opts;  // every copy reaches the same reporter
  int ensured = 0;
  ActivityHooks hooks;
  hooks.ensure_worker = [&](const base::Context&, const Options&) {
    ++ensured;
    return base::Error();
  };
  RecordActivity(base::Context::Background(), true, copy, hooks);
  RecordActivity(base::Context::Background(), true, opts, hooks);
  EXPECT_EQ(1, ensured);  // the second finds the day recorded
  EXPECT_TRUE(
      opts.Telemetry
          ->RecordStart(std::chrono::system_clock::now(), std::chrono::seconds(3), "ready", false)
          .ok());
  // An unknown stage name is refused with an error and must leave nothing in the queue.
  EXPECT_FALSE(
      opts.Telemetry->RecordStart(std::chrono::system_clock::now(), {}, "nowhere", false).ok());

  base::Result<telemetry::state> st = telemetry::read(c.state_path);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  // Four calls leave two events: the first activity and the failed start at "ready". The repeated
  // activity and the refused stage add none.
  ASSERT_EQ(2u, st.value().pending.size());
  EXPECT_EQ("module_active", st.value().pending[0].event);
  EXPECT_EQ("ready", st.value().pending[1].properties.failure_stage);
  EXPECT_EQ("2.0", st.value().version);
}

}  // namespace
}  // namespace module
