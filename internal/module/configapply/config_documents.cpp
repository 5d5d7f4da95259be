#include "internal/module/configapply/config_documents.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/inbound/errors.h"
#include "internal/inbound/native.h"
#include "internal/paths/paths.h"

namespace module {
namespace {

namespace json = base::json;
using json::Value;

constexpr std::string_view kInboundSections[] = {"backend", "root_policy", "app", "ebpf", "tun"};
constexpr std::string_view kModuleSections[] = {"wifi", "auto_start"};

constexpr std::string_view kMarkConflict =
    "TUN auto_redirect 不能与 default_mark 或 routing_mark 同时使用";

template <size_t N>
bool Contains(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// The rest of `s` after `prefix`, when it starts with it.
std::optional<std::string_view> After(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return std::nullopt;
  return s.substr(prefix.size());
}

// The text from the last dot of the last element, as file extensions go.
std::string_view NameExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool IsRuleSetName(std::string_view name) {
  return NameExtension(name) == ".json" && !(name.size() > 0 && name[0] == '.');
}

bool IsSafeFileName(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ConfigDocument Section(std::string id_prefix, std::string_view name, std::string category) {
  return ConfigDocument{.ID = id_prefix + std::string(name),
                        .Filename = std::string(name),
                        .Category = std::move(category),
                        .Editable = true,
                        .Section = std::string(name)};
}

// stat(2) that follows links: whether the path exists, and its mode.
struct Found {
  bool exists = false;
  mode_t mode = 0;
};
base::Result<Found> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Found{};
    return base::OsError("stat", path, errno);
  }
  return Found{true, st.st_mode};
}

// The names in `dir` that are no directories (links not followed) and end
// in ".json", sorted. A missing directory has none.
base::Result<std::vector<std::string>> RuleSetFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return base::OsError("open", dir, errno);
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (NameExtension(name) != ".json") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.push_back(std::move(name));
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return base::OsError("readdirent", dir, read_errno);
  std::sort(names.begin(), names.end());
  return names;
}

base::Error MarkConflict(std::string field) {
  return inbound::validationError("tun.routing_mark_conflict", std::move(field),
                                  std::string(kMarkConflict));
}

// Reads `raw` (a member of the main configuration) as an array; a null or
// absent member reads as no elements.
// `path` is the member's place in the document ("outbounds"), which a
// message names.
base::Result<Value::Array> DecodeArray(const Value& raw, std::string_view go_type,
                                       std::string_view path) {
  auto v = decodedValue(raw);
  if (!v.ok()) return v.error();
  if (v->is_null()) return Value::Array{};
  if (!v->is_array()) {
    return json::TypeError(json::KindName(*v), go_type, json::Field{.path = std::string(path)});
  }
  return std::move(v->array());
}

}  // namespace

json::Value ToJSON(const ConfigDocument& d) {
  Value::Object o;
  o.push_back({"id", d.ID});
  o.push_back({"filename", d.Filename});
  o.push_back({"category", d.Category});
  o.push_back({"editable", d.Editable});
  if (!d.Section.empty()) o.push_back({"section", d.Section});
  return Value(std::move(o));
}

std::string configSection(std::string_view target) {
  if (auto rest = After(target, "module/"); rest && Contains(kModuleSections, *rest)) {
    return std::string(*rest);
  }
  if (auto rest = After(target, "inbound/"); rest && Contains(kInboundSections, *rest)) {
    return std::string(*rest);
  }
  if (auto rest = After(target, "singbox/"); rest && Contains(kCoreSections, *rest)) {
    return std::string(*rest);
  }
  return "";
}

