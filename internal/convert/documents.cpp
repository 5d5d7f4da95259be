#include "internal/convert/documents.h"

#include <array>
#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/convert/errors.h"
#include "internal/corefmt/record.h"
#include "internal/provider/registry.h"

namespace convert {
namespace {

using base::Error;
using base::json::Value;
using corefmt::Kind;
using corefmt::LastMember;

// The core's own outbound kinds: a configuration pasted whole carries them
// beside its nodes, and they are routing, not servers.
bool IsCoreKind(const Value& record) {
  static constexpr std::array<std::string_view, 5> kKinds = {"direct", "block", "dns", "selector",
                                                             "urltest"};
  const Value* type = record.Find("type");
  if (type == nullptr || !type->is_string()) return false;
  for (std::string_view k : kKinds) {
    if (type->as_string() == k) return true;
  }
  return false;
}

// Notes the type of a record IsCoreKind passed over, once per type.
void NoteOwnKind(const Value& record, std::vector<std::string>& kinds) {
  const std::string& type = record.Find("type")->as_string();
  for (const std::string& k : kinds) {
    if (k == type) return;
  }
  kinds.push_back(type);
}

// "outbounds[2]" and "server_port" make "outbounds[2].server_port".
std::string JoinPath(const std::string& path, std::string_view inner) {
  if (path.empty()) return std::string(inner);
  if (inner.empty()) return path;
  return path + (inner.front() == '[' ? "" : ".") + std::string(inner);
}

// Where the refusals of one document are placed: in its text as written,
// whose comments are blanked and whose lists are skimmed once however many
// of its records are refused.
class Places {
 public:
  explicit Places(std::string_view text) : text_(text) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // The refusal of failure `e` of what stands at `path` ("outbounds[2]"; ""
  // for the document itself): the message tells the user where to look, the
  // place in the text as written, the whole member path and what is wrong
  // there ("第 3 行第 9 列: outbounds[2].server_port: 应为整数，实际为字符串").
  // A failure that names a member below `path` is placed at that member.
  Error Refusal(std::string path, const Error& e) {
    std::string what = e.ToString();
    std::string where = path;
    RefusedPlace place{.node = path, .path = {}};
    if (const base::json::FieldPath* inner = e.As<base::json::FieldPath>();
        inner != nullptr && !inner->path.empty()) {
      where = JoinPath(path, inner->path);
      place.path = inner->path;
      if (what.starts_with(inner->path + ": ")) {
        what.erase(0, inner->path.size() + 2);
        path = where;
      }
    }
    if (!placer_.has_value()) {
      plain_ = base::json::StripComments(text_);
      placer_.emplace(plain_);
    }
    std::string message = placer_->PlaceOf(where) + ": ";
    if (!path.empty()) message += path + ": ";
    return Error::WithRecord(std::move(place), std::string(kJSONInvalid), message + what);
  }

 private:
  std::string_view text_;
  std::string plain_;
  std::optional<base::json::Placer> placer_;  // over plain_
};

Error DecodeInto(const corefmt::DecodeContext& registries, Kind kind, Value record,
                 std::vector<corefmt::Node>& out) {
  base::Result<corefmt::Node> node = corefmt::Decode(registries, kind, std::move(record));
  if (!node.ok()) return node.error();
  out.push_back(std::move(*node));
  return {};
}

// Decodes the records of `list` into `out`; one that does not decode is left
// out and its refusal added to `refused`. Fails only on a list of the wrong
// kind.
Error DecodeList(Places& places, const corefmt::DecodeContext& registries, Kind kind, Value* list,
                 std::vector<corefmt::Node>& out, std::vector<std::string>& out_places,
                 JSONNodes& got) {
  const std::string name = std::string(corefmt::KindName(kind)) + "s";
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) {
    return places.Refusal("", base::json::TypeError(base::json::KindName(*list),
                                                    kind == Kind::kOutbound ? "[]option.Outbound"
                                                                            : "[]option.Endpoint",
                                                    base::json::Field{.record = "", .path = name}));
  }
  out.reserve(list->array().size());
  for (size_t i = 0; i < list->array().size(); ++i) {
    Value& record = list->array()[i];
    if (kind == Kind::kOutbound && IsCoreKind(record)) {
      NoteOwnKind(record, got.own_kinds);
      continue;
    }
    std::string place = name + "[" + std::to_string(i) + "]";
    if (Error e = DecodeInto(registries, kind, std::move(record), out); !e.ok()) {
      got.refused.push_back(places.Refusal(std::move(place), e));
    } else {
      out_places.push_back(std::move(place));
    }
  }
  return {};
}

// Decodes one entry of a SIP008 server list into `out` as a "shadowsocks"
// outbound.
Error ReadServer(const corefmt::DecodeContext& registries, const Value& s,
                 std::vector<corefmt::Node>& out) {
  if (!s.is_object())
    return base::json::TypeError(base::json::KindName(s), "option.SIP008Server", {});
  std::string tag;
  Value::Object options;
  // Members in the order the core writes a Shadowsocks outbound.
  static constexpr std::array<std::string_view, 6> kMembers = {
      "server", "server_port", "method", "password", "plugin", "plugin_opts"};
  if (const Value* remarks = s.Find("remarks"); remarks != nullptr && !remarks->is_null()) {
    if (!remarks->is_string()) {
      return base::json::TypeError(base::json::KindName(*remarks), "string",
                                   base::json::Field{.record = "", .path = "remarks"});
    }
    tag = remarks->as_string();
  }
  for (std::string_view name : kMembers) {
    const Value* v = s.Find(name);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_string() && v->as_string().empty()) continue;
    options.push_back({std::string(name), *v});
  }
  Value record(Value::Object{{"type", Value("shadowsocks")}, {"tag", Value(tag)}});
  for (base::json::Member& m : options) record.object().push_back(std::move(m));
  // Decoding checks the kinds (a port must be a number from 0 to 65535).
  return DecodeInto(registries, Kind::kOutbound, std::move(record), out);
}

}  // namespace

