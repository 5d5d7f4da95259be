/*
 * Checks the reporter end to end: what it records in the state file, what one flush sends, how
 * failures back off and how the upload loop sleeps. Upload tests record events, call flush
 * directly with a chosen time and compare the requests a local TLS server saw with the state file
 * left behind. Loop tests call Run with a scripted sleep instead, so hours pass without waiting.
 * Both kinds share the fixture's now_, state file and fake device tools, and a test must move now_
 * or pass a later time before a stored back-off comes due. The last tests cover the wake channel,
 * the credential rules, New and readVersion without that fixture.
 */
#include "internal/telemetry/reporter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/json.h"
#include "internal/fetch/testserver.h"
#include "internal/telemetry/fixture_test.h"

namespace telemetry {
namespace {

using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A missing header becomes "<absent>", so a comparison fails with a readable text instead of
// dereferencing an empty optional.
std::string Header(const SeenRequest& r, std::string_view name) {
  auto v = fetch::HeaderValue(r.headers, name);
  return v ? std::string(*v) : "<absent>";
}

class UploadTest : public ReporterTest {
 protected:
  // The CA file has to exist before the first flush, because UploadConfig hands over only its
  // path. Without the SetDevice answers a flush would fail at identification and never reach the
  // server.
  void SetUp() override {
    testutil::WriteFile(ca_path_, pki_.ca_pem);
    tools_.SetDevice();
  }
  // The getenv hook captures the fixture and looks into env_ at call time, so a test may fill env_
  // before or after building the config. Proxy variables of the machine running the tests stay out
  // of the upload.
  Config UploadConfig(const TestServer& server) {
    Config c = BaseConfig();
    c.endpoint = server.Url("/batch/");
    // With the OpenSSL defaults off, the test CA is the one root accepted, so a successful upload
    // also proves that the configured trust store is the one in use.
    c.upload.trust = fetch::TrustStore{.openssl_defaults = false, .files = {ca_path_}, .dirs = {}};
    c.upload.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return c;
  }
  Time Now() const { return Time::FromSystem(now_); }
  // Records two events an hour apart, ending at now_.
  void RecordTwo(Reporter& r) {
    // A failing ASSERT returns from this helper only; the calling test would carry on with fewer
    // events than it expects.
    ASSERT_TRUE(r.RecordStart(now_ - hours(1), seconds(2), "mode", false).ok());
    ASSERT_TRUE(r.RecordActive(now_).ok());
  }

