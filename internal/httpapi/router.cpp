#include "internal/httpapi/router.h"

#include <memory>

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace httpapi {
namespace {

std::vector<std::string_view> Split(std::string_view path) {
  // The leading "/" opens the first segment.
  if (path.empty()) return {};
  return base::Split(path.substr(1), '/');
}

}  // namespace

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (base::EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualFoldASCII(n, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(std::string(name));
  return it == path_values.end() ? "" : it->second;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  std::vector<std::string_view> segs = Split(path);
  for (size_t i = 0; i < segs.size(); i++) {
    // An empty last segment is a trailing "/", which is clean.
    if (segs[i].empty() && i + 1 < segs.size()) return false;
    if (segs[i] == "." || segs[i] == "..") return false;
  }
  return true;
}

base::Error Router::Register(std::string pattern, Handler handler) {
  Entry e;
  e.pattern = pattern;
  std::string_view p = pattern;
  if (size_t blank = p.find(' '); blank != std::string_view::npos) {
    e.method = std::string(p.substr(0, blank));
    p = p.substr(blank + 1);
  }
  if (p.empty() || p[0] != '/')
    return base::Error::New("pattern " + base::Quote(pattern) + ": path must begin with /");
  std::vector<std::string_view> segs = Split(p);
  if (!segs.empty() && segs.back().empty()) {
    e.subtree = true;
    segs.pop_back();
  }
  for (std::string_view s : segs) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      e.segments.push_back({std::string(s.substr(1, s.size() - 2)), true});
    } else {
      e.segments.push_back({std::string(s), false});
    }
  }
  for (const Entry& o : entries_) {
    if (o.method == e.method && o.subtree == e.subtree && o.segments.size() == e.segments.size()) {
      bool same = true;
      for (size_t i = 0; i < o.segments.size() && same; i++) {
        same = o.segments[i].wildcard == e.segments[i].wildcard &&
               (o.segments[i].wildcard || o.segments[i].text == e.segments[i].text);
      }
      if (same)
        return base::Error::New("pattern " + base::Quote(pattern) + " conflicts with " +
                                base::Quote(o.pattern));
    }
  }
  e.handler = std::move(handler);
  entries_.push_back(std::move(e));
  return {};
}

std::optional<Router::Match> Router::Lookup(std::string_view method,
                                            std::string_view escaped_path) const {
  if (!IsCleanPath(escaped_path)) return std::nullopt;
  std::vector<std::string_view> escaped = Split(escaped_path);
  std::vector<std::string> segs;
  segs.reserve(escaped.size());
  for (std::string_view s : escaped) {
    // A segment without an escape is its own unescaped text.
    if (s.find('%') == std::string_view::npos) {
      segs.emplace_back(s);
      continue;
    }
    auto u = base::url::PathUnescape(s);
    if (!u.ok()) return std::nullopt;
    segs.push_back(std::move(*u));
  }
  // "/a/b/" has segments a, b, "": the last one only matters for exact
  // patterns, which it never matches when empty under a wildcard.
  const Entry* best = nullptr;
  auto more_specific = [](const Entry& a, const Entry& b) {
    // Longer exact patterns beat the subtrees they lie in; position by
    // position a literal beats a wildcard; then a method beats none.
    size_t n = std::min(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < n; i++) {
      if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
    }
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    if (a.subtree != b.subtree) return !a.subtree;
    return !a.method.empty() && b.method.empty();
  };
  for (const Entry& e : entries_) {
    // The segment count rules out most patterns at the price of a compare.
    if (e.subtree ? segs.size() < e.segments.size() + 1 : segs.size() != e.segments.size())
      continue;
    if (!e.method.empty() && e.method != method && !(e.method == "GET" && method == "HEAD"))
      continue;
    bool ok = true;
    for (size_t i = 0; i < e.segments.size() && ok; i++) {
      ok = e.segments[i].wildcard ? !segs[i].empty() : e.segments[i].text == segs[i];
    }
    if (!ok) continue;
    if (best == nullptr || more_specific(e, *best)) best = &e;
  }
  if (best == nullptr) return std::nullopt;
  Match m{best->pattern, &best->handler, {}};
  for (size_t i = 0; i < best->segments.size(); i++) {
    if (best->segments[i].wildcard) m.values[best->segments[i].text] = segs[i];
  }
  return m;
}

}  // namespace httpapi
