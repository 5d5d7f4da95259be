// The text that `travolenctl help` prints.
#pragma once

#include <string_view>

namespace travolenctl {

// The usage text without its final line feed.
std::string_view UsageText();

}  // namespace travolenctl
