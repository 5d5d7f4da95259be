// The reader's view of a Clash document, shared by the document reader
// (clash.cpp) and the outbound mappings (clash_outbounds.h): the tree that the
// parser's events build, a node of it, one mapping's members with merge keys
// flattened, and the builder of the core's JSON objects. Everything here pays
// for what it takes from the reading's budget (State).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/corefmt/record.h"

namespace convert::clash {

using base::Error;
using base::json::Value;
using corefmt::Kind;

// What one reading may still take, and where its document came from. YAML
// aliases let a small document name one large value many times; every key and
// text the reader takes is paid for, so the work and the records stay within a
// few times the document's size.
struct State {
  // The folder of the local file the user named, when the document is one;
  // nullopt for a download, pasted text or an API body, whose file paths were
  // chosen by whoever wrote the document and are never read.
  std::optional<std::string> file_dir;
  size_t budget = 0;
  bool exhausted = false;
  std::string fault;  // the first fault of the proxy being converted

  bool Take(size_t n) {
    if (exhausted || n > budget) {
      exhausted = true;
      return false;
    }
    budget -= n;
    return true;
  }
  void Fault(std::string what) {
    if (fault.empty()) fault = std::move(what);
  }
};

constexpr size_t kKeyCost = 16;  // a key or value taken, beyond its bytes
// Merge keys ("<<") may chain; a chain longer than this is not followed.
constexpr int kMaxMergeDepth = 8;

// The document as a tree of plain records, built from the parser's events.
// yaml-cpp's own node graph takes some fifty bytes of memory per byte of
// YAML, several times what this one takes; an alias shares the node it names
// instead of copying it.
constexpr uint32_t kNone = UINT32_MAX;

class Tree {
 public:
  enum class Kind : uint8_t { kNull, kScalar, kSequence, kMap };
  struct Node {
    Kind kind = Kind::kNull;
    std::string scalar;
    std::vector<uint32_t> items;  // a sequence's elements; a map's keys and values, alternating
  };
  std::vector<Node> nodes;
  uint32_t root = kNone;
};

// A node of a Tree, or no node (IsDefined false), with the few questions the
// reader asks of it.
class Y {
 public:
  Y() = default;
  Y(const Tree* tree, uint32_t id) : tree_(tree), id_(id) {}

  bool IsDefined() const { return tree_ != nullptr && id_ != kNone; }
  bool IsNull() const { return Is(Tree::Kind::kNull); }
  bool IsScalar() const { return Is(Tree::Kind::kScalar); }
  bool IsSequence() const { return Is(Tree::Kind::kSequence); }
  bool IsMap() const { return Is(Tree::Kind::kMap); }
  // REQUIRES: IsScalar().
  const std::string& Scalar() const { return node().scalar; }
  // Elements of a sequence, pairs of a map, 0 otherwise.
  size_t size() const {
    if (IsSequence()) return node().items.size();
    if (IsMap()) return node().items.size() / 2;
    return 0;
  }
  // REQUIRES: IsSequence() and i < size().
  Y Item(size_t i) const { return Y(tree_, node().items[i]); }
  // REQUIRES: IsMap() and i < size().
  Y Key(size_t i) const { return Y(tree_, node().items[2 * i]); }
  Y Value(size_t i) const { return Y(tree_, node().items[2 * i + 1]); }

 private:
  bool Is(Tree::Kind k) const { return IsDefined() && node().kind == k; }
  const Tree::Node& node() const { return tree_->nodes[id_]; }

  const Tree* tree_ = nullptr;
  uint32_t id_ = kNone;
};

// YAML's boolean spellings, as yaml-cpp reads them.
bool DecodeBool(const Y& n, bool& out);
std::string_view ScalarOf(const Y& n);
// The value of `key` among `map`'s own members, or no node.
Y DirectMember(const Y& map, std::string_view key);
bool PeekFlag(const Y& n);

// One mapping of the document (a proxy or one of its option blocks) with its
// members flattened once, merge keys included: Clash documents share common
// options through "<<: *anchor", and a member written in the mapping itself
// wins over a merged one. The getters record the first fault in the State
// and return zero values after it.
class Fields {
 public:
  Fields(const Y& map, State& st, std::string prefix) : st_(&st), prefix_(std::move(prefix)) {
    Flatten(map, 0);
  }

  Y Get(std::string_view key) const {
    for (const auto& [k, v] : members_) {
      if (k == key) return v;
    }
    return Y();
  }
  bool Has(std::string_view key) const {
    Y n = Get(key);
    return n.IsDefined() && !n.IsNull();
  }

  // A text member; "" when absent or null.
  std::string Text(std::string_view key) {
    Y n = Get(key);
    if (!n.IsDefined() || n.IsNull()) return {};
    if (!n.IsScalar()) {
      Fault(key, "is not a text");
      return {};
    }
    if (!st_->Take(n.Scalar().size() + kKeyCost)) return {};
    return n.Scalar();
  }

