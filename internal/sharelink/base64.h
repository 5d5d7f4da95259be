// Base64 of RFC 4648 as share links and subscriptions use it. Links and
// subscription bodies arrive in any of four forms — the standard or the
// URL-safe alphabet, each with or without "=" padding — and nothing in the
// text says which, so DecodeBase64 tries them all; the conversion of imported
// content reuses it for whole subscription bodies. Decoding follows Go's
// encoding/base64: line feeds and carriage returns inside the text are
// skipped, and unused low bits of the last group are not checked. Pure
// functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sharelink {

// The standard alphabet with "=" padding (Go's StdEncoding).
std::string EncodeBase64Std(std::string_view data);
// The URL-safe alphabet without padding (Go's RawURLEncoding).
std::string EncodeBase64RawURL(std::string_view data);

// The lenient decoding of links and subscriptions: tries the URL-safe alphabet
// without padding, the URL-safe alphabet with padding, the standard alphabet
// without padding and the standard alphabet with padding, in this order, and
// returns the first that decodes the whole text; nullopt when none does. The
// empty text decodes to the empty text.
std::optional<std::string> DecodeBase64(std::string_view text);

// DecodeBase64, successful only when the decoded text holds ":" (the
// "method:password" or "user:password" form of a link's user info).
std::optional<std::string> DecodeUserInfo(std::string_view text);

}  // namespace sharelink