  // The IP name serves the tests that dial the server directly, the DNS name the proxy test, where
  // the client asks for analytics.example.test.
  fetch::testing::TestPKI pki_ =
      fetch::testing::MakeTestPKI({"IP:127.0.0.1", "DNS:analytics.example.test"});
  // May use dir_ in its initializer because dir_ belongs to the base class and is constructed
  // first.
  std::string ca_path_ = dir_.Join("ca.pem");
  std::map<std::string, std::string> env_;
};

TEST_F(UploadTest, ABatchCarriesTheTokenTheIdentityAndTheCompatibility) {
  TestServer server([](const SeenRequest&) { return Reply{.status = 200, .body = "ok"}; }, &pki_);
  Reporter r(UploadConfig(server));
  RecordTwo(r);
  // Taken before the flush, since a successful one removes these events and the expected body is
  // built from them.
  const state before = ReadState();

  Reporter::FlushResult flushed = r.flush(base::Context::Background(), Now());
  ASSERT_TRUE(flushed.error.ok()) << flushed.error.ToString();
  ASSERT_EQ(1u, server.requests().size());
  const SeenRequest req = server.requests()[0];
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("/batch/", req.target);
  EXPECT_EQ("application/json", Header(req, "Content-Type"));
  EXPECT_EQ("Travolen", Header(req, "User-Agent"));

  // The expected id is worked out here from the raw android_id and the test salt; it matches only
  // while SetDevice answers with this same raw id.
  base::Result<std::string> id = hashDeviceID("9774d56d682e549c", kTestSalt);
  ASSERT_TRUE(id.ok());
  std::string batch;
  for (const event& e : before.pending) {
    std::string encoded = encodeEvent(e);
    // The uploaded copy gains the identity and the device classes.
    size_t at = encoded.find(R"("module_version")");
    encoded.insert(at, R"("distinct_id":")" + id.value() + R"(",)");
    // Searched again after the first insertion, which shifted every later offset. Both places
    // matter, because the body is compared byte for byte, including the key order.
    at = encoded.find(R"("$process_person_profile")");
    encoded.insert(
        at,
        R"("root_framework":"magisk","android_api":"34","kernel_series":"5.10","manufacturer":"xiaomi",)");
    batch += (batch.empty() ? "" : ",") + encoded;
  }
  EXPECT_EQ(std::string(R"({"token":")") + kTestToken + R"(","batch":[)" + batch + "]}", req.body);

  // Success: exactly the uploaded events go, the back-off is reset.
  state after = ReadState();
  EXPECT_TRUE(after.pending.empty());
  EXPECT_EQ(0, after.retry_count);
  EXPECT_TRUE(after.next_attempt.IsZero());
  // The day marker outlives the upload. If it were cleared along with the events, a second
  // RecordActive on the same UTC+8 day would add another "module_active".
  EXPECT_EQ("2026-12-16", after.active_day);
  // Nothing of the device is ever stored.
  const std::string text = StateText();
  EXPECT_EQ(std::string::npos, text.find(id.value()));
  EXPECT_EQ(std::string::npos, text.find("distinct_id"));
  EXPECT_EQ(std::string::npos, text.find("manufacturer"));
}

TEST_F(UploadTest, EventsRecordedDuringASendStayForTheNextMinute) {
  // Filled in after the server exists, because the second reporter's config needs the server's URL
  // while the server's handler needs the reporter.
  std::unique_ptr<Reporter> other;
  TestServer server(
      [&](const SeenRequest&) {
        // Runs while the first reporter is waiting for its reply. Both reporters use one state
        // file, so this succeeds only if the flush does not hold the state lock across the send.
        EXPECT_TRUE(other->RecordStart(now_, seconds(1), "state", true).ok());
        return Reply{.status = 204};
      },
      &pki_);
  Reporter r(UploadConfig(server));
  other = std::make_unique<Reporter>(UploadConfig(server));
  RecordTwo(r);
  Reporter::FlushResult flushed = r.flush(base::Context::Background(), Now());
  ASSERT_TRUE(flushed.error.ok()) << flushed.error.ToString();
  ASSERT_TRUE(flushed.next.has_value());
  // The event left over makes flush ask for another cycle in a minute. That minute is only
  // returned to the caller: the stored next_attempt stays zero, as checked below, so it is not a
  // back-off.
  EXPECT_EQ(Now().Add(minutes(1)), *flushed.next);
  state st = ReadState();
  ASSERT_EQ(1u, st.pending.size());
  EXPECT_EQ("success", st.pending[0].properties.result);
  EXPECT_TRUE(st.next_attempt.IsZero());
}

TEST_F(UploadTest, FailedUploadsBackOff) {
  // flush blocks the test's thread until the reply, so the handler runs on another one; the
  // atomics carry each step's settings across.
  std::atomic<int> status{500};
  std::atomic<bool> hang{false};
  TestServer server(
      [&](const SeenRequest&) {
        Reply reply{.status = status.load()};
        if (status == 302) reply.headers = {{"Location", "/elsewhere"}};
        reply.stall_before_headers = hang.load();
        return reply;
      },
      &pki_);
  Reporter r(UploadConfig(server));
  RecordTwo(r);
  struct Step {
    int status;
    bool hang;
    int64_t retry_count;
    std::chrono::nanoseconds wait;
  };
  // The waits grow from 15 minutes to 1 hour to 6 hours and then stay there, with retry_count
  // stopping at 3. Starting at 10:00, the attempts fall at 10:00, 10:15, 11:15 and 17:15, and the
  // last failure sets 23:15.
  const Step steps[] = {
      {500, false, 1, minutes(15)},
      {302, false, 2, hours(1)},  // not followed: a redirect is a failure
      {200, true, 3, hours(6)},   // no answer within 5 s
      {503, false, 3, hours(6)},
  };
  Time now = Now();
  size_t sent = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    status = s.status;
    hang = s.hang;
    Reporter::FlushResult flushed = r.flush(base::Context::Background(), now);
    EXPECT_TRUE(flushed.error.Is(kCodeUploadFailed)) << flushed.error.ToString();
    EXPECT_TRUE(flushed.error.ToString().starts_with("统计暂时无法上传"))
        << flushed.error.ToString();
    // Exactly one more request per step. Following the 302 would have added a second one, to
    // /elsewhere.
    EXPECT_EQ(++sent, server.requests().size());
    state st = ReadState();
    EXPECT_EQ(2u, st.pending.size());
    EXPECT_EQ(s.retry_count, st.retry_count);
    EXPECT_EQ(now.Add(s.wait), st.next_attempt);
    ASSERT_TRUE(flushed.next.has_value());
    EXPECT_EQ(st.next_attempt, *flushed.next);
    // Before the next attempt nothing is sent.
    EXPECT_TRUE(r.flush(base::Context::Background(), now.Add(s.wait - seconds(1))).error.ok());
    EXPECT_EQ(sent, server.requests().size());
    // Moves exactly onto next_attempt, so the next step also shows that an attempt is due at that
    // instant and not only after it.
    now = now.Add(s.wait);
  }
  EXPECT_EQ("/batch/", server.requests().back().target);
}

TEST_F(UploadTest, TheReplyBodyIsReadUpTo4096Bytes) {
  Reply reply;
  TestServer server([&](const SeenRequest&) { return reply; }, &pki_);
  Reporter r(UploadConfig(server));
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  // In the second case the status is 200, but the connection closes after 10 of 1000 bytes. A
  // reply that breaks off counts as a failed upload, so its event stays pending.
  const Case cases[] = {
      // More would stall the server: the client must stop after 4096 bytes.
      {"long reply", Reply{.status = 200, .body = std::string(65536, 'x'), .stall_after = 8192},
       true},
      {"cut short",
       Reply{
           .status = 200, .body = std::string(1000, 'x'), .stall_after = 10, .close_instead = true},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    // An empty state drops the events and any back-off of the previous case, so each flush is due
    // and has exactly one event to send.
    WriteState({});
    ASSERT_TRUE(r.RecordStart(now_, seconds(1), "state", true).ok());
    Reporter::FlushResult flushed = r.flush(base::Context::Background(), Now());
    EXPECT_EQ(c.ok, flushed.error.ok()) << flushed.error.ToString();
    EXPECT_EQ(c.ok ? 0u : 1u, ReadState().pending.size());
  }
}

TEST_F(UploadTest, TooManyRequestsWaitsAsTheServiceAsks) {
  std::string retry_after;
  TestServer server(
      [&](const SeenRequest&) {
        return Reply{.status = 429, .headers = {{"Retry-After", retry_after}}};
      },
      &pki_);
  Reporter r(UploadConfig(server));
  RecordTwo(r);
  Time now = Now();
  struct Step {
    std::string retry_after;
    std::chrono::nanoseconds wait;
  };
  // The wait is the longer of the back-off (15 minutes, 1 hour, then 6 hours) and the requested
  // time, itself limited to 24 hours. So 90000 s, which is 25 hours, becomes 24 hours, while 10 s
  // loses to 6 hours. An unreadable value leaves the plain back-off.
  const Step steps[] = {
      {"7200", hours(2)},    // longer than the first back-off of 15 min
      {"90000", hours(24)},  // capped
      {"10", hours(6)},      // shorter than the back-off
      {"not a date", hours(6)},
  };
  // An HTTP date two hours ahead after the first failure waits two hours.
  state reset = ReadState();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.retry_after);
    retry_after = s.retry_after;
    ASSERT_FALSE(r.flush(base::Context::Background(), now).error.ok());
    EXPECT_EQ(now.Add(s.wait), ReadState().next_attempt);
    now = now.Add(s.wait);
  }
  reset.retry_count = 0;
  // Puts back the snapshot taken before any failure, with its zero next_attempt. The coming
  // failure is the first again, with a back-off of 15 minutes that the date two hours ahead must
  // outlast.
  WriteState(reset);
  const Time later = now.Add(hours(2));
  {
    // "Thu, 17 Dec 2026 ..." as the server would write it.
    const std::string rfc = FormatRFC3339(later);
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Starts with Thursday because day 0 of the Unix epoch, 1 January 1970, was one. Here later is
    // 2026-12-18T02:00:00Z, day 20805, and 20805 % 7 = 1 gives "Fri".
    static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    int64_t days = later.unix_seconds / 86400;
    retry_after = std::string(kDays[days % 7]) + ", " + rfc.substr(8, 2) + " " +
                  kMonths[std::stoi(rfc.substr(5, 2)) - 1] + " " + rfc.substr(0, 4) + " " +
                  rfc.substr(11, 8) + " GMT";
  }
  ASSERT_FALSE(r.flush(base::Context::Background(), now).error.ok());
  state st = ReadState();
  EXPECT_EQ(1, st.retry_count);
  EXPECT_EQ(later, st.next_attempt) << retry_after;
}

TEST_F(UploadTest, AFailedIdentificationCountsAsAFailedSend) {
  TestServer server([](const SeenRequest&) { return Reply{.status = 200}; }, &pki_);
  Reporter r(UploadConfig(server));
  RecordTwo(r);
  // The fake tool runner is keyed by the whole command line, so this text must equal what the
  // reporter runs, or the counts below would find no calls.
  const std::string id_query = "/system/bin/settings --user 0 get secure android_id";
  struct Step {
    std::string answer;
    int status;
    std::string_view code;
  };
  // First the tool itself fails, then it succeeds with an unusable id. Each has its own error
  // code, yet both back off like a failed upload, without any request being sent.
  const Step steps[] = {
      {"", 1, kCodeDeviceIDUnavailable},
      {"0\n", 0, kCodeDeviceIDInvalid},
  };
  Time now = Now();
  for (const Step& s : steps) {
    tools_.Set(id_query, s.answer, s.status);
    Reporter::FlushResult flushed = r.flush(base::Context::Background(), now);
    EXPECT_TRUE(flushed.error.Is(s.code)) << flushed.error.ToString();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(now.Add(minutes(15)), ReadState().next_attempt);
    now = ReadState().next_attempt;
    // Only the retry count is reset, so that the second failure is again a first one and waits 15
    // minutes instead of an hour.
    WriteState([&] {
      state st = ReadState();
      st.retry_count = 0;
      return st;
    }());
  }
  // Identified at last; a compatibility tool that keeps failing is sent as
  // "unknown" and asked again next time.
  tools_.SetDevice();
  tools_.Remove("/system/bin/uname -r");
  ASSERT_TRUE(r.flush(base::Context::Background(), now).error.ok());
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_NE(std::string::npos, server.requests()[0].body.find(R"("kernel_series":"unknown")"));
  std::vector<std::string> calls = tools_.calls();
  // Two failed identifications and the successful one: a failure is not remembered, so every due
  // flush asks again until an id is found.
  EXPECT_EQ(3, std::count(calls.begin(), calls.end(), id_query));

  ASSERT_TRUE(r.RecordStart(now_, seconds(1), "state", true).ok());
  tools_.Set("/system/bin/uname -r", "6.1.25\n");
  ASSERT_TRUE(r.flush(base::Context::Background(), now.Add(minutes(2))).error.ok());
  ASSERT_EQ(2u, server.requests().size());
  EXPECT_NE(std::string::npos, server.requests()[1].body.find(R"("kernel_series":"6.1")"));
  calls = tools_.calls();
  EXPECT_EQ(3, std::count(calls.begin(), calls.end(), id_query)) << "the id is kept once known";
  // Only the class that was unknown is asked for again. The Android API level was learned in the
  // first upload and comes from the reporter's cache in the second.
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "/system/bin/getprop ro.build.version.sdk"));
}

