#include "internal/provider/document.h"

#include <optional>
#include <unordered_map>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/provider/registry.h"

namespace provider {
namespace {

using base::Error;
using base::json::Value;
using corefmt::Kind;
using corefmt::LastMember;

// An outbound's server and port as its decoding read them, so that the
// validation right after need not read the options again.
struct ServerFields {
  std::string server;
  uint16_t port = 0;
};
using KnownServers = std::vector<std::optional<ServerFields>>;

Error DecodeList(const corefmt::DecodeContext& registries, Kind kind, Value* list,
                 std::string_view member, std::string_view go_type, std::vector<corefmt::Node>& out,
                 KnownServers* known) {
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) {
    return base::json::TypeError(
        base::json::KindName(*list), go_type,
        base::json::Field{.record = "Options", .path = std::string(member)});
  }
  out.reserve(list->array().size());
  if (known != nullptr) known->reserve(list->array().size());
  for (Value& item : list->array()) {
    base::Result<corefmt::Decoded> d = corefmt::DecodeTyped(registries, kind, std::move(item));
    if (!d.ok()) return d.error();
    if (known != nullptr) {
      // Only when the validation would read the options as the same type.
      const bool same = d->info == corefmt::TypeInfoOf(kind, d->node);
      known->push_back(same ? std::optional<ServerFields>({d->typed.server, d->typed.server_port})
                            : std::nullopt);
    }
    out.push_back(std::move(d->node));
  }
  return {};
}

Error ValidateWith(const Document& doc, const KnownServers* known, size_t checked_outbounds = 0);

std::string Indexed(std::string_view what, size_t i) {
  return std::string(what) + "[" + std::to_string(i) + "]";
}

// Gives each node its tag in normal form (trimmed; the type when blank), a
// name already taken numbered "_2", "_3" and on past every name taken.
// `counts` holds how often each name was taken in this pass; `taken_before`
// how often a name missing from it was taken by nodes this pass does not
// rename (1 or 0).
template <typename TakenBefore>
void NormalizeNames(std::vector<corefmt::Node>& nodes, std::unordered_map<std::string, int>& counts,
                    const TakenBefore& taken_before) {
  auto count_of = [&](const std::string& name) -> int {
    if (auto it = counts.find(name); it != counts.end()) return it->second;
    return taken_before(name);
  };
  for (corefmt::Node& node : nodes) {
    std::string name(base::TrimSpace(node.tag));
    if (name.empty()) name = node.type;
    const int count = count_of(name) + 1;
    counts[name] = count;
    if (count == 1) {
      node.tag = std::move(name);
      continue;
    }
    for (int k = count;; ++k) {
      std::string candidate = name + "_" + std::to_string(k);
      if (count_of(candidate) != 0) continue;
      counts[candidate] = 1;
      node.tag = std::move(candidate);
      break;
    }
  }
}

void NormalizeList(std::vector<corefmt::Node>& nodes,
                   std::unordered_map<std::string, int>& counts) {
  NormalizeNames(nodes, counts, [](const std::string&) { return 0; });
}

// One list of the document as Write with indent lays it out, each node's
// members written where they are instead of copied into one large value
// first: a group can hold thousands of nodes.
void AppendNode(std::string& out, const corefmt::Node& node) {
  out += "{";
  bool first = true;
  corefmt::EncodeMembers(node, [&](std::string_view key, const Value& v) {
    out += first ? "\n      " : ",\n      ";
    first = false;
    base::json::AppendString(out, key);
    out += ": ";
    base::json::AppendIndented(out, v, 3);
  });
  out += "\n    }";
}

void AppendList(std::string& out, std::string_view name, const std::vector<corefmt::Node>& nodes) {
  out += "\n  ";
  base::json::AppendString(out, name);
  out += ": [";
  for (size_t i = 0; i < nodes.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    AppendNode(out, nodes[i]);
  }
  out += nodes.empty() ? "]" : "\n  ]";
}

std::string Encode(const Document& doc) {
  std::string out = "{";
  AppendList(out, "outbounds", doc.outbounds);
  if (!doc.endpoints.empty()) {
    out += ",";
    AppendList(out, "endpoints", doc.endpoints);
  }
  out += "\n}\n";
  return out;
}

}  // namespace

