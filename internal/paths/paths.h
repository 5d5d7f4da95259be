// Where the module's files lie. Everything lives under two roots: the module
// directory (programs, configuration, catalog, logs, the effective runtime
// configuration; survives a reboot) and the volatile runtime directory (state
// that must not survive a reboot). Every fixed path of the system is one
// operation on a Layout or one free function on a directory taken from it.
// Nothing here touches the file system; paths are computed lexically (Abs
// only reads the working directory).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace paths {

inline constexpr std::string_view kInstalledModuleDir = "/data/adb/modules/travolen";
inline constexpr std::string_view kDefaultDevRoot = "/dev/travolen";
// The environment variables that move the two roots.
inline constexpr std::string_view kModuleDirEnv = "TRAVOLEN_MODULE_DIR";
inline constexpr std::string_view kDevRootEnv = "TRAVOLEN_DEV_ROOT";

// Lexical cleaning of a slash-separated path (Go's path.Clean): repeated
// slashes collapse, "." elements go, "x/.." pairs cancel (".." stays at the
// start of a relative path and is dropped at the root), no trailing slash,
// and an empty result is ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with one slash and cleans the result.
std::string Join(std::string_view a, std::string_view b);
// The path without its last element, cleaned; "." for a path without a slash.
std::string Dir(std::string_view p);
// Go's filepath.Abs: `p` cleaned when it is absolute, else joined to the
// working directory and cleaned (the working directory itself for ""). Fails
// only when the working directory cannot be read ("getwd: <errno text>").
base::Result<std::string> Abs(std::string_view p);

struct Layout {
  std::string ModuleDir;  // cleaned
  std::string DevRoot;    // cleaned

  std::string Bin() const;
  std::string Config() const;
  std::string Data() const;
  std::string Logs() const;
  std::string Runtime() const;
  std::string Catalog() const;
  std::string ModuleConfig() const;
  std::string APIConfig() const;
  std::string InboundConfig() const;
  std::string SingBoxDir() const;
  std::string TelemetryState() const;
  std::string AndroidPlatformDEX() const;
  std::string AndroidIcons() const;
  std::string SingBox() const;
  std::string Executable() const;
  std::string ServiceLog() const;
  std::string ModuleProp() const;
  std::string ServiceState() const;
  std::string ProgressDir() const;
  std::string WorkerPID() const;
  std::string WiFiState() const;
  std::string TelemetryLock() const;
  std::string APITempDir() const;

  // Whether the module runs from its installed directory (byte comparison).
  bool IsLive() const;

  bool operator==(const Layout&) const = default;
};

// The module directory: $TRAVOLEN_MODULE_DIR (cleaned, not trimmed) when set
// and non-empty; else two levels above the running executable; else ".".
std::string Root();
// A layout for `module_dir` ("." when blank after trimming; otherwise cleaned
// as given) whose DevRoot is $TRAVOLEN_DEV_ROOT cleaned, else /dev/travolen.
Layout New(std::string_view module_dir);
// New(Root()).
Layout Default();

// Files below a directory taken from a layout (SingBoxDir or Runtime).
std::string SingBoxConfig(std::string_view dir);
std::string SingBoxRulesDir(std::string_view dir);
std::string SingBoxLocalRulesDir(std::string_view dir);
std::string SingBoxRemoteRulesDir(std::string_view dir);
std::string RuntimeConfig(std::string_view dir);

}  // namespace paths