base::Result<JSONNodes> ReadCoreJSON(std::string_view text) {
  base::Result<Value> parsed = corefmt::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const corefmt::DecodeContext registries = provider::Context();
  Places places(text);
  JSONNodes got;
  provider::Document& doc = got.nodes;
  Value& root = *parsed;
  if (root.is_object()) {
    if (Error e = DecodeList(places, registries, Kind::kOutbound, LastMember(root, "outbounds"),
                             doc.outbounds, got.outbound_places, got);
        !e.ok()) {
      return e;
    }
    if (Error e = DecodeList(places, registries, Kind::kEndpoint, LastMember(root, "endpoints"),
                             doc.endpoints, got.endpoint_places, got);
        !e.ok()) {
      return e;
    }
    return got;
  }
  if (!root.is_array()) return Error::New("document is neither an object nor a list");
  for (size_t i = 0; i < root.array().size(); ++i) {
    Value& record = root.array()[i];
    if (IsCoreKind(record)) {
      NoteOwnKind(record, got.own_kinds);
      continue;
    }
    const Value* type = record.Find("type");
    bool endpoint = type != nullptr && type->is_string() &&
                    registries.endpoint->CreateOptions(type->as_string()) != nullptr;
    std::string place = "[" + std::to_string(i) + "]";
    Error e = endpoint ? DecodeInto(registries, Kind::kEndpoint, std::move(record), doc.endpoints)
                       : DecodeInto(registries, Kind::kOutbound, std::move(record), doc.outbounds);
    if (!e.ok()) {
      got.refused.push_back(places.Refusal(std::move(place), e));
    } else {
      (endpoint ? got.endpoint_places : got.outbound_places).push_back(std::move(place));
    }
  }
  return got;
}

base::Result<JSONNodes> ReadSIP008(std::string_view text) {
  base::Result<Value> parsed = corefmt::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New("SIP008 document must be an object");
  const Value* servers = LastMember(*parsed, "servers");
  if (servers == nullptr) return Error::New("SIP008 document has no server list");
  Places places(text);
  if (!servers->is_array()) {
    return places.Refusal(
        "", base::json::TypeError(base::json::KindName(*servers), "[]option.SIP008Server",
                                  base::json::Field{.record = "", .path = "servers"}));
  }
  const corefmt::DecodeContext registries = provider::Context();
  JSONNodes got;
  got.nodes.outbounds.reserve(servers->array().size());
  for (size_t i = 0; i < servers->array().size(); ++i) {
    const Value& s = servers->array()[i];
    std::string place = "servers[" + std::to_string(i) + "]";
    if (Error e = ReadServer(registries, s, got.nodes.outbounds); !e.ok()) {
      got.refused.push_back(places.Refusal(std::move(place), e));
    } else {
      got.outbound_places.push_back(std::move(place));
    }
  }
  return got;
}

}  // namespace convert
