// The text that `travolenctl help` prints, and each group's own.
#pragma once

#include <optional>
#include <string_view>

namespace travolenctl {

// The usage text without its final line feed.
std::string_view UsageText();

// The usage text of one command group ("sub", "logs", ...) without its final
// line feed; nullopt for a name that is no group.
std::optional<std::string_view> GroupUsageText(std::string_view group);

}  // namespace travolenctl
