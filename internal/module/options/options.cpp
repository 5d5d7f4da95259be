/*
 * Fills the module options from the directory layout and checks the paths that must not be blank.
 * NewOptions does not call validate, so a caller that changes or clears a path has to run the
 * check itself.
 */
#include "internal/module/options/options.h"

#include <string>

#include "internal/base/text.h"
#include "internal/module/options/activity.h"
#include "internal/service/options.h"

namespace module {

base::Error Options::validate() const {
  struct Required {
    const std::string& path;
    const char* label;
  };
  // The order of this table decides which message wins when several paths are blank. Its entries
  // refer to the members without copying them, so they are valid only while this record lives.
  const Required required[] = {
      {ModuleConfig, "模块配置"}, {CatalogRoot, "Catalog"}, {InboundConfig, "入站配置"}};
  for (const Required& r : required) {
    if (base::TrimSpace(r.path).empty()) {
      return base::Error::New(std::string(r.label) + "路径不能为空");
    }
  }
  return {};
}

Options NewOptions(std::string_view module_dir) {
  paths::Layout layout = paths::New(module_dir);
  Options o;
  // Taken from the layout and not from the argument, so a blank argument is stored as ".".
  o.ModuleDir = layout.ModuleDir;
  o.CatalogRoot = layout.Catalog();
  o.ModuleConfig = layout.ModuleConfig();
  o.InboundConfig = layout.InboundConfig();
  o.SingBoxPath = layout.SingBox();
  o.SingBoxDir = layout.SingBoxDir();
  o.RuntimeDir = layout.Runtime();
  o.StateFile = layout.ServiceState();
  o.ProgressDir = layout.ProgressDir();
  o.LogDir = layout.Logs();
  o.ServiceAddress = std::string(kDefaultServiceAddress);
  o.ServiceSecret = ServiceSecret();
  o.WorkerPIDFile = layout.WorkerPID();
  o.WorkerLogFile = layout.ServiceLog();
  o.WiFiStateFile = layout.WiFiState();
  o.RequestTimeout = kDefaultRequestTimeout;
  o.Telemetry = NewTelemetryReporter(layout);
  return o;
}

std::string ServiceSecret() { return service::ConfiguredSecret(); }

}  // namespace module