TEST_F(UploadTest, TheEnvironmentsProxyCarriesTheUpload) {
  TestServer server([](const SeenRequest&) { return Reply{.status = 200}; }, &pki_);
  // Whatever host is asked for, the proxy connects to the local server's port, so the made-up host
  // name needs no DNS entry.
  fetch::testing::TestProxy proxy([&](const std::string&, int) { return server.port(); });
  env_["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  Config c = UploadConfig(server);
  // Loopback targets never use a proxy; name the service by a host the
  // proxy routes instead.
  c.endpoint = "https://analytics.example.test:" + std::to_string(server.port()) + "/batch/";
  Reporter r(c);
  RecordTwo(r);
  Reporter::FlushResult flushed = r.flush(base::Context::Background(), Now());
  EXPECT_TRUE(flushed.error.ok()) << flushed.error.ToString();
  ASSERT_EQ(1u, proxy.targets().size());
  // The proxy is given the host name, not an address, and TLS still names that host, which is what
  // the certificate's DNS entry has to match.
  EXPECT_EQ("CONNECT analytics.example.test:" + std::to_string(server.port()), proxy.targets()[0]);
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("analytics.example.test", server.requests()[0].sni);
  EXPECT_TRUE(ReadState().pending.empty());
}

// The loop on a fake clock: each sleep is recorded and answered by `script`.
class LoopTest : public ReporterTest {
 protected:
  // One sleep as the loop asked for it; wakeable tells whether it passed its wake channel, that
  // is, whether Notify could have ended it.
  struct Sleep {
    std::chrono::nanoseconds d;
    bool wakeable;
  };
  using Script = std::function<WakeChannel::Outcome(size_t index, const Sleep&)>;

  // Runs the loop until `sleeps` sleeps have been answered by the script; the following one
  // cancels the context and is left out of the result. The cycle before that last sleep still runs
  // in full, so `failures` may count one more than the sleeps suggest. now_ keeps its advanced
  // value afterwards, which matters to a test that calls this twice.
  std::vector<Sleep> RunLoop(Config c, size_t sleeps, Script script,
                             std::function<bool()> core_running = nullptr,
                             int* failures = nullptr) {
    std::vector<Sleep> seen;
    base::WithCancelResult ctx = base::WithCancel(base::Context::Background());
    c.clock.sleep = [&](const base::Context&, std::chrono::nanoseconds d, WakeChannel* wake) {
      seen.push_back({d, wake != nullptr});
      if (seen.size() > sleeps) {
        ctx.cancel();
        return WakeChannel::Outcome::kDone;
      }
      WakeChannel::Outcome o = script(seen.size() - 1, seen.back());
      // Time moves only for a sleep that ran its full length. A script that answers kWoken has to
      // advance now_ itself if the wake-up is meant to come later.
      if (o == WakeChannel::Outcome::kElapsed)
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      return o;
    };
    Reporter r(c);
    r.Run(ctx.ctx, core_running, [&] {
      if (failures) ++*failures;
    });
    seen.pop_back();  // the one that ended the loop
    return seen;
  }
};

TEST_F(LoopTest, WithNothingToSendItWakesAtTheDailyTimeWithJitter) {
  Config c = BaseConfig();
  // FNV-1a of "a" is 0xe40c292c, which leaves 220 s of jitter.
  c.state_path = "a";
  now_ = At("2026-12-16T10:00:00Z");
  std::vector<Sleep> sleeps =
      RunLoop(c, 2, [](size_t, const Sleep&) { return WakeChannel::Outcome::kElapsed; });
  ASSERT_EQ(2u, sleeps.size());
  // Midnight in UTC+8 is 16:00 UTC.
  EXPECT_EQ(hours(6) + seconds(220), sleeps[0].d);
  EXPECT_TRUE(sleeps[0].wakeable);
  EXPECT_EQ(hours(24), sleeps[1].d);
  // With no pending events and no core_running, neither cycle writes anything, so not even an
  // empty state file appears at the relative path.
  EXPECT_FALSE(testutil::Exists("a"));
}

TEST_F(LoopTest, TheFloorIsOneSecondAndAWakeUpStartsTheNextCycle) {
  state s;
  s.pending = {Event(kEventStart, "2026-12-16T09:00:00Z", "e1")};
  // One hour after the fixture's start time of 10:00, so the first cycle finds the event not yet
  // due and sleeps until then.
  s.next_attempt = *ParseRFC3339("2026-12-16T11:00:00Z");
  WriteState(s);
  std::vector<Sleep> sleeps = RunLoop(BaseConfig(), 3, [](size_t i, const Sleep&) {
    return i == 0 ? WakeChannel::Outcome::kWoken : WakeChannel::Outcome::kElapsed;
  });
  ASSERT_EQ(3u, sleeps.size());
  EXPECT_EQ(hours(1), sleeps[0].d);  // until the next attempt
  EXPECT_EQ(hours(1), sleeps[1].d);  // woken without time passing: a new cycle
  EXPECT_TRUE(sleeps[1].wakeable);
  // The attempt is due now; the upload fails (no device id) and backs off.
  EXPECT_EQ(minutes(15), sleeps[2].d);

  // A due next attempt that sends nothing still sleeps a second.
  state empty_batch;
  empty_batch.pending = {Event(kEventStart, "2026-12-16T09:00:00Z", "e1")};
  empty_batch.next_attempt = *ParseRFC3339("2026-12-16T12:00:00Z");
  WriteState(empty_batch);
  // Set anew because the first loop has already moved the clock. At 300 ms before the attempt
  // nothing is sent, and the remaining 0.3 s is raised to the one-second floor.
  now_ = At("2026-12-16T12:00:00Z") - std::chrono::milliseconds(300);
  sleeps =
      RunLoop(BaseConfig(), 1, [](size_t, const Sleep&) { return WakeChannel::Outcome::kWoken; });
  ASSERT_EQ(1u, sleeps.size());
  EXPECT_EQ(seconds(1), sleeps[0].d);
}

TEST_F(LoopTest, AWakeUpDoesNotCutABackOffShort) {
  testutil::WriteFile(state_path_, R"({"extra":true})");  // damaged: every cycle fails
  int failures = 0;
  std::vector<Sleep> sleeps = RunLoop(
      BaseConfig(), 3,
      [&](size_t i, const Sleep&) {
        if (i == 0) {
          now_ += minutes(5);  // woken five minutes in
          return WakeChannel::Outcome::kWoken;
        }
        return WakeChannel::Outcome::kElapsed;
      },
      nullptr, &failures);
  // Three sleeps but not three plain cycles: the first cycle fails at 10:00 and is woken at 10:05,
  // then sleeps the remaining 10 minutes without trying again. The second cycle fails at 10:15 and
  // the third at 10:30, just before the loop is ended, which makes three failures.
  ASSERT_EQ(3u, sleeps.size());
  EXPECT_EQ(minutes(15), sleeps[0].d);
  EXPECT_EQ(minutes(10), sleeps[1].d);  // the rest of the back-off
  EXPECT_FALSE(sleeps[1].wakeable);
  EXPECT_EQ(minutes(15), sleeps[2].d);  // retried every 15 minutes
  EXPECT_EQ(3, failures);
  // A state file that cannot be read is left as it is, byte for byte, rather than replaced by a
  // fresh one.
  EXPECT_EQ(R"({"extra":true})", StateText());
}

TEST_F(LoopTest, ARunningCoreRecordsTheDaysActivity) {
  tools_.SetDevice();
  int failures = 0;
  // One answered sleep means two cycles, at 10:00 and 10:15, and both lie on the same UTC+8 day.
  RunLoop(
      BaseConfig(), 1, [](size_t, const Sleep&) { return WakeChannel::Outcome::kElapsed; },
      [] { return true; }, &failures);
  state st = ReadState();
  EXPECT_EQ("2026-12-16", st.active_day);
  ASSERT_EQ(1u, st.pending.size());  // uploads to port 1 fail
  // The second cycle, 15 minutes on, finds the attempt due and fails again;
  // the activity is not recorded twice.
  EXPECT_EQ(2, st.retry_count);
  EXPECT_EQ(2, failures);
}

TEST(WakeChannelTest, OnePendingWakeAndTheContextsEnd) {
  WakeChannel w;
  w.Notify();
  w.Notify();  // absorbed
  // The wake-up came before the wait and is still delivered. The short wait after it runs out,
  // which shows that the wake was consumed and that the second Notify did not queue another.
  EXPECT_EQ(WakeChannel::Outcome::kWoken, w.WaitFor(base::Context::Background(), hours(1)));
  EXPECT_EQ(WakeChannel::Outcome::kElapsed,
            w.WaitFor(base::Context::Background(), std::chrono::milliseconds(10)));
  base::WithCancelResult ctx = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // Gives the main thread time to enter the wait, so that the cancellation normally has to
    // interrupt a wait already in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.cancel();
  });
  EXPECT_EQ(WakeChannel::Outcome::kDone, w.WaitFor(ctx.ctx, hours(1)));
  // Joined before ctx goes out of scope, since the thread uses it by reference; destroying a
  // joinable std::thread would also end the program.
  canceller.join();
}

