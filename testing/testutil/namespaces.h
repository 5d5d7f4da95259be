// Private namespaces for tests that need fixed ports, real network tables or
// a fixed system path without touching the machine.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// True inside a private network namespace made for the running test (only
// the loopback interface, brought up). Outside, re-runs the current gtest case
// alone under `unshare -n`, checks that it passed, and returns false: the
// caller then returns at once.
//
//   TEST(X, Y) {
//     if (!testutil::InPrivateNetwork()) return;
//     ... runs inside the namespace ...
//   }
bool InPrivateNetwork();

// Brings the loopback interface of the current network namespace up.
bool BringLoopbackUp();

// Runs each non-blank line of `commands` as the arguments of an `ip` command;
// the first failure fails the test (use with ASSERT_NO_FATAL_FAILURE).
void Ip(const std::string& commands);

// For a child made with RunInChild: enters a private mount namespace and a new
// root (a tmpfs at `root`, an empty directory) holding the host's /usr, /dev,
// /proc, /sys, /tmp and /etc, with each directory of `overlays` ({host dir,
// path inside}) bound over its path, e.g. {"/tmp/x/bin", "/system/bin"}.
// Returns "" on success, "skip: ..." where mount namespaces are not
// available, otherwise the failed step.
std::string EnterPrivateRoot(const std::string& root,
                             const std::vector<std::pair<std::string, std::string>>& overlays);

}  // namespace testutil