base::Result<std::string> ResolveConfig(std::string_view target, const Options& opts) {
  if (target == "module" || target == "module/wifi" || target == "module/auto_start") {
    return opts.ModuleConfig;
  }
  if (target == "inbound" || target == "inbound/app" || target == "inbound/tun" ||
      target == "inbound/ebpf" || target == "inbound/backend" || target == "inbound/root_policy") {
    return opts.InboundConfig;
  }
  if (target == "singbox/config.json" || !configSection(target).empty()) {
    return paths::Join(opts.SingBoxDir, "config.json");
  }
  const base::Error bad_path = base::Error::New("配置目标路径无效");
  std::string base_dir;
  std::vector<std::string_view> parts;
  if (auto rest = After(target, "singbox/")) {
    parts = base::Split(*rest, '/');
    if (parts.size() != 3 || parts[0] != "rules" || parts[1] != "local" ||
        !IsRuleSetName(parts[2])) {
      return bad_path;
    }
    base_dir = opts.SingBoxDir;
  } else if (auto rest = After(target, "runtime/")) {
    parts = base::Split(*rest, '/');
    if (parts.size() != 1 || !IsRuleSetName(parts[0])) return bad_path;
    if (parts[0] != "config.json") return base::Error::New("不支持的运行时文件");
    base_dir = opts.RuntimeDir;
  } else {
    return base::Error::New("不支持的配置目标");
  }
  if (!IsSafeFileName(parts.back())) return base::Error::New("配置文件名无效");
  std::string rel;
  for (std::string_view p : parts) rel += (rel.empty() ? "" : "/") + std::string(p);
  return paths::Join(base_dir, rel);
}

base::Result<std::vector<ConfigDocument>> ListConfigs(const Options& opts) {
  if (base::Error e = opts.validate(); !e.ok()) return e;
  std::vector<ConfigDocument> out;
  out.push_back({.ID = "inbound", .Filename = "inbound.json", .Category = "inbound"});
  for (std::string_view s : kInboundSections) out.push_back(Section("inbound/", s, "inbound"));

  auto main = Stat(paths::Join(opts.SingBoxDir, "config.json"));
  if (!main.ok()) return main.error();
  if (main->exists) {
    out.push_back({.ID = "singbox/config.json", .Filename = "config.json", .Category = "config"});
    for (std::string_view s : kCoreSections) out.push_back(Section("singbox/", s, "config"));
  }

  auto rules = RuleSetFiles(paths::Join(opts.SingBoxDir, "rules/local"));
  if (!rules.ok()) return rules.error();
  for (const std::string& name : *rules) {
    out.push_back({.ID = "singbox/rules/local/" + name, .Filename = name, .Category = "rules"});
  }

  auto runtime = Stat(paths::Join(opts.RuntimeDir, "config.json"));
  if (!runtime.ok()) return runtime.error();
  if (runtime->exists && S_ISREG(runtime->mode)) {
    out.push_back({.ID = "runtime/config.json",
                   .Filename = "config.json",
                   .Category = "runtime",
                   .Editable = false});
  }
  return out;
}

base::Result<std::map<std::string, std::string>> ReadConfig(std::string_view target,
                                                            const Options& opts) {
  auto path = ResolveConfig(target, opts);
  if (!path.ok()) return path.error();
  auto content = base::ReadFile(*path);
  if (!content.ok()) return content.error();
  if (std::string section = configSection(target); !section.empty()) {
    auto object = configObject(*content);
    if (!object.ok()) return object.error();
    *content = sectionContent(*object, section);
  }
  std::string revision = configRevision(*content);
  return std::map<std::string, std::string>{
      {"target", std::string(target)}, {"content", std::move(*content)}, {"revision", revision}};
}