TEST(CredentialsTest, TokenAndBaseURLForms) {
  const std::string token = kTestToken;
  struct Case {
    std::string token;
    std::string url;
    bool valid;
  };
  // The length limits are met on both sides: "tst_" alone has the minimum of 4 characters, 4 + 252
  // = 256 is still accepted and 257 is not. The other refused cases each break a single rule, such
  // as a wrong prefix, a blank, a quote, plain http, a path or user info.
  const Case cases[] = {
      {token, "https://analytics.example", true},
      {token, "https://analytics.example/", true},
      {token, "https://analytics.example:8443", true},
      {"tst_", "https://a.example", true},
      {"tst", "https://a.example", false},
      {"tst_" + std::string(252, 'a'), "https://a.example", true},
      {"tst_" + std::string(253, 'a'), "https://a.example", false},
      {"xyz_" + token.substr(4), "https://a.example", false},
      {token + " ", "https://a.example", false},
      {token + "\"", "https://a.example", false},
      {token + "\\", "https://a.example", false},
      {token + "'", "https://a.example", false},
      {token, "http://a.example", false},
      {token, "https://a.example/capture", false},
      {token, "https://user@a.example", false},
      {token, "https://a.example?x=1", false},
      {token, "https://a.example/#f", false},
      {token, "https://", false},
      {token, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " " + c.url);
    // The prefix is passed explicitly, so the result does not depend on the prefix this build was
    // given.
    EXPECT_EQ(c.valid, ValidCredentials(c.token, c.url, "tst_"));
  }
}