  std::optional<bool> Flag(std::string_view key) {
    Y n = Get(key);
    if (!n.IsDefined() || n.IsNull()) return std::nullopt;
    bool b = false;
    if (!DecodeBool(n, b)) {
      Fault(key, "is not a boolean");
      return std::nullopt;
    }
    return b;
  }
  bool On(std::string_view key) { return Flag(key).value_or(false); }

  std::optional<int64_t> Integer(std::string_view key) {
    Y n = Get(key);
    if (!n.IsDefined() || n.IsNull()) return std::nullopt;
    if (n.IsScalar()) {
      base::Result<int64_t> v = base::ParseInt(n.Scalar(), 10, 64);
      if (v.ok()) return *v;
    }
    Fault(key, "is not an integer");
    return std::nullopt;
  }

  // A list of texts; one text counts as a list of one.
  std::vector<std::string> Texts(std::string_view key) {
    std::vector<std::string> out;
    Y n = Get(key);
    if (!n.IsDefined() || n.IsNull()) return out;
    if (n.IsScalar()) {
      if (st_->Take(n.Scalar().size() + kKeyCost)) out.push_back(n.Scalar());
      return out;
    }
    if (!n.IsSequence()) {
      Fault(key, "is not a list");
      return out;
    }
    for (size_t i = 0; i < n.size(); ++i) {
      const Y item = n.Item(i);
      if (!item.IsScalar()) {
        Fault(key, "is not a list of texts");
        return {};
      }
      if (!st_->Take(item.Scalar().size() + kKeyCost)) return {};
      out.push_back(item.Scalar());
    }
    return out;
  }

  // A mapping of header names to one text or a list of texts, in written order.
  std::vector<std::pair<std::string, std::vector<std::string>>> Headers(std::string_view key) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    Fields headers = Sub(key);
    for (const auto& [name, value] : headers.members_) {
      std::vector<std::string> values = headers.Texts(name);
      if (!st_->Take(name.size() + kKeyCost)) return {};
      out.emplace_back(std::string(name), std::move(values));
    }
    return out;
  }

  // A nested mapping; an absent or null one reads as empty.
  Fields Sub(std::string_view key) {
    Y n = Get(key);
    if (n.IsDefined() && !n.IsNull() && !n.IsMap()) Fault(key, "is not a mapping");
    return Fields(n.IsMap() ? n : Y(), *st_, prefix_ + std::string(key) + ".");
  }

  void Fault(std::string_view key, std::string_view what) {
    st_->Fault("\"" + prefix_ + std::string(key) + "\" " + std::string(what));
  }
  State& state() { return *st_; }
  const State& state() const { return *st_; }

 private:
  void Flatten(const Y& map, int depth) {
    if (!map.IsMap() || depth > kMaxMergeDepth) return;
    std::vector<Y> merges;
    for (size_t i = 0; i < map.size(); ++i) {
      if (!st_->Take(kKeyCost)) return;
      if (!map.Key(i).IsScalar()) continue;
      std::string_view key = map.Key(i).Scalar();
      if (key == "<<") {
        merges.push_back(map.Value(i));
        continue;
      }
      // Own members come first, and a merged member never hides one already
      // taken; the first of two equal keys wins.
      if (seen_.insert(key).second) members_.emplace_back(key, map.Value(i));
    }
    for (const Y& m : merges) {
      if (m.IsMap()) {
        Flatten(m, depth + 1);
      } else if (m.IsSequence()) {
        for (size_t i = 0; i < m.size(); ++i) Flatten(m.Item(i), depth + 1);
      }
    }
  }

  State* st_;
  std::string prefix_;
  std::vector<std::pair<std::string_view, Y>> members_;
  std::unordered_set<std::string_view> seen_;
};

// Builds a JSON object member by member, in the order the core writes.
class Obj {
 public:
  Obj& Add(std::string key, Value v) {
    m_.push_back({std::move(key), std::move(v)});
    return *this;
  }
  Obj& Text(std::string key, std::string v) {
    if (!v.empty()) Add(std::move(key), Value(std::move(v)));
    return *this;
  }
  Obj& True(std::string key, bool on) {
    if (on) Add(std::move(key), Value(true));
    return *this;
  }
  Obj& Int(std::string key, std::optional<int64_t> v) {
    if (v.has_value() && *v != 0) Add(std::move(key), Value(static_cast<long long>(*v)));
    return *this;
  }
  Obj& List(std::string key, const std::vector<std::string>& items) {
    if (items.empty()) return *this;
    Value::Array a;
    a.reserve(items.size());
    for (const std::string& s : items) a.emplace_back(s);
    return Add(std::move(key), Value(std::move(a)));
  }
  Obj& Maybe(std::string key, std::optional<Value> v) {
    if (v.has_value()) Add(std::move(key), std::move(*v));
    return *this;
  }
  bool empty() const { return m_.empty(); }
  Value Done() { return Value(std::move(m_)); }

 private:
  Value::Object m_;
};

}  // namespace convert::clash