std::string configRevision(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

base::Result<json::Value> parseConfigText(std::string_view bytes) {
  return json::Parse(
      bytes, {.refuse_duplicate_names = true, .raw_members = true, .refuse_invalid_utf8 = true});
}

base::Result<json::Value> configObjectOf(base::Result<json::Value> parsed) {
  if (!parsed.ok()) return parsed.error().Wrap("配置必须是有效 JSON 对象");
  if (parsed->is_null()) return base::Error::New("配置必须是 JSON 对象，不能为 null");
  if (!parsed->is_object()) {
    return json::TypeError(json::KindName(*parsed), "map[string]json.RawMessage", {})
        .Wrap("配置必须是有效 JSON 对象");
  }
  return std::move(*parsed);
}

base::Result<json::Value> configObject(std::string_view bytes) {
  return configObjectOf(parseConfigText(bytes));
}

namespace {

// The object is the writer's own: its members are put in order where they
// stand instead of being copied.
void sortMembers(json::Value& object) {
  std::stable_sort(object.object().begin(), object.object().end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
}

}  // namespace

std::string documentText(json::Value&& object) {
  sortMembers(object);
  return json::Write(object, {.indent = true});
}

base::Error writeDocumentText(json::Value&& object, const base::PieceWriter& write) {
  sortMembers(object);
  return json::WriteTo(object, {.indent = true}, write);
}

std::string documentText(const json::Value& object) {
  // Sorting pointers keeps a large document from being copied member by
  // member; the members themselves are written as they stand.
  std::vector<const json::Member*> members;
  members.reserve(object.object().size());
  for (const json::Member& m : object.object()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  bool sorted = true;
  for (size_t i = 0; i < members.size() && sorted; ++i) {
    sorted = members[i] == &object.object()[i];
  }
  if (sorted) return json::Write(object, {.indent = true});
  Value::Object ordered;
  ordered.reserve(members.size());
  for (const json::Member* m : members) ordered.push_back(*m);
  return json::Write(Value(std::move(ordered)), {.indent = true});
}

std::string sectionContent(const json::Value& object, std::string_view section) {
  Value::Object o;
  if (const Value* v = object.Find(section)) o.push_back({std::string(section), *v});
  return documentText(Value(std::move(o)));
}

base::Result<std::string> wholeDocumentRevision(std::string_view current,
                                                std::string_view candidate,
                                                std::string_view expected) {
  if (!expected.empty() && configRevision(current) != expected) return ErrConfigConflict();
  return configRevision(candidate);
}

base::Result<ConfigEdit> prepareConfigEdit(std::string_view current, std::string_view candidate,
                                           std::string_view section, std::string_view expected) {
  std::optional<Value> current_object;
  if (!section.empty()) {
    auto o = configObject(current);
    if (!o.ok()) return o.error();
    current_object = std::move(*o);
  }
  if (section.empty()) {
    auto revision = wholeDocumentRevision(current, candidate, expected);
    if (!revision.ok()) return revision.error();
    return ConfigEdit{std::string(candidate), std::move(*revision)};
  }
  if (!expected.empty() && configRevision(sectionContent(*current_object, section)) != expected) {
    return ErrConfigConflict();
  }
  auto cand = configObject(candidate);
  if (!cand.ok()) return cand.error();
  for (const json::Member& m : cand->object()) {
    if (m.key != section) {
      return base::Error::New("当前编辑器只允许修改 " + std::string(section) + "，不能包含 " +
                              m.key);
    }
  }
  std::string section_text = documentText(*cand);
  if (const Value* v = cand->Find(section)) {
    current_object->Set(std::string(section), *v);
  } else {
    current_object->Erase(section);
  }
  return ConfigEdit{documentText(std::move(*current_object)), configRevision(section_text)};
}

base::Result<json::Value> decodedValue(const json::Value& v) {
  if (!v.is_raw()) return v;
  return json::Parse(v.raw_text());
}

base::Result<std::vector<std::string_view>> elementTexts(const json::Value& member,
                                                         std::string_view go_type,
                                                         std::string& storage,
                                                         std::string_view path) {
  std::string_view text;
  if (member.is_raw()) {
    text = member.raw_text();
  } else {
    storage = json::Write(member);
    text = storage;
  }
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    if (auto elements = json::SkimArray(text)) return std::move(*elements);
  }
  // Null, another kind or a text the skim refuses: the decoding says which.
  auto list = DecodeArray(member, go_type, path);
  if (!list.ok()) return list.error();
  return std::vector<std::string_view>{};
}

namespace {

// The reading of a dialer's routing mark into `mark`, made once for a list
// of dialers; `at` is the place of the dialer being read, which the caller
// moves from one dialer to the next.
std::vector<json::MemberReader> DialerMarkReader(inbound::FwMark& mark, const json::Field& at) {
  return {{"routing_mark", [&mark, &at](const Value& m) {
             return inbound::ReadFwMark(m, mark, at.Member("DialerOptions", "routing_mark"));
           }}};
}

// One dialer's mark check at `at`, read by `readers` into `mark`: from its
// text when it is one (only the mark is built), else from the value itself.
base::Error CheckDialerMark(const Value* value, std::string_view text,
                            const std::vector<json::MemberReader>& readers, inbound::FwMark& mark,
                            const json::Field& at, std::string_view field) {
  mark = inbound::FwMark{};
  base::Error e = value == nullptr
                      ? json::ReadObjectText(text, readers, false, "option.DialerOptions", at)
                      : json::ReadObject(*value, readers, false, "option.DialerOptions", at);
  if (!e.ok()) return e;
  if (mark.value != 0) return MarkConflict(std::string(field));
  return {};
}

// ReadObject of a member of the main configuration: a raw one is read from
// its text, building only the members that have a reader.
base::Error ReadSection(const Value& member, const std::vector<json::MemberReader>& readers,
                        bool refuse_unknown, std::string_view go_type, const json::Field& at) {
  if (member.is_raw()) {
    return json::ReadObjectText(member.raw_text(), readers, refuse_unknown, go_type, at);
  }
  return json::ReadObject(member, readers, refuse_unknown, go_type, at);
}

}  // namespace

base::Error validateTUNDialerMark(const json::Value& value, std::string_view field,
                                  std::string_view place) {
  inbound::FwMark mark;
  const json::Field at{.path = std::string(place)};
  const std::vector<json::MemberReader> readers = DialerMarkReader(mark, at);
  if (value.is_raw()) return CheckDialerMark(nullptr, value.raw_text(), readers, mark, at, field);
  return CheckDialerMark(&value, {}, readers, mark, at, field);
}

base::Error validateManagedConfig(const Options& opts, const inbound::Config& settings) {
  auto bytes = base::ReadFile(paths::Join(opts.SingBoxDir, "config.json"));
  if (!bytes.ok()) return bytes.error();
  auto object = configObject(*bytes);
  if (!object.ok()) return object.error();
  return validateManagedConfig(*object, settings);
}

base::Error validateManagedConfig(const json::Value& main_config, const inbound::Config& settings) {
  const json::Value* object = &main_config;
  if (const Value* log = object->Find("log")) {
    auto v = decodedValue(*log);
    if (!v.ok()) return v.error();
    bool disabled = false, timestamp = false;
    std::string level, output;
    const json::Field at{.path = "log"};
    base::Error e = json::ReadObject(
        *v,
        {{"disabled",
          [&](const Value& m) {
            return json::ReadBool(m, disabled, at.Member("LogOptions", "disabled"));
          }},
         {"level",
          [&](const Value& m) {
            return json::ReadString(m, level, at.Member("LogOptions", "level"));
          }},
         {"output",
          [&](const Value& m) {
            return json::ReadString(m, output, at.Member("LogOptions", "output"));
          }},
         {"timestamp",
          [&](const Value& m) {
            return json::ReadBool(m, timestamp, at.Member("LogOptions", "timestamp"));
          }}},
        true, "option.LogOptions", at);
    if (!e.ok()) return e.Wrap("日志配置无效");
    if (!output.empty() && output != "stderr") {
      return base::Error::New(
          "log.output 必须为 \"stderr\"；核心日志由模块统一写入 logs/sing-box.log");
    }
  }

  // The lists are read element by element from their texts, and of each
  // record only the members looked at are built: a large configuration is
  // mostly outbounds (or rules), and a copy of them all as values would
  // weigh many times their text.
  if (const Value* inbounds = object->Find("inbounds")) {
    std::string storage;
    auto list = elementTexts(*inbounds, "[]module.inboundRef", storage, "inbounds");
    if (!list.ok()) return list.error();
    std::string type, tag;
    json::Field at;
    const std::vector<json::MemberReader> readers = {
        {"type",
         [&](const Value& m) {
           return json::ReadString(m, type, at.Member("inboundRef", "type"));
         }},
        {"tag",
         [&](const Value& m) { return json::ReadString(m, tag, at.Member("inboundRef", "tag")); }}};
    for (size_t i = 0; i < list->size(); i++) {
      type.clear();
      tag.clear();
      at = json::Field{.path = "inbounds"}.Element(i);
      base::Error e = json::ReadObjectText((*list)[i], readers, false, "module.inboundRef", at);
      if (!e.ok()) return e;
      if (type == "ebpf" || type == "tun" || tag == inbound::kManagedTag) {
        return inbound::validationError(
            "inbound.static_conflict", "inbounds",
            "主配置不能重复定义受管 eBPF/TUN 入站或占用 travolen-in 标签");
      }
    }
  }

  if (settings.Backend != "tun") return {};

  bool auto_detect = false;
  std::string default_interface;
  inbound::FwMark default_mark;
  if (const Value* route = object->Find("route")) {
    const json::Field at{.path = "route"};
    base::Error e = ReadSection(
        *route,
        {{"auto_detect_interface",
          [&](const Value& m) {
            return json::ReadBool(m, auto_detect,
                                  at.Member("RouteOptions", "auto_detect_interface"));
          }},
         {"default_interface",
          [&](const Value& m) {
            return json::ReadString(m, default_interface,
                                    at.Member("RouteOptions", "default_interface"));
          }},
         {"default_mark",
          [&](const Value& m) {
            return inbound::ReadFwMark(m, default_mark, at.Member("RouteOptions", "default_mark"));
          }}},
        false, "option.RouteOptions", at);
    if (!e.ok()) return e;
  }
  if (!auto_detect && default_interface.empty()) {
    return inbound::validationError(
        "tun.interface_required", "route",
        "TUN 需要 route.auto_detect_interface 或 route.default_interface 防止出口回环");
  }
  if (default_mark.value != 0) return MarkConflict("route.default_mark");

  inbound::FwMark mark;
  json::Field mark_at;
  const std::vector<json::MemberReader> mark_reader = DialerMarkReader(mark, mark_at);
  for (std::string_view member : {"outbounds", "endpoints", "http_clients"}) {
    const Value* raw = object->Find(member);
    if (raw == nullptr) continue;
    std::string storage;
    auto list = elementTexts(*raw, "[]json.RawMessage", storage, member);
    if (!list.ok()) return list.error();
    const std::string field = std::string(member) + ".routing_mark";
    for (size_t i = 0; i < list->size(); i++) {
      const std::string_view dialer = (*list)[i];
      // An object whose text names no routing mark, not even through an
      // escape, has none to read: most dialers are passed over unread.
      if (dialer.front() == '{' && dialer.find("routing_mark") == std::string_view::npos &&
          dialer.find('\\') == std::string_view::npos) {
        continue;
      }
      mark_at = json::Field{.path = std::string(member)}.Element(i);
      if (base::Error e = CheckDialerMark(nullptr, dialer, mark_reader, mark, mark_at, field);
          !e.ok())
        return e;
    }
  }
  if (const Value* dns = object->Find("dns")) {
    // The servers are checked where they are read, as the only member read:
    // the first failure is the same as after the whole reading.
    const json::Field at{.path = "dns"};
    base::Error e =
        ReadSection(*dns,
                    {{"servers",
                      [&](const Value& m) -> base::Error {
                        if (m.is_null()) return {};
                        if (!m.is_array()) {
                          return json::TypeError(json::KindName(m), "[]json.RawMessage",
                                                 at.Member("DNSOptions", "servers"));
                        }
                        for (size_t i = 0; i < m.array().size(); i++) {
                          mark_at = json::Field{.path = "dns.servers"}.Element(i);
                          if (base::Error e = CheckDialerMark(&m.array()[i], {}, mark_reader, mark,
                                                              mark_at, "dns.servers.routing_mark");
                              !e.ok()) {
                            return e;
                          }
                        }
                        return {};
                      }}},
                    false, "option.DNSOptions", at);
    if (!e.ok()) return e;
  }
  if (const Value* ntp = object->Find("ntp")) {
    if (base::Error e = validateTUNDialerMark(*ntp, "ntp.routing_mark", "ntp"); !e.ok()) return e;
  }
  return {};
}

}  // namespace module