TEST(NewTest, OnlyTheInstalledModuleWithWellFormedSettings) {
  const BuildSettings good{kTestToken, "tst_", "https://analytics.example/", kTestSalt};
  std::shared_ptr<Reporter> r = New("/data/adb/modules/travolen", "/dev/travolen", good);
  ASSERT_NE(nullptr, r);
  // The base URL ended in a slash, and the endpoint still has just one before "batch".
  EXPECT_EQ("https://analytics.example/batch/", r->config().endpoint);
  EXPECT_EQ("/data/adb/modules/travolen/config/telemetry/state.json", r->config().state_path);
  EXPECT_EQ("/dev/travolen/telemetry.lock.flock", r->config().lock_path);

  EXPECT_EQ(nullptr, New("/data/adb/modules/travolen/", "/dev/travolen", good));
  EXPECT_EQ(nullptr, New("/tmp/travolen", "/dev/travolen", good));
  // Each refused variant changes one field of settings that were accepted above, so the null can
  // only come from that field. The salt is checked too, not just the token and the URL.
  BuildSettings bad_salt = good;
  bad_salt.salt = "loopback:test:salt";
  EXPECT_EQ(nullptr, New("/data/adb/modules/travolen", "/dev/travolen", bad_salt));
  BuildSettings bad_url = good;
  bad_url.base_url = "http://analytics.example";
  EXPECT_EQ(nullptr, New("/data/adb/modules/travolen", "/dev/travolen", bad_url));
  // This build carries no credentials.
  EXPECT_EQ(nullptr, New("/data/adb/modules/travolen", "/dev/travolen"));
}

