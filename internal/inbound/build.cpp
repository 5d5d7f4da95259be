#include "internal/inbound/build.h"

#include <algorithm>

#include "internal/inbound/errors.h"
#include "internal/inbound/sections.h"

namespace inbound {
namespace {

namespace json = base::json;

// With an empty include pair every app is captured; a whitelist must capture
// only its own apps, so it excludes everything that no include names. The
// range ends one below the top so that it stays a range after merging.
constexpr std::string_view kExcludeAll = "0:4294967294";

template <class Filters>
void AddAppUIDs(const AppPolicy& app, const std::vector<uint32_t>& uids, Filters& f) {
  if (app.Mode == "whitelist") {
    f.IncludeUID.insert(f.IncludeUID.end(), uids.begin(), uids.end());
    if (f.IncludeUID.empty() && f.IncludeUIDRange.empty()) {
      f.ExcludeUIDRange = {std::string(kExcludeAll)};
    }
  } else {
    f.ExcludeUID.insert(f.ExcludeUID.end(), uids.begin(), uids.end());
  }
}

template <class Filters>
base::Error ApplyRootPolicy(const Config& c, Filters& f) {
  return c.applyRootPolicy(f.IncludeUID, f.IncludeUIDRange, f.ExcludeUID, f.ExcludeUIDRange,
                           !f.IncludePackage.empty());
}

base::Result<std::string> WriteEBPF(EBPFInboundOptions o) {
  return marshalNative(ebpfInbound{"ebpf", std::string(kManagedTag), std::move(o)});
}

base::Result<std::string> WriteTUN(TUNInboundOptions o) {
  return marshalNative(tunInbound{"tun", std::string(kManagedTag), std::move(o)});
}

// The last steps of every written section: the root policy (for eBPF only
// on an enabled local path), the normalisation, the writing.
base::Result<std::string> FinishTUN(const Config& c, TUNInboundOptions o) {
  if (base::Error e = ApplyRootPolicy(c, o); !e.ok()) return e;
  auto n = normalizeTUN(std::move(o));
  if (!n.ok()) return n.error();
  return WriteTUN(std::move(*n));
}

base::Result<std::string> FinishEBPF(const Config& c, EBPFInboundOptions o) {
  if (localPathEnabled(o)) {
    if (base::Error e = ApplyRootPolicy(c, o.Local); !e.ok()) return e;
  }
  auto n = normalizeEBPF(std::move(o));
  if (!n.ok()) return n.error();
  return WriteEBPF(std::move(*n));
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Value::Array a;
  for (const std::string& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

}  // namespace

base::Result<AppResolution> resolveApplications(const Resolver& resolver, const Config& c) {
  const std::vector<std::string>& active =
      c.App.Mode == "whitelist" ? c.App.ProxyApps : c.App.BypassApps;
  auto refs = packageRefs(active);
  if (!refs.ok()) return refs.error();
  if (refs->empty()) return AppResolution{};
  if (!resolver) {
    return validationError("inbound.resolver_required", "app", "分应用策略需要包名 UID 解析器");
  }
  auto r = resolver(*refs);
  if (!r.ok()) return r.error();
  return AppResolution{std::move(r->UIDs), std::move(r->NotFound)};
}

base::Result<BuildResult> BuildWithResolver(const Resolver& resolver, const Config& c) {
  if (base::Error e = validateOuter(c); !e.ok()) return e;
  if (base::Error e = validateSection(c, c.Backend); !e.ok()) return e;
  BuildResult out{.Backend = c.Backend};
  base::Result<std::string> written = std::string();
  if (c.Backend == "tun") {
    auto o = c.TUNOptions();
    if (!o.ok()) return o.error();
    if (c.App.Enabled) {
      auto apps = resolveApplications(resolver, c);
      if (!apps.ok()) return apps.error();
      AddAppUIDs(c.App, apps->UIDs, *o);
      out.Skipped = std::move(apps->Skipped);
    }
    written = FinishTUN(c, std::move(*o));
  } else {
    auto o = c.EBPFOptions();
    if (!o.ok()) return o.error();
    // The shared path carries other devices' traffic: it is never filtered
    // by UID, and with the local path off no policy applies at all.
    if (localPathEnabled(*o)) {
      if (c.App.Enabled) {
        auto apps = resolveApplications(resolver, c);
        if (!apps.ok()) return apps.error();
        AddAppUIDs(c.App, apps->UIDs, o->Local);
        out.Skipped = std::move(apps->Skipped);
      }
    }
    written = FinishEBPF(c, std::move(*o));
  }
  if (!written.ok()) return written.error();
  out.Inbounds.push_back(json::Value::Raw(std::move(*written)));
  return out;
}

base::Result<BuildResult> Build(const base::Context& ctx, const Config& c) {
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  auto r = BuildWithResolver(
      [&ctx](const std::vector<PackageRef>& refs) { return ResolvePackageUIDs(ctx, refs); }, c);
  if (!r.ok()) return r;
  // A result the caller no longer waits for is dropped.
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  return r;
}

base::Result<Config> WithDNSBypass(const Config& c, bool bypass) {
  if (!bypass) return c;
  Config out = c;
  if (c.Backend == "ebpf") {
    auto o = c.EBPFOptions();
    if (!o.ok()) return o.error();
    if (localPathEnabled(*o)) o->Local.DNSMode = "off";
    if (sharedPathEnabled(*o)) o->Shared.DNSMode = "off";
    auto w = WriteEBPF(std::move(*o));
    if (!w.ok()) return w.error();
    out.EBPF = std::move(*w);
    return out;
  }
  auto o = c.TUNOptions();
  if (!o.ok()) return o.error();
  o->DNSMode = "disabled";
  auto w = WriteTUN(std::move(*o));
  if (!w.ok()) return w.error();
  out.TUN = std::move(*w);
  return out;
}

base::Result<std::string> DNSState(const Config& c) {
  if (c.Backend == "ebpf") {
    auto o = c.EBPFOptions();
    if (!o.ok()) return o.error();
    bool local = localPathEnabled(*o), shared = sharedPathEnabled(*o);
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    return "ebpf:" + flag(local) + ":" + (local ? o->Local.DNSMode : "") + ":" + flag(shared) +
           ":" + (shared ? o->Shared.DNSMode : "");
  }
  auto o = c.TUNOptions();
  if (!o.ok()) return o.error();
  return "tun:" + o->DNSMode;
}

base::Result<std::string> RuntimeDNSState(std::string_view data) {
  auto doc = json::Parse(data);
  if (!doc.ok()) return doc.error();
  std::vector<json::Value> inbounds;
  const json::Field top;
  base::Error e =
      json::ReadObject(*doc,
                       {{"inbounds",
                         [&](const json::Value& v) {
                           if (v.is_null()) return base::Error();
                           if (!v.is_array()) {
                             return json::TypeError(json::KindName(v), "[]json.RawMessage",
                                                    top.Member("Runtime", "inbounds"));
                           }
                           inbounds = v.array();
                           return base::Error();
                         }}},
                       /*refuse_unknown=*/false, "Runtime", top);
  if (!e.ok()) return e;
  const json::Value* managed = nullptr;
  std::string managed_type;
  for (const json::Value& entry : inbounds) {
    std::string type, tag;
    base::Error read =
        json::ReadObject(entry,
                         {{"type",
                           [&](const json::Value& v) {
                             return json::ReadString(v, type, top.Member("runtimeInbound", "type"));
                           }},
                          {"tag",
                           [&](const json::Value& v) {
                             return json::ReadString(v, tag, top.Member("runtimeInbound", "tag"));
                           }}},
                         /*refuse_unknown=*/false, "runtimeInbound", top);
    if (!read.ok()) return read;
    if (tag != kManagedTag) continue;
    if (managed != nullptr || (type != "ebpf" && type != "tun")) {
      return base::Error::New("受管运行时入站无效");
    }
    managed = &entry;
    managed_type = type;
  }
  if (managed == nullptr) return base::Error::New("运行时配置缺少受管入站");
  std::string raw = json::Write(*managed);
  return DNSState(Config{.Backend = managed_type, .EBPF = raw, .TUN = raw});
}

base::Result<std::string> EffectiveContent(const Config& c) {
  if (base::Error e = validateOuter(c); !e.ok()) return e;
  if (base::Error e = validateSection(c, c.Backend); !e.ok()) return e;
  AppPolicy app = c.App;
  base::Result<std::string> written = std::string();
  if (c.Backend == "tun") {
    auto o = c.TUNOptions();
    if (!o.ok()) return o.error();
    written = FinishTUN(c, std::move(*o));
  } else {
    auto o = c.EBPFOptions();
    if (!o.ok()) return o.error();
    if (!localPathEnabled(*o)) app.Enabled = false;
    written = FinishEBPF(c, std::move(*o));
  }
  if (!written.ok()) return written.error();
  if (app.Enabled) {
    bool whitelist = app.Mode == "whitelist";
    auto refs = packageRefs(whitelist ? app.ProxyApps : app.BypassApps);
    if (!refs.ok()) return refs.error();
    std::vector<std::string> texts;
    for (const PackageRef& r : *refs) texts.push_back(r.String());
    std::sort(texts.begin(), texts.end());
    (whitelist ? app.ProxyApps : app.BypassApps) = std::move(texts);
    (whitelist ? app.BypassApps : app.ProxyApps).clear();
  } else {
    app = AppPolicy{};
  }
  json::Value::Object app_record;
  app_record.push_back({"enabled", json::Value(app.Enabled)});
  app_record.push_back({"mode", json::Value(app.Mode)});
  app_record.push_back({"proxy_apps", Strings(app.ProxyApps)});
  app_record.push_back({"bypass_apps", Strings(app.BypassApps)});
  return json::Write(json::Value::SortedObject({
      {"app", json::Value(std::move(app_record))},
      {"backend", json::Value(c.Backend)},
      {c.Backend, json::Value::Raw(std::move(*written))},
  }));
}

}  // namespace inbound
