/*
 * Gives a test a network or a filesystem of its own through Linux namespaces. For the network, the
 * test program runs itself again under unshare with an environment marker and a filter naming the
 * current test; the copy sees the marker, raises loopback and goes on into the test body. For the
 * filesystem, the calling process itself is moved, so that belongs in a forked child. The order
 * there matters: mounts are made private, the new root is filled while host paths still resolve,
 * and chroot comes last.
 */
#include "testing/testutil/namespaces.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testing/testutil/testutil.h"

namespace testutil {
namespace {

constexpr const char* kNetnsChild = "TESTUTIL_NETNS_CHILD";

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// mkdir -p for paths inside the new root.
bool MakeDirs(const std::string& path) {
  // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 skips the empty prefix
  // before the leading slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // SIOCSIFFLAGS replaces the whole set of flags, so the bit is added to those just read.
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

void Ip(const std::string& commands) {
  std::istringstream in(commands);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    std::istringstream words(line);
    for (std::string w; words >> w;) argv.push_back(w);
    if (argv.size() == 1) continue;
    RunResult r = Run(argv);
    ASSERT_EQ(0, r.status) << line << ": " << r.err;
  }
}

bool InPrivateNetwork() {
  if (std::getenv(kNetnsChild) != nullptr) {
    EXPECT_TRUE(BringLoopbackUp());
    return true;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char exe[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  EXPECT_GT(n, 0);
  RunOptions opts;
  opts.env[kNetnsChild] = "1";
  opts.timeout_seconds = 300;
  RunResult r = Run({"/usr/bin/unshare", "-n", exe,
                     std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                    opts);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  // A zero exit status alone would also come from a run in which no test matched or the test was
  // skipped.
  EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test.")) << r.out;
  return false;
}

std::string EnterPrivateRoot(const std::string& root,
                             const std::vector<std::pair<std::string, std::string>>& overlays) {
  if (::unshare(CLONE_NEWNS) != 0) return "skip: " + Failed("unshare");
  // Where "/" is a shared mount, the mounts below would otherwise propagate back to the host's
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Failed("make-rprivate");
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return Failed("tmpfs");
  for (const char* d : {"/usr", "/dev", "/proc", "/sys", "/tmp", "/etc"}) {
    if (!MakeDirs(root + d)) return Failed(std::string("mkdir ") + d);
    if (::mount(d, (root + d).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return Failed(std::string("bind ") + d);
    }
  }
  for (const char* l : {"bin", "lib", "lib64", "sbin"}) {
    struct stat st;
    // Names the host lacks are left out. The link targets are relative, so inside the new root
    // they lead to the bound /usr.
    if (::lstat((std::string("/") + l).c_str(), &st) != 0) continue;
    if (::symlink((std::string("usr/") + l).c_str(), (root + "/" + l).c_str()) != 0)
      return Failed(l);
  }
  for (const auto& [from, to] : overlays) {
    if (!MakeDirs(root + to)) return Failed("mkdir " + to);
    if (::mount(from.c_str(), (root + to).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return Failed("bind " + to);
    }
  }
  // chroot leaves the working directory where it was, outside the new root, hence the chdir.
  if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) return Failed("chroot");
  return "";
}

}  // namespace testutil