TEST(ReadVersionTest, OnlyWellFormedValues) {
  testutil::TempDir dir;
  struct Case {
    std::string text;
    std::string version, code;
  };
  // Blanks and a CR around a line are dropped, but "version = 1.0" does not count as the key
  // "version". Of repeated keys, the later well-formed value is taken. A versionCode has to be a
  // plain number that fits 64 unsigned bits: 18446744073709551615 is the largest, and one more
  // gives "unknown". The two values are judged separately.
  const Case cases[] = {
      {"id=travolen\nversion=v1.2.3+build_4\nversionCode=123\n", "v1.2.3+build_4", "123"},
      {"  version=1.0  \r\nversionCode=7", "1.0", "7"},
      {"version=1.0 beta\nversionCode=-1\n", "unknown", "unknown"},
      {"version=" + std::string(65, 'a') + "\nversionCode=1.5\n", "unknown", "unknown"},
      {"version = 1.0\nversion=\n", "unknown", "unknown"},
      {"version=1.0\nversion=bad value\nversion=2.0\nversionCode=18446744073709551615", "2.0",
       "18446744073709551615"},
      {"versionCode=18446744073709551616\n", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::WriteFile(dir.Join("module.prop"), c.text);
    EXPECT_EQ(std::make_pair(c.version, c.code), readVersion(dir.Join("module.prop")));
  }
  // A missing file is no error for the caller; both texts fall back to "unknown", just as
  // malformed values do.
  EXPECT_EQ(std::make_pair(std::string("unknown"), std::string("unknown")),
            readVersion(dir.Join("missing")));
}

}  // namespace
}  // namespace telemetry
