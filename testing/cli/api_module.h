// A scratch module for the API black-box tests: settings for the TUN backend,
// the stand-in core as bin/sing-box, the static program as bin/travolenctl
// (the worker that hosts the API starts from there), and the API host brought
// up with "api init" and "api start".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/json.h"
#include "internal/inbound/testdoc.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"

namespace blackbox {

class ApiModuleTest : public CliTest {
 protected:
  // Whatever a case started, the core and the worker do not outlive it.
  void TearDown() override {
    (void)Run({"service", "stop"});
    (void)Run({"__internal", "worker", "stop"});
  }

  // Writes the module, starts the API host and fills address_, secret_ (of
  // "api access") and ca_ (the host's certificate as a file).
  ::testing::AssertionResult StartApiOnStandInCore() {
    WriteModuleFile("config/module.json", "{}");
    WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::ForBackend("tun"));
    WriteModuleFile("config/singbox/config.json",
                    R"({"outbounds":[{"type":"direct","tag":"direct"},)"
                    R"({"type":"selector","tag":"proxy","outbounds":["direct"]}],)"
                    R"("route":{"auto_detect_interface":true}})");
    std::filesystem::create_directories(ModulePath("data/catalog"));
    const std::string core = ModulePath("bin/sing-box");
    if (!fakecore::Install(core).ok() || !fakecore::WriteScenario(core, "{}").ok()) {
      return ::testing::AssertionFailure() << "stand-in core not installed";
    }
    InstallReleaseProgram(kTravolenctl, ModulePath("bin/travolenctl"));

    std::optional<base::json::Value> access;
    for (const auto& [verb, code] :
         {std::pair{"init", "api.initialized"}, std::pair{"start", "api.started"},
          std::pair{"access", "api.access"}}) {
      auto r = Run({"api", verb});
      auto envelope = base::json::Parse(r.out);
      const base::json::Value* got = envelope.ok() ? envelope->Find("code") : nullptr;
      if (r.status != 0 || got == nullptr || !got->is_string() || got->as_string() != code) {
        return ::testing::AssertionFailure() << "api " << verb << ": " << r.out << r.err;
      }
      access = *envelope;
    }
    const base::json::Value* data = access->Find("data");
    if (data == nullptr || data->Find("address") == nullptr || data->Find("secret") == nullptr) {
      return ::testing::AssertionFailure() << "api access gave no credentials";
    }
    address_ = data->Find("address")->as_string();
    secret_ = data->Find("secret")->as_string();
    auto settings = base::json::Parse(testutil::ReadFile(ModulePath("config/api.json")));
    if (!settings.ok()) return ::testing::AssertionFailure() << settings.error().ToString();
    ca_ = dir_.Join("api-ca.pem");
    testutil::WriteFile(ca_, settings->Find("certificate")->as_string());
    return ::testing::AssertionSuccess();
  }

  std::string address_, secret_, ca_;
};

}  // namespace blackbox
