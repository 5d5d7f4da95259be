// URLs as share links need them: the generic syntax of RFC 3986 split and
// percent-escaped with exactly the rules of Go's net/url, because the links
// this system writes and reads are exchanged with clients built on that
// package, and a byte escaped differently changes a password or a tag. This is
// the one URL unit of the system. It splits a URL into scheme, user info, host,
// path, query and fragment (Parse), escapes and unescapes each part by its own
// rules (Escape, Unescape), and reads and writes query strings (ParseQuery,
// EncodeQuery: keys in ascending byte order). Unlike Go, no error text here
// ever quotes the input: a link holds passwords and tokens, and these texts
// end up in diagnostics and history; and an IPv6 zone may hold escaped
// non-ASCII bytes, as Escape writes them. Pure functions, safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace sharelink::url {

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
// kQueryComponent. Fails with "invalid URL escape" for a "%" not followed by
// two hexadecimal digits, and in kHost/kZone with "invalid character in host
// name" for a byte the host may not hold, as Go's unescape does.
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

// A parsed URL. Texts are unescaped except raw_query, which stays as written
// (read it with ParseQuery).
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" without "//"
  std::optional<Userinfo> user;
  std::string host;  // host or host:port, brackets of an IPv6 literal kept
  std::string path;
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port text after the host's last ":" (digits only), or "".
  std::string Port() const;
  // ParseQuery(raw_query).
  Values Query() const;
};

// Go's url.Parse: the fragment is split off at the first "#", the scheme (a
// letter, then letters, digits, + - .) before the first ":", the authority
// after "//" up to the next "/", the user info before its last "@". Failures,
// none of which repeat any part of the input: "net/url: invalid control
// character in URL", "missing protocol scheme", "first path segment in URL
// cannot contain colon", "net/url: invalid userinfo", "missing ']' in host",
// "invalid port after host", "invalid character in host name", "invalid URL
// escape".
base::Result<URL> Parse(std::string_view raw);

}  // namespace sharelink::url
