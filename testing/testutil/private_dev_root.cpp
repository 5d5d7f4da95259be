// Linked into every unit-test program: each test process gets a runtime
// directory of its own, so that tests running side by side never meet in
// the machine's shared one (one test's progress file or cancel request would
// reach another's update of the same group). A process that is handed a
// directory keeps it: a test re-run in a private namespace shares its
// parent's, and tests that need a particular value set it themselves.
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "testing/testutil/testutil.h"

namespace {

class PrivateDevRoot {
 public:
  PrivateDevRoot() {
    if (::getenv("TRAVOLEN_DEV_ROOT") != nullptr) return;
    dir_ = std::make_unique<testutil::TempDir>();
    owner_ = ::getpid();
    ::setenv("TRAVOLEN_DEV_ROOT", dir_->path().c_str(), 1);
  }
  ~PrivateDevRoot() {
    // A forked child that exits normally must not take the parent's away.
    if (dir_ != nullptr && ::getpid() != owner_) (void)dir_.release();
  }
  PrivateDevRoot(const PrivateDevRoot&) = delete;
  PrivateDevRoot& operator=(const PrivateDevRoot&) = delete;

 private:
  std::unique_ptr<testutil::TempDir> dir_;
  pid_t owner_ = 0;
};

const PrivateDevRoot private_dev_root;

}  // namespace
