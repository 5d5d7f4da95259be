// A reporter over a scratch state file, a fixed clock and scripted Android
// tools, shared by the telemetry tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/telemetry/reporter.h"
#include "testing/testutil/testutil.h"

namespace telemetry {

inline std::chrono::system_clock::time_point At(const char* rfc3339) {
  std::optional<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return std::chrono::system_clock::time_point(std::chrono::seconds(t->unix_seconds) +
                                               std::chrono::nanoseconds(t->nanos));
}

inline constexpr char kTestToken[] = "tst_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
// Nineteen characters, letters and colons only, with a colon at the end: the form that New demands
// of a real salt.
inline constexpr char kTestSalt[] = "loopback:test:salt:";

// Answers of the Android tools by their command line; a missing answer is a
// failed tool. Records every command line.
class FakeTools {
 public:
  // The key is the full command line, its arguments joined by single spaces and starting with the
  // absolute tool path. Setting a line again replaces its answer.
  void Set(const std::string& cmdline, std::string out, int status = 0) {
    answers_[cmdline] = {std::move(out), status};
  }
  void Remove(const std::string& cmdline) { answers_.erase(cmdline); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The returned probe points back to this object, which must outlive it. The list of present
  // paths is copied, so each probe keeps its own.
  DeviceProbe Probe(std::vector<std::string> present = {}) {
    DeviceProbe p;
    p.salt = kTestSalt;
    p.exists = [present](const std::string& path) {
      return std::find(present.begin(), present.end(), path) != present.end();
    };
    p.run = [this](const base::Context& ctx,
                   const base::RunOptions& o) -> base::Result<base::RunResult> {
      std::string line;
      // Builds the same form that Set expects, for example "/system/bin/uname -r".
      for (const std::string& a : o.argv) line += (line.empty() ? "" : " ") + a;
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(line);
      auto it = answers_.find(line);
      base::RunResult r;
      // A missing answer is a tool that ran and exited with 1, not a failed start: the Result
      // itself is ok.
      if (it == answers_.end()) {
        r.status.code = 1;
        return r;
      }
      r.std_out = it->second.first;
      r.status.code = it->second.second;
      return r;
    };
    return p;
  }
  // Answers every tool the probes ask for, which classifies as API 34, kernel 5.10 and maker
  // xiaomi.
  void SetDevice() {
    Set("/system/bin/settings --user 0 get secure android_id", "9774d56d682e549c\n");
    Set("/system/bin/getprop ro.build.version.sdk", "34\n");
    Set("/system/bin/uname -r", "5.10.198-android12-9\n");
    Set("/system/bin/getprop ro.product.manufacturer", "Redmi\n");
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, int>> answers_;
  std::vector<std::string> calls_;
};

class ReporterTest : public ::testing::Test {
 protected:
  Config BaseConfig() {
    Config c;
    c.state_path = state_path_;
    c.lock_path = lock_path_;
    c.token = kTestToken;
    c.endpoint = "https://127.0.0.1:1/batch/";
    c.version = "1.0";
    c.version_code = "10";
    c.zone_offset = [](int64_t) { return 28800; };
    c.probe = tools_.Probe({"/data/adb/magisk/busybox"});
    // Reads now_ at each call, so a test moves time for an existing reporter by assigning to now_.
    c.clock.now = [this] { return now_; };
    return c;
  }
  // Each reporter starts without a cached device id or classification but over the same state
  // file, so a second one behaves like a restarted program. It refers to this fixture and must not
  // outlive it.
  std::unique_ptr<Reporter> NewReporter() { return std::make_unique<Reporter>(BaseConfig()); }

  state ReadState() {
    base::Result<state> s = read(state_path_);
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    // A failed read has been recorded above; the empty state lets the test go on to its other
    // checks.
    return s.ok() ? s.value() : state{};
  }
  void WriteState(const state& s) { testutil::WriteFile(state_path_, encodeState(s)); }
  std::string StateText() { return testutil::ReadFile(state_path_); }

  // An event recorded at `when`.
  static event Event(std::string_view name, const char* when, std::string uuid) {
    // The version fields match BaseConfig. The uuid comes from the test, because flush removes
    // uploaded events by uuid and tests need to tell them apart.
    event e;
    e.uuid = std::move(uuid);
    e.event = std::string(name);
    e.timestamp = *ParseRFC3339(when);
    e.properties.module_version = "1.0";
    e.properties.module_version_code = "10";
    e.properties.geoip_disable = true;
    return e;
  }

  testutil::TempDir dir_;
  // This path and the next are built from dir_, which must be declared first.
  std::string state_path_ = dir_.Join("config/telemetry/state.json");
  std::string lock_path_ = dir_.Join("dev/telemetry.lock.flock");
  FakeTools tools_;
  std::chrono::system_clock::time_point now_ = At("2026-12-16T10:00:00Z");
};

}  // namespace telemetry
