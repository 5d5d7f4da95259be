#pragma once

#include <string>

namespace base {

// A random version-4 UUID in lower-case hex, 8-4-4-4-12, from OpenSSL's
// random source (the kernel's when that fails: ids must not collide, they
// need not be secret).
std::string NewUUID();

}  // namespace base
