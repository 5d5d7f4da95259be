// Redaction of the texts that reach logs, error displays and the diagnostics
// archive. Subscription links, node share links, passwords, UUIDs, private
// keys and the lists of proxied apps are hidden behind fixed placeholders
// before anything is written. Every function here is pure, never fails and is
// safe to call from any thread; applying one twice gives the same text as
// applying it once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace logfile {

// The fixed placeholders.
inline constexpr std::string_view kSecretPlaceholder = "***";
inline constexpr std::string_view kPrivateKeyPlaceholder = "[私钥已隐藏]";
inline constexpr std::string_view kSubscriptionLinkPlaceholder = "[订阅链接已隐藏]";
inline constexpr std::string_view kNodeLinkPlaceholder = "[节点链接已隐藏]";

// The most code points a log message keeps; a longer one is cut and ends in
// an ellipsis.
inline constexpr size_t kMaxMessageRunes = 1024;

// Hides every secret of `text`: a text that is wholly a JSON object or array
// is rewritten with its sensitive members replaced (members sorted, indented
// by two spaces, one final newline); then private key blocks, URL user
// information, secret query parameters, authorization headers, secret-looking
// key/value pairs, http(s) links and links of any other scheme. A byte that
// is not UTF-8 is matched like any other character and kept where no match
// covers it.
std::string RedactText(std::string_view text);

// RedactText, then every run of white space collapsed to one space (no line
// breaks, nothing leading or trailing), then cut to kMaxMessageRunes code
// points followed by "…" when longer.
std::string RedactMessage(std::string_view text);

// Replaces private key blocks: a block from a begin marker to its end marker
// (or to the end of the text when the end is missing) and, for a block whose
// beginning was cut off, everything from the start of the text to the end
// marker.
std::string RedactPEM(std::string_view text);

// The JSON walk of RedactText: `value` with its secrets replaced. `parent` is
// the normalised name of the member that holds `value` ("" at the top).
base::json::Value RedactJSON(const base::json::Value& value, std::string_view parent);

}  // namespace logfile
