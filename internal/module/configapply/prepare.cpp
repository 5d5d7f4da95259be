#include "internal/module/configapply/prepare.h"

#include <optional>

#include "internal/base/file.h"
#include "internal/catalog/query.h"
#include "internal/inbound/build.h"
#include "internal/inbound/config.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/config_write.h"
#include "internal/module/configapply/policy_references.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/paths/paths.h"

namespace module {
namespace {

namespace json = base::json;
using json::Value;

// Under TUN the core's own dialers must not mark their packets, or the
// redirect rules would loop them; every node of the catalog dials.
base::Error CheckCatalogMarks(const base::Context& ctx, const Options& opts) {
  auto ids = catalog::GroupIDs(ctx, opts.CatalogRoot, "all");
  if (!ids.ok()) return ids.error();
  for (const std::string& id : *ids) {
    auto doc = catalog::GroupProvider(ctx, opts.CatalogRoot, id);
    if (!doc.ok()) return doc.error();
    for (const auto* list : {&doc->outbounds, &doc->endpoints}) {
      for (const corefmt::Node& node : *list) {
        if (base::Error e = validateTUNDialerMark(node.options, "catalog.routing_mark"); !e.ok()) {
          return e;
        }
      }
    }
  }
  return {};
}

}  // namespace

namespace {

// `main_config`, when given, is the main configuration already read; else
// it is read from SingBoxDir, once for the checks and once for the merge.
base::Result<preparedConfig> prepare(const base::Context& ctx, const Options& opts,
                                     std::optional<Value> main_config) {
  if (base::Error e = opts.validate(); !e.ok()) return e;
  if (base::Error e = base::MakeDirs(opts.RuntimeDir, 0700); !e.ok()) return e;
  if (base::Error e = base::MakeDirs(paths::Dir(opts.StateFile), 0700); !e.ok()) return e;

  auto settings = inbound::Load(opts.InboundConfig);
  if (!settings.ok()) return settings.error();
  if (base::Error e = main_config ? validateManagedConfig(*main_config, *settings)
                                  : validateManagedConfig(opts, *settings);
      !e.ok()) {
    return e;
  }
  if (settings->Backend == "tun") {
    if (base::Error e = CheckCatalogMarks(ctx, opts); !e.ok()) return e;
  }

  auto runtime = catalog::BuildRuntime(ctx, opts.CatalogRoot);
  if (!runtime.ok()) return runtime.error();

  auto network = configuredNetwork(ctx, opts, main_config ? &*main_config : nullptr);
  if (!network.ok()) return network.error();
  const bool direct = network->DesiredMode == kDirectMode;
  if (direct) {
    if (base::Error e = validateDirectRouting(opts); !e.ok()) return e;
  }

  auto derived = inbound::WithDNSBypass(*settings, direct);
  if (!derived.ok()) return derived.error();
  auto built = inbound::Build(ctx, *derived);
  if (!built.ok()) return built.error();

  std::string target = paths::Join(opts.RuntimeDir, "config.json");
  if (base::Error e = main_config ? writeEffectiveObject(ctx, std::move(*main_config), target,
                                                         built->Inbounds, runtime->providers)
                                  : writeEffectiveConfig(ctx, opts.SingBoxDir, target,
                                                         built->Inbounds, runtime->providers);
      !e.ok()) {
    return e;
  }

  for (const inbound::PackageRef& ref : built->Skipped) {
    logEvent("WARN", "service", "inbound.package", "skipped",
             "分应用代理跳过未安装应用: " + ref.String(), opts);
  }
  return preparedConfig{.Runtime = std::move(*runtime),
                        .ConfigPath = std::move(target),
                        .Backend = settings->Backend,
                        .Network = std::make_shared<const NetworkEvaluation>(std::move(*network))};
}

}  // namespace

base::Result<preparedConfig> Prepare(const base::Context& ctx, const Options& opts) {
  return prepare(ctx, opts, std::nullopt);
}

base::Result<preparedConfig> Prepare(const base::Context& ctx, const Options& opts,
                                     Value main_config) {
  return prepare(ctx, opts, std::move(main_config));
}

base::Error writeEffectiveConfig(const base::Context& ctx, const std::string& singbox_dir,
                                 const std::string& target, const std::vector<Value>& inbounds,
                                 const std::vector<Value>& providers) {
  auto bytes = base::ReadFile(paths::Join(singbox_dir, "config.json"));
  if (!bytes.ok()) return bytes.error();
  auto object = configObject(*bytes);
  if (!object.ok()) return object.error();
  bytes->clear();
  bytes->shrink_to_fit();
  return writeEffectiveObject(ctx, std::move(*object), target, inbounds, providers);
}

base::Error writeEffectiveObject(const base::Context& ctx, Value main_config,
                                 const std::string& target, const std::vector<Value>& inbounds,
                                 const std::vector<Value>& providers) {
  if (base::Error e = validateConfiguredCatalogProviders(main_config, providers); !e.ok()) return e;
  if (base::Error e = appendConfigEntries(main_config, "inbounds", inbounds); !e.ok()) return e;
  if (base::Error e = appendConfigEntries(main_config, "providers", providers); !e.ok()) return e;
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  // The text goes to the file as it is made: a large configuration is held
  // once, as the object, and not a second time as its text.
  return writeConfigAtomicPieces(target, 0600, [&](const base::PieceWriter& write) {
    if (base::Error e = writeDocumentText(std::move(main_config), write); !e.ok()) return e;
    // A context that ends while the text is made still leaves the old file.
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    return write("\n");
  });
}

base::Error appendConfigEntries(Value& object, std::string_view name,
                                const std::vector<Value>& entries) {
  if (entries.empty()) return {};
  Value::Array list;
  if (const Value* existing = object.Find(name)) {
    auto v = decodedValue(*existing);
    base::Error err = v.ok() ? base::Error() : v.error();
    if (v.ok() && !v->is_null()) {
      if (v->is_array()) {
        list = std::move(v->array());
      } else {
        err = json::TypeError(json::KindName(*v), "[]json.RawMessage", {});
      }
    }
    if (!err.ok()) return err.Wrap("invalid " + std::string(name));
  }
  list.insert(list.end(), entries.begin(), entries.end());
  object.Set(std::string(name), Value(std::move(list)));
  return {};
}

}  // namespace module
