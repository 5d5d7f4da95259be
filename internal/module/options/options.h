// The module options record: the one record that tells every module operation
// where the module's files are and how to reach the proxy core. The command
// line and the internal entries build it once per process with NewOptions,
// may adjust a few fields, and copy it by value into every operation; an
// operation that hands extra context to the operations it calls (editor locks
// it already holds, a network evaluation) sets it on its own copy. The record
// owns nothing but its strings: the telemetry reporter and the held locks
// belong to whoever created them and outlive every copy.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/paths/paths.h"
#include "internal/service/options.h"
#include "internal/subscription/stage.h"
#include "internal/worker/network_state.h"

namespace config {
class Editor;
}

namespace module {

class TelemetryReporter;
struct NetworkEvaluation;

// The setting that names the core control API's secret, and the secret used
// when it is absent (the service package owns both: its options fall back to
// the same secret).
inline constexpr std::string_view kServiceSecretEnv = service::kServiceSecretEnv;
inline constexpr std::string_view kDefaultServiceSecret = service::kDefaultServiceSecret;

inline constexpr std::string_view kDefaultServiceAddress = "127.0.0.1:9090";
inline constexpr std::chrono::seconds kDefaultRequestTimeout{8};

struct Options {
  std::string ModuleDir;
  std::string ManagerVersion;      // the management app's version name; empty unless set
  std::string ManagerVersionCode;  // its version code; empty unless set
  std::string CatalogRoot;
  std::string ModuleConfig;   // config/module.json
  std::string InboundConfig;  // config/inbound/inbound.json
  std::string SingBoxPath;    // bin/sing-box
  std::string SingBoxDir;     // config/singbox
  std::string RuntimeDir;     // runtime/ under the module directory
  std::string StateFile;      // service.json in the volatile runtime directory
  std::string ProgressDir;    // subscription progress and cancel files
  std::string LogDir;
  std::string ServiceAddress;  // host:port of the core's control API
  // The secret presented to the core's control API. Never logged or printed.
  std::string ServiceSecret;
  std::string WorkerPIDFile;
  std::string WorkerLogFile;
  std::string WiFiStateFile;
  std::chrono::nanoseconds RequestTimeout = kDefaultRequestTimeout;
  // Its end also cancels subscription downloads (the API host's lifetime).
  std::optional<base::Context> TransferContext;
  // Told each stage of a subscription download as it begins. Only the
  // command line sets it, on the copy it hands to "sub add", "sub update"
  // and "sub update-all"; the worker and the API host leave it empty.
  subscription::StageFunc SubscriptionStages;
  // Shared by every copy; null unless the module runs from its installed
  // directory with telemetry credentials present.
  std::shared_ptr<TelemetryReporter> Telemetry;
  // Reads the phone's network for the Wi-Fi policy; empty means the worker's
  // default reader.
  worker::NetworkStateReader NetworkStateReader;
  // Editor locks the caller already holds, by cleaned path; the configuration
  // file locking skips these. Borrowed: the locks outlive every copy.
  std::map<std::string, const config::Editor*> configEditors;
  // An evaluation of the network policy handed to a mode reload.
  std::shared_ptr<const NetworkEvaluation> networkEvaluation;
  // Set by the restore that brings a transaction's old runtime back, and by
  // a restart whose stop ended the core: a record of the volatile runtime
  // directory that cannot be written there (the service state, the Wi-Fi
  // state) is logged and stops neither the stop, the start nor the mode's
  // synchronisation, as the core must not stay down for a record.
  bool volatileRecordsBestEffort = false;
  // Set, with the flag above, by a start that goes on after its first
  // record found no room: each record that could not be written is noted
  // here (its failure naming it) instead of logged, and the start reports
  // them once its core serves. Shared by every copy; null otherwise.
  std::shared_ptr<std::vector<base::Error>> unwrittenRecords;

  // "%s路径不能为空" for the first blank (after trimming) of ModuleConfig
  // ("模块配置"), CatalogRoot ("Catalog") and InboundConfig ("入站配置").
  // Nothing else is checked and nothing on disk is consulted.
  base::Error validate() const;
};

// The record for `module_dir` (blank means "."): every path from its layout
// (paths::New, so the volatile runtime directory honours TRAVOLEN_DEV_ROOT),
// the control API address and request time-out defaults, the control API
// secret (ServiceSecret below) and the telemetry reporter for the layout.
// Never fails.
Options NewOptions(std::string_view module_dir);

// The control API secret: $TRAVOLEN_SERVICE_SECRET when it is set and not
// blank, else kDefaultServiceSecret. Never logged or printed.
std::string ServiceSecret();

}  // namespace module
