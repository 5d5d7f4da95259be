// Linked into every unit-test program: each test process gets a runtime
// directory of its own, so that tests running side by side never meet in
// the machine's shared one (one test's progress file or cancel request would
// reach another's update of the same group). A process that is handed a
// directory keeps it: a test re-run in a private namespace shares its
// parent's, and tests that need a particular value set it themselves.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateDevRoot {
 public:
  PrivateDevRoot() {
    if (::getenv("TRAVOLEN_DEV_ROOT") != nullptr) return;
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    std::string dir = (ec ? std::filesystem::path("/tmp") : tmp) / "travolen-dev-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    owner_ = ::getpid();
    ::setenv("TRAVOLEN_DEV_ROOT", dir_.c_str(), 1);
  }
  ~PrivateDevRoot() {
    // A forked child that exits normally must not take the parent's away.
    if (dir_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateDevRoot(const PrivateDevRoot&) = delete;
  PrivateDevRoot& operator=(const PrivateDevRoot&) = delete;

 private:
  std::string dir_;
  pid_t owner_ = 0;
};

const PrivateDevRoot private_dev_root;

}  // namespace