Error CheckTag(std::string_view tag, std::unordered_set<std::string>& seen) {
  std::string_view trimmed = base::TrimSpace(tag);
  if (trimmed.empty()) return Error::New("missing tag");
  if (trimmed.find_first_of("\r\n\t") != std::string_view::npos) {
    return Error::New("tag contains control characters");
  }
  auto [it, inserted] = seen.emplace(trimmed);
  if (!inserted) return Error::New("duplicate tag " + base::Quote(trimmed));
  return {};
}

namespace {

// ParseDocument after the parse.
base::Result<Document> DecodeDocument(Value& root) {
  Document doc;
  KnownServers known;
  if (!root.is_null()) {
    if (!root.is_object()) {
      return base::json::TypeError(base::json::KindName(root), "option.Options", {});
    }
    const corefmt::DecodeContext registries = Context();
    if (Error e = DecodeList(registries, Kind::kOutbound, LastMember(root, "outbounds"),
                             "outbounds", "[]option.Outbound", doc.outbounds, &known);
        !e.ok()) {
      return e;
    }
    if (Error e = DecodeList(registries, Kind::kEndpoint, LastMember(root, "endpoints"),
                             "endpoints", "[]option.Endpoint", doc.endpoints, nullptr);
        !e.ok()) {
      return e;
    }
  }
  if (doc.empty()) return Error::New("no servers found");
  if (Error e = ValidateWith(doc, &known); !e.ok()) return e;
  return doc;
}

}  // namespace

base::Result<Document> ParseDocument(const base::Context& ctx, std::string_view bytes) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  base::Result<Value> root = corefmt::ParseJSON(bytes);
  if (!root.ok()) return root.error();
  return DecodeDocument(*root);
}

base::Result<Document> Load(const base::Context& ctx, const std::string& path) {
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  return ParseDocument(ctx, *bytes);
}

base::Result<Document> ParseAllowEmpty(const base::Context& ctx, std::string_view bytes) {
  base::Result<Value> root = base::json::Parse(bytes);
  if (!root.ok()) return root.error();
  if (!root->is_null() && !root->is_object()) {
    return base::json::TypeError(base::json::KindName(*root), "map[string]json.RawMessage", {});
  }
  if (root->is_object() && !root->object().empty()) {
    bool only_lists = true;
    for (const base::json::Member& m : root->object()) {
      only_lists = only_lists && (m.key == "outbounds" || m.key == "endpoints");
    }
    if (only_lists) {
      bool any_node = false;
      for (std::string_view key : {"outbounds", "endpoints"}) {
        const Value* list = LastMember(*root, key);
        if (list == nullptr || list->is_null()) continue;
        if (!list->is_array()) {
          return base::json::TypeError(base::json::KindName(*list), "[]json.RawMessage", {});
        }
        any_node = any_node || !list->array().empty();
      }
      if (!any_node) return Document{};
    }
  }
  // The text already parsed as strict JSON, so it holds no comment to strip
  // and a second parse would build the same tree: decode this one. A large
  // group is read on every node command, and the parse is most of the cost.
  if (Error e = ctx.Err(); !e.ok()) return e;
  return DecodeDocument(*root);
}

base::Result<Document> LoadAllowEmpty(const base::Context& ctx, const std::string& path) {
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  return ParseAllowEmpty(ctx, *bytes);
}

