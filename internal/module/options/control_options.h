// The one bridge from the module layer to the read side of proxy core
// control: the service package's options filled from the module options.
#pragma once

#include "internal/module/options/options.h"
#include "internal/service/options.h"

namespace module {

// CatalogRoot, ModuleConfig, the core configuration (SingBoxDir/config.json),
// InboundConfig, StateFile, ProgressDir, WorkerPIDFile, SingBoxPath,
// ServiceAddress, ServiceSecret and RequestTimeout of `opts`. Never fails.
service::ControlOptions networkControlOptions(const Options& opts);

}  // namespace module
