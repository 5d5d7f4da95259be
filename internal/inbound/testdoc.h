// Inbound settings documents for the package's tests: a valid document whose
// parts a case replaces one at a time.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/inbound/errors.h"

namespace inbound::testdoc {

inline const std::string kEBPF = R"({"type":"ebpf","tag":"travolen-in"})";
inline const std::string kTUN =
    R"({"type":"tun","tag":"travolen-in","auto_route":true,"auto_redirect":true,"address":["172.19.0.1/30"]})";
inline const std::string kApp =
    R"({"enabled":false,"mode":"blacklist","proxy_apps":[],"bypass_apps":[]})";

struct Doc {
  std::string backend = R"("ebpf")";
  std::string root_policy = R"("default")";
  std::string app = kApp;
  std::string ebpf = kEBPF;
  std::string tun = kTUN;

  std::string Text() const {
    return R"({"backend":)" + backend + R"(,"root_policy":)" + root_policy + R"(,"app":)" + app +
           R"(,"ebpf":)" + ebpf + R"(,"tun":)" + tun + "}";
  }
};

// A valid document for `backend` ("tun" or "ebpf"); with `app_enabled`, the
// per-app policy on, bypassing com.example of user 0.
inline std::string ForBackend(const std::string& backend, bool app_enabled = false) {
  Doc doc;
  doc.backend = "\"" + backend + "\"";
  if (app_enabled) {
    doc.app =
        R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:com.example"]})";
  }
  return doc.Text();
}

// The one diagnostic of a failure as "code|field|message", or the plain
// text of a failure that is no ValidationError, or "ok".
inline std::string Describe(const base::Error& e) {
  if (e.ok()) return "ok";
  const ValidationError* v = e.As<ValidationError>();
  if (v == nullptr) return "plain: " + e.ToString();
  std::string out;
  for (const Diagnostic& d : v->Diagnostics) {
    if (!out.empty()) out += "\n";
    out += d.Code + "|" + d.Field + "|" + d.Message;
  }
  return out;
}

}  // namespace inbound::testdoc
