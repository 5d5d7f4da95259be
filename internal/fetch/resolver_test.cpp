// These tests need DNS servers on port 53 of several loopback addresses, so
// each re-runs itself inside a private network namespace where only the
// loopback interface exists: no query can leave the machine.
#include "internal/fetch/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/fetch/dial.h"
#include "internal/fetch/errors.h"
#include "internal/fetch/fetch.h"
#include "internal/fetch/testserver.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace fetch {
namespace {

using testing::TestDNS;
using Answer = TestDNS::Answer;
using Kind = TestDNS::Answer::Kind;
using Clock = std::chrono::steady_clock;

using testutil::InPrivateNetwork;

// Builds an answer that does not depend on the query. Kind::kAddresses with no list stands for a
// name that exists but has no addresses.
Answer Fixed(Kind k, std::vector<std::string> addrs = {}) { return Answer{k, std::move(addrs)}; }

// Gives each test a fresh temporary directory, so the resolver configuration is the test's own and
// not the machine's.
class ResolverChainTest : public ::testing::Test {
 protected:
  // A resolv.conf naming 127.0.0.1 (port 53), the platform's server.
  std::string ResolvConf() {
    std::string path = dir_.Join("resolv.conf");
    // One attempt of one second keeps the platform resolver from using up its whole three-second
    // share on retries.
    testutil::WriteFile(path, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    return path;
  }
  testutil::TempDir dir_;
};

// Puts one server of each behaviour into a single chain: a failure, silence, an unknown name, a
// good answer, and one more that must not be reached. The timestamps kept by the servers then show
// both the order and the waiting.
TEST_F(ResolverChainTest, AsksInOrderEachWithinItsOwnBound) {
  if (!InPrivateNetwork()) return;
  TestDNS platform("127.0.0.1", 53, [](auto&) { return Fixed(Kind::kServFail); });
  TestDNS silent("127.0.0.2", 53, [](auto&) { return Fixed(Kind::kDrop); });
  TestDNS nxdomain("127.0.0.3", 53, [](auto&) { return Fixed(Kind::kNXDomain); });
  TestDNS good("127.0.0.4", 53, [](auto&) {
    return Fixed(Kind::kAddresses, {"127.0.0.9", "::9"});
  });
  TestDNS unused("127.0.0.5", 53, [](auto&) { return Fixed(Kind::kAddresses, {"127.0.0.10"}); });
  ResolverChain chain = NewResolverChain(
      {"127.0.0.2:53", "127.0.0.3:53", "127.0.0.4:53", "127.0.0.5:53"}, ResolvConf());
  // The platform's resolver plus the four servers listed.
  ASSERT_EQ(5u, chain.size());

  auto start = Clock::now();
  base::Result<std::vector<std::string>> got =
      LookupIPAddresses(base::Context::Background(), "sub.example.test", chain);
  auto took = Clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ((std::vector<std::string>{"127.0.0.9", "::9"}), *got)
      << "order as the resolver sorts them";
  // The walk stops at the first non-empty answer, so the server after the good one sees no query
  // at all.
  EXPECT_TRUE(unused.queries().empty());

  // These are fatal checks because the lines below index element 0, which an empty list does not
  // have.
  ASSERT_FALSE(platform.queries().empty());
  ASSERT_FALSE(silent.queries().empty());
  ASSERT_FALSE(nxdomain.queries().empty());
  ASSERT_FALSE(good.queries().empty());
  EXPECT_EQ("sub.example.test", good.queries()[0].name);
  EXPECT_LE(platform.queries()[0].at, silent.queries()[0].at);
  // The silent server holds the chain for its own 3 s and no longer.
  auto waited = nxdomain.queries()[0].at - silent.queries()[0].at;
  // Measured between the first queries at two neighbouring servers, so it isolates the silent
  // one's share. The bounds bracket the 3 s time-out, with 100 ms of slack below for timer
  // rounding and more above for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// Runs the same check on both kinds of resolver, since they configure their c-ares channels
// differently. Each server hands out its own address, so the result also proves which one was
// asked.
TEST_F(ResolverChainTest, TruncatedAnswersAreRetriedOverTCP) {
  if (!InPrivateNetwork()) return;
  TestDNS platform("127.0.0.1", 53, [](auto&) { return Fixed(Kind::kTruncate, {"127.0.0.7"}); });
  TestDNS fixed("127.0.0.2", 53, [](auto&) { return Fixed(Kind::kTruncate, {"127.0.0.8"}); });
  struct Case {
    const char* name;
    ResolverChain chain;
    TestDNS* server;
    std::string want;
  } cases[] = {
      {"platform", {NewPlatformResolver(ResolvConf())}, &platform, "127.0.0.7"},
      {"fixed server", {NewServerResolver("127.0.0.2:53")}, &fixed, "127.0.0.8"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<std::string>> got =
        LookupIPAddresses(base::Context::Background(), "big.test", c.chain);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(std::vector<std::string>{c.want}, *got);
    bool udp = false, tcp = false;
    // The conditional picks which flag to assign: a TCP query sets tcp and any other sets udp.
    // Both must end up true, as the truncated UDP answer comes first and the retry follows.
    for (const auto& q : c.server->queries()) (q.tcp ? tcp : udp) = true;
    EXPECT_TRUE(udp);
    EXPECT_TRUE(tcp);
  }
}

// Covers the two ways a walk can end without addresses: at least one resolver failed, or all
// answered but had nothing to give.
TEST_F(ResolverChainTest, FailuresNameTheHostAndTheLastError) {
  if (!InPrivateNetwork()) return;
  TestDNS platform("127.0.0.1", 53, [](auto&) { return Fixed(Kind::kServFail); });
  TestDNS empty("127.0.0.2", 53, [](auto&) { return Fixed(Kind::kAddresses); });
  TestDNS nx("127.0.0.3", 53, [](auto&) { return Fixed(Kind::kNXDomain); });
  base::Result<std::vector<std::string>> failed = LookupIPAddresses(
      base::Context::Background(), "gone.test", NewResolverChain({"127.0.0.3:53"}, ResolvConf()));
  ASSERT_FALSE(failed.ok());
  // The platform's SERVFAIL came first but is not mentioned, because a later failure replaces an
  // earlier one.
  EXPECT_EQ("lookup gone.test: 127.0.0.3:53: no such host", failed.error().ToString());
  EXPECT_TRUE(failed.error().Is(kCodeLookup));

  // The chain holds only the server with the empty answer; a failing platform resolver in front
  // would leave an error behind and change the text.
  base::Result<std::vector<std::string>> none = LookupIPAddresses(
      base::Context::Background(), "empty.test", ResolverChain{NewServerResolver("127.0.0.2:53")});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("lookup empty.test: DNS returned no address", none.error().ToString());
}

// Cancels while the first resolver is still waiting. All three resolvers point at the same silent
// server, so a walk that ignored the cancellation would wait out several time-outs and break the
// two-second bound.
TEST_F(ResolverChainTest, CancellationEndsALookupAtOnce) {
  if (!InPrivateNetwork()) return;
  TestDNS silent("127.0.0.1", 53, [](auto&) { return Fixed(Kind::kDrop); });
  ResolverChain chain = NewResolverChain({"127.0.0.1:53", "127.0.0.1:53"}, ResolvConf());
  base::WithCancelResult c = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.cancel();
  });
  auto start = Clock::now();
  base::Result<std::vector<std::string>> got = LookupIPAddresses(c.ctx, "slow.test", chain);
  auto took = Clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  // The exact text shows that the context's error comes back bare, without the "lookup slow.test"
  // prefix a resolver failure gets.
  EXPECT_EQ("context canceled", got.error().ToString());
  EXPECT_LT(took, std::chrono::seconds(2));
}

// Follows the chain through its two users, a whole download and a single dial. The platform denies
// the name, so both can only succeed through the second server, which maps it to the loopback
// address of the local origin.
TEST_F(ResolverChainTest, DownloadAndDialUseTheChain) {
  if (!InPrivateNetwork()) return;
  TestDNS platform("127.0.0.1", 53, [](auto&) { return Fixed(Kind::kNXDomain); });
  TestDNS fixed("127.0.0.2", 53, [](auto&) { return Fixed(Kind::kAddresses, {"127.0.0.1"}); });
  testing::TestServer origin(
      [](const testing::SeenRequest&) { return testing::Reply{.body = "nodes"}; });
  Hooks hooks;
  hooks.dial.resolvers = NewResolverChain({"127.0.0.2:53"}, ResolvConf());
  // Reports each variable as unset, so a proxy configured on the test machine cannot divert the
  // download.
  hooks.getenv = [](const std::string&) { return std::optional<std::string>(); };
  Request req;
  req.url = "http://sub.example.test:" + std::to_string(origin.port()) + "/s";
  Outcome out = Subscription(base::Context::Background(), req, hooks);
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_EQ("nodes", out.result.content);

  // Taken after the download, which has already made queries; the literal dial must leave this
  // count unchanged.
  size_t asked = fixed.queries().size();
  base::Result<Conn> literal = DialContext(
      base::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(origin.port()), hooks.dial);
  ASSERT_TRUE(literal.ok()) << literal.error().ToString();
  EXPECT_EQ(asked, fixed.queries().size()) << "an IP literal is dialled without a lookup";
  base::Result<Conn> named =
      DialContext(base::Context::Background(), "tcp4",
                  "sub.example.test:" + std::to_string(origin.port()), hooks.dial);
  ASSERT_TRUE(named.ok()) << named.error().ToString();
  EXPECT_GE(named->fd(), 0);
  // The port is one FreePort just reported as unused, so the connection is refused. The failure
  // carries the dial code, not the lookup code, because no name was involved.
  base::Result<Conn> refused =
      DialContext(base::Context::Background(), "tcp",
                  "127.0.0.1:" + std::to_string(testutil::FreePort()), hooks.dial);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kCodeDial));
  EXPECT_NE(std::string::npos, refused.error().ToString().find(": connect: connection refused"));
}

}  // namespace
}  // namespace fetch
