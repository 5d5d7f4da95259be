/*
 * Gives tests a live core as a child process, and a scratch control-group file for it to be moved
 * through. The constructor cannot return a failure, so it leaves the error in err_ and pid_ at -1.
 * Later calls depend on pid_ alone, or on the record file beside the executable.
 */
#include "testing/fakecore/running.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "testing/fakecore/fakecore.h"

namespace fakecore {

std::string IsolateControlGroups() {
  auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  // Has to come before the tmpfs mount: while "/" is shared, a mount made here would propagate
  // back to the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("make-rprivate");
  if (::mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, "mode=0755") != 0) return failed("tmpfs");
  int fd = ::open("/sys/fs/cgroup/cgroup.procs", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return failed("create cgroup.procs");
  ::close(fd);
  return "";
}

RunningCore::RunningCore(const std::string& exe, const std::string& config, const std::string& log)
    : exe_(exe) {
  auto out = base::OpenFile(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!out.ok()) {
    err_ = out.error();
    return;
  }
  base::SpawnOptions opts;
  opts.argv = {exe, "run", "--disable-color", "-c", config};
  opts.new_session = true;
  opts.std_in = base::StdStream::Null();
  opts.std_out = base::StdStream::Fd(out->get());
  opts.std_err = base::StdStream::Fd(out->get());
  auto child = base::Spawn(opts);
  if (!child.ok()) {
    err_ = child.error();
    return;
  }
  pid_ = child->pid;
}

bool RunningCore::WaitListening() const {
  // 2000 rounds of 5 ms make the limit of about 10 s.
  for (int i = 0; i < 2000; ++i) {
    if (!RecordEvents(exe_, "listen").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void RunningCore::Stop() {
  // Without this guard, kill(-1) would signal every process the test may signal. It also makes a
  // repeated Stop(), or one after a failed start, harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace fakecore
