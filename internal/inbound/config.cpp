#include "internal/inbound/config.h"

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/inbound/packages.h"
#include "internal/inbound/sections.h"

namespace inbound {
namespace {

namespace json = base::json;

constexpr std::string_view kConfigInvalid = "入站 JSON 配置无效: ";

// Members a TUN section may not carry any more: they belong to the core's
// record but the managed inbound no longer supports them. Checked in order.
constexpr std::string_view kLegacyTUNMembers[] = {
    "stack",
    "gso",
    "inet4_address",
    "inet6_address",
    "inet4_route_address",
    "inet6_route_address",
    "inet4_route_exclude_address",
    "inet6_route_exclude_address",
    "endpoint_independent_nat",
    "sniff",
    "sniff_override_destination",
    "sniff_timeout",
    "domain_strategy",
    "udp_disable_domain_unmapping",
};

base::Error TypeInvalid(std::string_view section) {
  return validationError("inbound.type_invalid", std::string(section) + ".type",
                         "入站 type 必须匹配分区: " + std::string(section));
}

base::Error TagInvalid(std::string_view section) {
  return validationError("inbound.tag_invalid", std::string(section) + ".tag",
                         "受管入站 tag 必须为 travolen-in");
}

// The raw text of a member of an object read by objectFields.
std::string_view RawOf(const json::Value& v) {
  return v.is_raw() ? v.raw_text() : std::string_view();
}

bool IsNullText(std::string_view raw) { return base::TrimSpace(raw) == "null"; }

// A member read as a text: present and a string, or null (the empty text).
std::optional<std::string> TextMember(const json::Value& fields, std::string_view name) {
  const json::Value* m = fields.Find(name);
  if (m == nullptr) return std::nullopt;
  std::string out;
  if (!json::ReadString(*m, out, {}).ok()) return std::nullopt;
  return out;
}

base::Error validateIdentity(std::string_view raw, std::string_view section) {
  auto fields = objectFields(raw, section);
  if (!fields.ok()) return fields.error();
  std::optional<std::string> type = TextMember(*fields, "type");
  if (!type) return TypeInvalid(section);
  std::optional<std::string> tag = TextMember(*fields, "tag");
  if (!tag) return TagInvalid(section);
  if (*type != section) return TypeInvalid(section);
  if (*tag != kManagedTag) return TagInvalid(section);
  return {};
}

base::Error ReadApp(const json::Value& v, AppPolicy& app, const json::Field& at) {
  auto field = [&](std::string_view name) { return at.Member("AppPolicy", name); };
  return json::ReadObject(
      v,
      {
          {"enabled",
           [&](const json::Value& m) { return json::ReadBool(m, app.Enabled, field("enabled")); }},
          {"mode",
           [&](const json::Value& m) { return json::ReadString(m, app.Mode, field("mode")); }},
          {"proxy_apps",
           [&](const json::Value& m) {
             return json::ReadStrings(m, app.ProxyApps, field("proxy_apps"));
           }},
          {"bypass_apps",
           [&](const json::Value& m) {
             return json::ReadStrings(m, app.BypassApps, field("bypass_apps"));
           }},
      },
      /*refuse_unknown=*/true, "AppPolicy", at);
}

base::Error ReadConfig(const json::Value& doc, Config& c) {
  const json::Field top;
  auto raw = [](std::string& out) {
    return [&out](const json::Value& m) {
      out = std::string(RawOf(m));
      return base::Error();
    };
  };
  return json::ReadObject(
      doc,
      {
          {"backend",
           [&](const json::Value& m) {
             return json::ReadString(m, c.Backend, top.Member("Config", "backend"));
           }},
          {"root_policy",
           [&](const json::Value& m) {
             return json::ReadString(m, c.RootPolicy, top.Member("Config", "root_policy"));
           }},
          {"app",
           [&](const json::Value& m) { return ReadApp(m, c.App, top.Member("Config", "app")); }},
          {"ebpf", raw(c.EBPF)},
          {"tun", raw(c.TUN)},
      },
      /*refuse_unknown=*/true, "Config", top);
}

}  // namespace

base::Result<json::Value> objectFields(std::string_view content, std::string_view name) {
  std::string_view trimmed = base::TrimSpace(content);
  if (trimmed.empty() || trimmed.front() != '{') {
    return validationError("inbound.object_required", std::string(name),
                           std::string(name) + " 必须是 JSON 对象");
  }
  auto v = json::Parse(content, {.refuse_duplicate_names = true, .raw_members = true});
  if (!v.ok()) {
    return validationError("inbound.config_invalid", std::string(name),
                           std::string(kConfigInvalid) + v.error().ToString());
  }
  return std::move(*v);
}

base::Result<Config> parseOuter(std::string_view content) {
  auto doc = objectFields(content, "inbound");
  if (!doc.ok()) return doc.error();
  for (std::string_view name : {"backend", "root_policy", "app", "ebpf", "tun"}) {
    if (doc->Find(name) == nullptr) {
      return validationError("inbound.field_required", std::string(name),
                             "入站配置缺少必需字段: " + std::string(name));
    }
  }
  auto app = objectFields(RawOf(*doc->Find("app")), "app");
  if (!app.ok()) return app.error();
  for (std::string_view name : {"enabled", "mode", "proxy_apps", "bypass_apps"}) {
    const json::Value* m = app->Find(name);
    if (m == nullptr || IsNullText(RawOf(*m))) {
      return validationError("inbound.field_required", "app." + std::string(name),
                             "应用策略缺少必需字段: " + std::string(name));
    }
  }
  Config c;
  if (base::Error e = ReadConfig(*doc, c); !e.ok()) {
    return validationError("inbound.config_invalid", "",
                           std::string(kConfigInvalid) + e.ToString());
  }
  if (base::Error e = validateOuter(c); !e.ok()) return e;
  return c;
}

base::Error validateOuter(const Config& c) {
  if (c.Backend != "ebpf" && c.Backend != "tun") {
    return validationError("inbound.backend_invalid", "backend", "入站后端只能是 ebpf 或 tun");
  }
  if (c.RootPolicy != "default" && c.RootPolicy != "include" && c.RootPolicy != "exclude") {
    return validationError("inbound.root_policy_invalid", "root_policy",
                           "Root 进程策略只能是 default、include 或 exclude");
  }
  if (base::Error e = validateIdentity(c.EBPF, "ebpf"); !e.ok()) return e;
  if (base::Error e = validateIdentity(c.TUN, "tun"); !e.ok()) return e;
  if (c.App.Mode != "blacklist" && c.App.Mode != "whitelist") {
    return validationError("inbound.app_mode_invalid", "app.mode",
                           "分应用代理模式只能是 blacklist 或 whitelist");
  }
  for (const auto* list : {&c.App.ProxyApps, &c.App.BypassApps}) {
    for (const std::string& ref : *list) {
      if (auto r = ParsePackageRef(ref); !r.ok()) return r.error();
    }
  }
  return {};
}

base::Error validateSection(const Config& c, std::string_view section) {
  if (section == "tun") {
    auto o = c.TUNOptions();
    if (!o.ok()) return o.error();
    if (base::Error e = validateRootUsers(c.RootPolicy, o->IncludeAndroidUser); !e.ok()) return e;
    return validateAppFilters(c.App, o->IncludeAndroidUser, o->IncludePackage, o->ExcludePackage);
  }
  if (section == "ebpf") {
    auto o = c.EBPFOptions();
    if (!o.ok()) return o.error();
    if (!localPathEnabled(*o)) return {};
    const LocalPathOptions& local = o->Local;
    if (base::Error e = validateRootUsers(c.RootPolicy, local.IncludeAndroidUser); !e.ok())
      return e;
    return validateAppFilters(c.App, local.IncludeAndroidUser, local.IncludePackage,
                              local.ExcludePackage);
  }
  return {};
}

base::Result<EBPFInboundOptions> Config::EBPFOptions() const {
  auto fields = objectFields(EBPF, "ebpf");
  if (!fields.ok()) return fields.error();
  for (std::string_view name : {"local", "shared"}) {
    if (const json::Value* m = fields->Find(name)) {
      if (auto sub = objectFields(RawOf(*m), "ebpf." + std::string(name)); !sub.ok()) {
        return sub.error();
      }
    }
  }
  ebpfInbound native;
  if (base::Error e = unmarshalNative(EBPF, native); !e.ok()) {
    if (e.As<ValidationError>() != nullptr) return e;
    return validationError("inbound.native_invalid", "ebpf", "eBPF 原生配置无效: " + e.ToString());
  }
  if (native.Type != "ebpf") return TypeInvalid("ebpf");
  if (native.Tag != kManagedTag) return TagInvalid("ebpf");
  if (base::Error e = validateEBPF(native.Options); !e.ok()) return e;
  return std::move(native.Options);
}

base::Result<TUNInboundOptions> Config::TUNOptions() const {
  auto fields = objectFields(TUN, "tun");
  if (!fields.ok()) return fields.error();
  for (std::string_view name : kLegacyTUNMembers) {
    if (fields->Find(name) != nullptr) {
      return validationError("tun.legacy_field", "tun." + std::string(name),
                             "TUN 不支持已移除的原生字段: " + std::string(name));
    }
  }
  tunInbound native;
  if (base::Error e = unmarshalNative(TUN, native); !e.ok()) {
    return validationError("inbound.native_invalid", "tun", "TUN 原生配置无效: " + e.ToString());
  }
  if (native.Type != "tun") return TypeInvalid("tun");
  if (native.Tag != kManagedTag) return TagInvalid("tun");
  if (base::Error e = validateTUN(native.Options); !e.ok()) return e;
  return std::move(native.Options);
}

base::Result<Config> Parse(std::string_view content) {
  auto c = parseOuter(content);
  if (!c.ok()) return c;
  if (base::Error e = validateSection(*c, c->Backend); !e.ok()) return e;
  return c;
}

base::Result<Config> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.error();
  return Parse(*data);
}

base::Error Validate(std::string_view content, std::string_view section) {
  auto c = parseOuter(content);
  if (!c.ok()) return c.error();
  if (section.empty()) {
    if (base::Error e = validateSection(*c, "ebpf"); !e.ok()) return e;
    return validateSection(*c, "tun");
  }
  if (section != "ebpf" && section != "tun") {
    return validationError("inbound.section_invalid", "", "入站校验分区只能是 ebpf 或 tun");
  }
  return validateSection(*c, section);
}

}  // namespace inbound
