/*
 * Builds a new service options record by value at each call, so an adjusted Options needs a new
 * conversion. ConfigPath is derived from SingBoxDir; the other fields are copied as they stand.
 */
#include "internal/module/options/control_options.h"

#include "internal/paths/paths.h"

namespace module {

service::ControlOptions networkControlOptions(const Options& opts) {
  return service::ControlOptions{
      .CatalogRoot = opts.CatalogRoot,
      .ModuleConfig = opts.ModuleConfig,
      .ConfigPath = paths::SingBoxConfig(opts.SingBoxDir),
      .InboundConfig = opts.InboundConfig,
      .StateFile = opts.StateFile,
      .ProgressDir = opts.ProgressDir,
      .WorkerPIDFile = opts.WorkerPIDFile,
      .SingBoxPath = opts.SingBoxPath,
      .ServiceAddress = opts.ServiceAddress,
      .ServiceSecret = opts.ServiceSecret,
      .RequestTimeout = opts.RequestTimeout,
  };
}

}  // namespace module
