// URLs with exactly the rules of Go's net/url, the one URL unit of the system:
// share links, subscription and proxy URLs, redirect targets and the core's
// control address are all read here, because they are exchanged with programs
// built on that package and a byte split or escaped differently changes a
// password, a tag or the server that gets the request. It splits a URL into
// scheme, user info, host, path, query and fragment (Parse), escapes and
// unescapes each part by its own rules (Escape, Unescape), reads and writes
// query strings (ParseQuery, EncodeQuery), resolves a reference against the
// URL it came from (ResolveReference, for a redirect's Location), and gives the
// texts an HTTP client needs (String, RequestTarget, HostPort, SameOrigin).
// Unlike Go, no failure text repeats any part of the input unless the caller
// asks for Go's texts (ErrorText::kGo): links and subscription URLs hold
// passwords and tokens, and these texts end up in logs and diagnostics. Also
// unlike Go, an IPv6 zone may hold escaped non-ASCII bytes, as Escape writes
// them, so that every link written here reads back. Every
// function is pure and thread-safe. Namespace base::url, so that callers write
// url::Parse as Go code writes url.Parse.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base::url {

// The code of every failure produced here.
inline constexpr std::string_view kCodeInvalid = "url.invalid";

// The part of a URL a text is escaped for; each has its own set of bytes that
// stay as they are (Go's shouldEscape modes).
enum class Encoding {
  kPath,            // path: letters, digits, - _ . ~ $ & + , / : ; = @
  kPathSegment,     // one path segment: as kPath without / ; ,
  kHost,            // host: letters, digits, - _ . ~ ! $ & ' ( ) * + , ; = : [ ] < > "
  kZone,            // IPv6 zone: as kHost
  kUserPassword,    // user name or password: letters, digits, - _ . ~ $ & + , ; =
  kQueryComponent,  // query key or value: letters, digits, - _ . ~ (space as "+")
  kFragment,        // fragment: letters, digits, - _ . ~ $ & + , / : ; = ? @ ! ( ) *
};

// Percent-escapes every byte of `s` that `mode` does not keep, as "%" and two
// upper-case hexadecimal digits; in kQueryComponent a space becomes "+".
std::string Escape(std::string_view s, Encoding mode);

// Reverses Escape: "%XX" becomes its byte; "+" becomes a space only in
// kQueryComponent. Fails (kCodeInvalid) with "invalid URL escape" for a "%"
// not followed by two hexadecimal digits, and in kHost/kZone with "invalid
// character in host name" for a byte the host may not hold, as Go's unescape
// does.
base::Result<std::string> Unescape(std::string_view s, Encoding mode);

// Go's url.QueryEscape / QueryUnescape / PathEscape / PathUnescape.
std::string QueryEscape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// A query as Go's url.Values: each key with its values in order of appearance;
// keys iterate in ascending byte order, which is the order EncodeQuery writes.
using Values = std::map<std::string, std::vector<std::string>>;

// The first value of `key`, or "" when the key is absent.
std::string Get(const Values& v, std::string_view key);

// Go's url.ParseQuery, keeping what it could read: pairs split at "&", key and
// value at the first "=", both query-unescaped. A pair holding ";" or one that
// does not unescape is skipped; empty pairs are skipped.
Values ParseQuery(std::string_view query);

// Go's url.ParseQuery where its error counts: the first pair that holds ";"
// ("invalid semicolon separator in query") or does not unescape ("invalid
// URL escape") fails the whole query (kCodeInvalid). No text repeats the
// input, which may hold credentials.
base::Result<Values> ParseQueryStrict(std::string_view query);
// Go's Values.Encode: key=value pairs joined by "&", keys in ascending byte
// order, values in their order, both QueryEscape'd. "" for no values.
std::string EncodeQuery(const Values& v);

// User information of a URL, already unescaped.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;  // the user info held a ":"

  bool operator==(const Userinfo&) const = default;
};

// A parsed URL (Go's url.URL). Texts are unescaped except raw_path,
// raw_query and raw_fragment, which stay as written.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" without "//"
  std::optional<Userinfo> user;
  bool omit_host = false;  // "scheme:/path" had no authority; String writes none
  std::string host;        // host or host:port, brackets of an IPv6 literal kept
  std::string path;        // unescaped
  std::string raw_path;    // the path as written, only when Escape(path, kPath) would differ
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // unescaped
  std::string
      raw_fragment;  // the fragment as written, only when Escape(fragment, kFragment) would differ

  bool operator==(const URL&) const = default;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port text after the host's last ":" (digits only), or "".
  std::string Port() const;
  // ParseQuery(raw_query).
  Values Query() const;
  // Go's EscapedPath: raw_path when it is a valid escaping of path, otherwise
  // path escaped with kPath.
  std::string EscapedPath() const;
  // Go's EscapedFragment, as EscapedPath for the fragment.
  std::string EscapedFragment() const;
  // Go's URL.String: the URL as text, user info and fragment included.
  std::string String() const;
};

// Which texts a Parse failure has.
enum class ErrorText {
  // The reason only ("invalid port after host"): no part of the input.
  kPrivate,
  // Go's *url.Error text, `parse "<raw>": invalid port ":x" after host`, for
  // inputs that hold no secret.
  kGo,
};

// Go's url.Parse: the fragment is split off at the first "#", the scheme (a
// letter, then letters, digits, + - .) before the first ":", the authority
// after "//" up to the next "/", the user info before its last "@". Failures
// (kCodeInvalid), in their kPrivate texts: "net/url: invalid control
// character in URL", "missing protocol scheme", "first path segment in URL
// cannot contain colon", "net/url: invalid userinfo", "missing ']' in host",
// "invalid port after host", "invalid character in host name", "invalid URL
// escape".
base::Result<URL> Parse(std::string_view raw, ErrorText text = ErrorText::kPrivate);

// Go's URL.ResolveReference (RFC 3986 section 5.2): `ref` resolved against
// `from`, dot segments removed.
URL ResolveReference(const URL& from, const URL& ref);

// Parse(ref) resolved against `from`, as an HTTP client reads a Location.
// Fails as Parse does.
base::Result<URL> ResolveReference(const URL& from, std::string_view ref);

// The port of `u`, or the well-known port of its scheme ("80" for http, "443"
// for https, "1080" for socks5 and socks5h, "" for others).
std::string EffectivePort(const URL& u);

// The dial address "host:port": Hostname with the effective port, an IPv6
// literal in brackets.
std::string HostPort(const URL& u);

// Same scheme, same host name without regard to case, same effective port.
bool SameOrigin(const URL& a, const URL& b);

// The request target of an origin-form HTTP request (Go's RequestURI): the
// escaped path ("/" when empty) and the query. Unlike Go, bytes of the query
// that may not stand in a request line (space, quotes, non-ASCII, ...) are
// percent-escaped; "%" stays, so escapes already written are kept.
std::string RequestTarget(const URL& u);

// The request target of an absolute-form request through an HTTP proxy:
// "scheme://host" and RequestTarget, never the user info or the fragment.
std::string AbsoluteRequestTarget(const URL& u);

}  // namespace base::url