namespace {

// Select over the text without decoding the nodes that are not selected;
// nullopt when the long way must decide.
std::optional<Document> SelectFromText(std::string_view bytes, std::string_view tag) {
  std::optional<std::vector<base::json::RawMember>> top = base::json::SkimObject(bytes);
  if (!top) return std::nullopt;
  std::string_view lists[2];  // outbounds, endpoints; the last member of a name counts
  for (const base::json::RawMember& m : *top) {
    const std::string name = base::json::UnquoteLiteral(m.name);
    if (name == "outbounds") lists[0] = m.value;
    if (name == "endpoints") lists[1] = m.value;
  }
  const corefmt::DecodeContext registries = Context();
  Document out;
  std::unordered_set<std::string> seen;
  size_t count = 0;
  for (int k = 0; k < 2; ++k) {
    if (lists[k].empty() || lists[k] == "null") continue;
    std::optional<std::vector<std::string_view>> nodes = base::json::SkimArray(lists[k]);
    if (!nodes) return std::nullopt;
    count += nodes->size();
    seen.reserve(count);
    for (std::string_view node : *nodes) {
      std::optional<std::vector<base::json::RawMember>> members = base::json::SkimObject(node);
      if (!members) return std::nullopt;
      std::string node_tag;
      for (const base::json::RawMember& m : *members) {
        // A null tag leaves the tag as it was.
        if (m.value == "null" || base::json::UnquoteLiteral(m.name) != "tag") continue;
        if (m.value.front() != '"') return std::nullopt;
        node_tag = base::json::UnquoteLiteral(m.value);
      }
      if (!CheckTag(node_tag, seen).ok()) return std::nullopt;
      if (node_tag != tag) continue;
      base::Result<Value> parsed = base::json::Parse(node);
      if (!parsed.ok()) return std::nullopt;
      base::Result<corefmt::Node> decoded = corefmt::Decode(
          registries, k == 0 ? Kind::kOutbound : Kind::kEndpoint, std::move(*parsed));
      if (!decoded.ok()) return std::nullopt;
      (k == 0 ? out.outbounds : out.endpoints).push_back(std::move(*decoded));
    }
  }
  if (count == 0) return std::nullopt;
  if (!out.empty() && !Validate(out).ok()) return std::nullopt;
  return out;
}

}  // namespace

base::Result<Document> LoadSelected(const base::Context& ctx, const std::string& path,
                                    std::string_view tag) {
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  if (Error e = ctx.Err(); !e.ok()) return e;
  if (std::optional<Document> found = SelectFromText(*bytes, tag)) return std::move(*found);
  base::Result<Document> whole = ParseAllowEmpty(ctx, *bytes);
  if (!whole.ok()) return whole.error();
  return Select(*whole, tag);
}

