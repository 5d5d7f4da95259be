// Test-only: a stand-in for a system policy that refuses the socket
// diagnostics interface (netlink) to a process, as some phones' policies may.
#pragma once

namespace httpapi::testing {

// From now on socket(AF_NETLINK, ...) fails with EPERM on the calling thread
// and on every thread it starts afterwards; other threads are untouched.
// False where no such filter can be installed (no seccomp, or an emulator
// that does not pass it through).
bool RefuseNetlinkToThisThread();

}  // namespace httpapi::testing
