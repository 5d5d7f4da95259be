// Request routing by method and path pattern, with the matching rules of Go's
// ServeMux: a pattern is "[METHOD ]/seg/seg", a segment "{name}" matches one
// non-empty segment, a pattern ending in "/" matches every path below it
// ("/" matches everything), a pattern with a method beats one without, and of
// two patterns that match, the one whose segments are more specific wins (a
// literal beats a wildcard, position by position). A GET pattern also serves
// HEAD. Paths that are not clean ("//", "/./", "/../", a trailing "/." or
// "/..") match nothing: the caller answers them as unknown rather than
// redirecting. Registration happens before serving; lookups are then
// read-only and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpapi/request.h"

namespace httpapi {

class Router {
 public:
  struct Match {
    std::string pattern;  // as registered
    const Handler* handler = nullptr;
    std::map<std::string, std::string> values;
  };

  // Fails for a malformed pattern or one registered twice.
  base::Error Register(std::string pattern, Handler handler);
  // The best pattern for method and escaped path (each segment is unescaped
  // before it is compared); nullopt when none matches.
  std::optional<Match> Lookup(std::string_view method, std::string_view escaped_path) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Entry {
    std::string pattern;
    std::string method;  // "" for every method
    std::vector<Segment> segments;
    bool subtree = false;  // ends in "/"
    Handler handler;
  };
  std::vector<Entry> entries_;
};

// Whether `path` has no empty, "." or ".." segment (the root "/" is clean).
bool IsCleanPath(std::string_view path);

}  // namespace httpapi