namespace {

// Whether ValidateWith passes `node` as an outbound whose tag has passed:
// a type and options, and a server and a port where the type has server
// options. `known`: what decoding read of them, when it read the same type.
bool OutboundPasses(const corefmt::Node& node, const ServerFields* known) {
  if (node.type.empty() || !node.options.is_object()) return false;
  const corefmt::TypeInfo* info = corefmt::TypeInfoOf(Kind::kOutbound, node);
  if (info == nullptr || !info->Has(corefmt::kServer)) return true;
  ServerFields fields;
  if (known != nullptr) {
    fields = *known;
  } else {
    base::Result<corefmt::OutboundOptions> typed = corefmt::ReadOutbound(node);
    if (!typed.ok()) return false;
    fields = {std::move(typed->server), typed->server_port};
  }
  return !base::TrimSpace(fields.server).empty() && fields.port != 0;
}

bool Expect(std::string_view text, size_t& pos, std::string_view want) {
  if (text.substr(pos, want.size()) != want) return false;
  pos += want.size();
  return true;
}

// The content of the string literal at `pos` of a text that IndentedEnd
// passed, where no literal holds an escape; `pos` moves past it.
std::optional<std::string_view> PlainString(std::string_view text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  const size_t close = text.find('"', pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view content = text.substr(pos + 1, close - pos - 1);
  pos = close + 1;
  return content;
}

// The node of `kind` at `pos` (its "{"), when it stands as Encode writes it
// in a document and decodes and validates as ParseAllowEmpty would take it,
// its tag already in normal form: that tag, with `pos` moved past the node.
std::optional<std::string_view> ReadNodeText(const corefmt::DecodeContext& registries, Kind kind,
                                             std::string_view bytes, size_t& pos) {
  const size_t end = base::json::IndentedEnd(bytes, pos, 2);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view text = bytes.substr(pos, end - pos);
  size_t at = 0;
  if (!Expect(text, at, "{\n      \"type\": ") || !PlainString(text, at)) return std::nullopt;
  if (!Expect(text, at, ",\n      \"tag\": ")) return std::nullopt;
  std::optional<std::string_view> tag = PlainString(text, at);
  if (!tag || tag->empty() || base::TrimSpace(*tag) != *tag) return std::nullopt;
  // No string holds a line break, so each later member is a line indented
  // three levels that starts with a quote. A second "type" or "tag" would be
  // taken out of the options by the decoder and not written back.
  constexpr std::string_view kMember = "\n      \"";
  for (size_t k = text.find(kMember, at); k != std::string_view::npos;
       k = text.find(kMember, k + 1)) {
    size_t name_at = k + kMember.size() - 1;
    std::optional<std::string_view> name = PlainString(text, name_at);
    if (!name || *name == "type" || *name == "tag") return std::nullopt;
  }
  base::Result<Value> parsed = base::json::Parse(text);
  if (!parsed.ok()) return std::nullopt;
  base::Result<corefmt::Decoded> d = corefmt::DecodeTyped(registries, kind, std::move(*parsed));
  if (!d.ok()) return std::nullopt;
  if (kind == Kind::kOutbound) {
    const bool same = d->info == corefmt::TypeInfoOf(kind, d->node);
    const ServerFields known{d->typed.server, d->typed.server_port};
    if (!OutboundPasses(d->node, same ? &known : nullptr)) return std::nullopt;
  } else if (d->node.type.empty() || !d->node.options.is_object()) {
    return std::nullopt;
  }
  pos = end;
  return tag;
}

}  // namespace

std::optional<TextLayout> ReadLayout(std::string_view bytes) {
  const corefmt::DecodeContext registries = Context();
  TextLayout layout;
  size_t pos = 0;
  // One list of at least one node, `pos` at the line break before its first.
  auto list = [&](Kind kind, size_t& begin, size_t& end) {
    begin = pos;
    do {
      if (!Expect(bytes, pos, "\n    ")) return false;
      std::optional<std::string_view> tag = ReadNodeText(registries, kind, bytes, pos);
      if (!tag) return false;
      layout.tags.push_back(*tag);
    } while (Expect(bytes, pos, ","));
    end = pos;
    return Expect(bytes, pos, "\n  ]");
  };
  if (!Expect(bytes, pos, "{\n  \"outbounds\": [")) return std::nullopt;
  if (!Expect(bytes, pos, "]") &&
      !list(Kind::kOutbound, layout.outbounds_begin, layout.outbounds_end)) {
    return std::nullopt;
  }
  layout.outbounds = layout.tags.size();
  // Marshal leaves out an empty endpoint list.
  if (Expect(bytes, pos, ",\n  \"endpoints\": [") &&
      !list(Kind::kEndpoint, layout.endpoints_begin, layout.endpoints_end)) {
    return std::nullopt;
  }
  if (!Expect(bytes, pos, "\n}\n") || pos != bytes.size() || layout.tags.empty()) {
    return std::nullopt;
  }
  // The tags are trimmed and free of control characters; one set holds both
  // lists, as Validate's does.
  std::unordered_set<std::string_view> seen;
  seen.reserve(layout.tags.size());
  for (std::string_view tag : layout.tags) {
    if (!seen.insert(tag).second) return std::nullopt;
  }
  return layout;
}

namespace {

// NormalizeList over the nodes appended after the text's, with the names it
// would have counted by then: the text's outbounds' names (once each, as
// they are in normal form) and, when `endpoints_too`, its endpoints'.
void NormalizeAfter(std::vector<corefmt::Node>& nodes, const TextLayout& layout,
                    const std::unordered_map<std::string_view, size_t>& text_names,
                    bool endpoints_too, std::unordered_map<std::string, int>& counts) {
  NormalizeNames(nodes, counts, [&](const std::string& name) {
    auto it = text_names.find(name);
    return it != text_names.end() && (endpoints_too || it->second < layout.outbounds) ? 1 : 0;
  });
}

}  // namespace

std::optional<std::vector<std::string_view>> AppendToText(std::string_view bytes,
                                                          const TextLayout& layout, Document& added,
                                                          std::string& written) {
  std::unordered_map<std::string_view, size_t> text_names;
  text_names.reserve(layout.tags.size());
  for (size_t i = 0; i < layout.tags.size(); ++i) text_names.emplace(layout.tags[i], i);
  // The names the new nodes took, counted apart from the text's.
  std::unordered_map<std::string, int> counts;
  NormalizeAfter(added.outbounds, layout, text_names, false, counts);
  // NormalizeTags meets the text's endpoints after the new outbounds: one
  // whose name a new outbound took would be renamed there.
  for (const auto& [name, count] : counts) {
    if (text_names.count(name) != 0 && text_names.at(name) >= layout.outbounds) {
      return std::nullopt;
    }
  }
  NormalizeAfter(added.endpoints, layout, text_names, true, counts);
  // Validate's checks of the new nodes; their tags differ from the text's
  // by construction.
  std::unordered_set<std::string> seen;
  for (const corefmt::Node& node : added.outbounds) {
    if (!CheckTag(node.tag, seen).ok() || !OutboundPasses(node, nullptr)) return std::nullopt;
  }
  for (const corefmt::Node& node : added.endpoints) {
    if (!CheckTag(node.tag, seen).ok() || node.type.empty() || !node.options.is_object()) {
      return std::nullopt;
    }
  }
  // The pieces as spans first, of `bytes` or of `written`, turned into views
  // once `written` no longer grows.
  struct Span {
    bool kept;
    size_t begin, end;
  };
  std::vector<Span> spans;
  written.clear();
  auto write = [&](auto&& append) {
    const size_t begin = written.size();
    append();
    if (!spans.empty() && !spans.back().kept) {
      spans.back().end = written.size();
    } else {
      spans.push_back({false, begin, written.size()});
    }
  };
  auto list = [&](std::string_view head, size_t begin, size_t end,
                  const std::vector<corefmt::Node>& nodes) {
    write([&] { written += head; });
    if (end > begin) spans.push_back({true, begin, end});
    bool any = end > begin;
    write([&] {
      for (const corefmt::Node& node : nodes) {
        written += any ? ",\n    " : "\n    ";
        any = true;
        AppendNode(written, node);
      }
      written += any ? "\n  ]" : "]";
    });
  };
  list("{\n  \"outbounds\": [", layout.outbounds_begin, layout.outbounds_end, added.outbounds);
  if (layout.endpoints_end > layout.endpoints_begin || !added.endpoints.empty()) {
    list(",\n  \"endpoints\": [", layout.endpoints_begin, layout.endpoints_end, added.endpoints);
  }
  write([&] { written += "\n}\n"; });
  std::vector<std::string_view> pieces;
  pieces.reserve(spans.size());
  for (const Span& s : spans) {
    const std::string_view from = s.kept ? bytes : std::string_view(written);
    pieces.push_back(from.substr(s.begin, s.end - s.begin));
  }
  return pieces;
}

Error Validate(const Document& doc) { return ValidateWith(doc, nullptr); }

Error CheckNodeMembers(Kind kind, size_t index, const corefmt::Node& node) {
  std::optional<corefmt::MemberProblem> problem = corefmt::FindMemberProblem(kind, node);
  if (!problem.has_value()) return {};
  return Error::New(Indexed(corefmt::KindName(kind), index) + " " + base::Quote(node.tag) + ": " +
                    problem->Text());
}

Error CheckMembers(const Document& doc) {
  for (size_t i = 0; i < doc.outbounds.size(); ++i) {
    if (Error e = CheckNodeMembers(Kind::kOutbound, i, doc.outbounds[i]); !e.ok()) return e;
  }
  for (size_t i = 0; i < doc.endpoints.size(); ++i) {
    if (Error e = CheckNodeMembers(Kind::kEndpoint, i, doc.endpoints[i]); !e.ok()) return e;
  }
  return {};
}

namespace {

// The first `checked_outbounds` outbounds had their server and port checked
// by an earlier validation of the same records, so they are not read again.
Error ValidateWith(const Document& doc, const KnownServers* known, size_t checked_outbounds) {
  if (doc.empty()) return Error::New("provider does not contain any nodes");
  std::unordered_set<std::string> seen;
  seen.reserve(doc.outbounds.size() + doc.endpoints.size());
  for (size_t i = 0; i < doc.outbounds.size(); ++i) {
    const corefmt::Node& node = doc.outbounds[i];
    if (Error e = CheckTag(node.tag, seen); !e.ok()) return e.Wrap(Indexed("outbound", i));
    if (node.type.empty() || !node.options.is_object()) {
      return Error::New(Indexed("outbound", i) + ": missing protocol options");
    }
    const corefmt::TypeInfo* info = corefmt::TypeInfoOf(Kind::kOutbound, node);
    if (info == nullptr || !info->Has(corefmt::kServer) || i < checked_outbounds) continue;
    auto where = [&] { return Indexed("outbound", i) + " " + base::Quote(node.tag); };
    ServerFields fields;
    if (known != nullptr && i < known->size() && (*known)[i]) {
      fields = *(*known)[i];
    } else {
      base::Result<corefmt::OutboundOptions> typed = corefmt::ReadOutbound(node);
      if (!typed.ok()) return typed.error().Wrap(where());
      fields = {std::move(typed->server), typed->server_port};
    }
    if (base::TrimSpace(fields.server).empty()) return Error::New(where() + ": missing server");
    if (fields.port == 0) return Error::New(where() + ": invalid server port");
  }
  for (size_t j = 0; j < doc.endpoints.size(); ++j) {
    const corefmt::Node& node = doc.endpoints[j];
    if (Error e = CheckTag(node.tag, seen); !e.ok()) return e.Wrap(Indexed("endpoint", j));
    if (node.type.empty() || !node.options.is_object()) {
      return Error::New(Indexed("endpoint", j) + ": missing protocol options");
    }
  }
  return {};
}

}  // namespace

void NormalizeTags(Document& doc) {
  std::unordered_map<std::string, int> counts;
  NormalizeList(doc.outbounds, counts);
  NormalizeList(doc.endpoints, counts);
}

base::Result<std::string> Marshal(const base::Context& ctx, const Document& doc) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  if (Error e = Validate(doc); !e.ok()) return e;
  return Encode(doc);
}

base::Result<std::string> MarshalAllowEmpty(const base::Context& ctx, const Document& doc) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  if (!doc.empty()) {
    if (Error e = Validate(doc); !e.ok()) return e;
  }
  return Encode(doc);
}

base::Result<std::string> MarshalAppended(const base::Context& ctx, const Document& doc,
                                          size_t checked_outbounds) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  if (!doc.empty()) {
    if (Error e = ValidateWith(doc, nullptr, checked_outbounds); !e.ok()) return e;
  }
  return Encode(doc);
}

Document Select(const Document& doc, std::string_view tag) {
  Document out;
  for (const corefmt::Node& n : doc.outbounds) {
    if (n.tag == tag) out.outbounds.push_back(n);
  }
  for (const corefmt::Node& n : doc.endpoints) {
    if (n.tag == tag) out.endpoints.push_back(n);
  }
  return out;
}

Document Append(Document a, const Document& b) {
  a.outbounds.insert(a.outbounds.end(), b.outbounds.begin(), b.outbounds.end());
  a.endpoints.insert(a.endpoints.end(), b.endpoints.begin(), b.endpoints.end());
  return a;
}

RemoveResult Remove(const Document& doc, std::string_view tag) {
  RemoveResult r;
  for (const corefmt::Node& n : doc.outbounds) {
    if (n.tag == tag) {
      r.removed = true;
    } else {
      r.doc.outbounds.push_back(n);
    }
  }
  for (const corefmt::Node& n : doc.endpoints) {
    if (n.tag == tag) {
      r.removed = true;
    } else {
      r.doc.endpoints.push_back(n);
    }
  }
  return r;
}

}  // namespace provider
