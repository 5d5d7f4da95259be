// Test-only: a served API on a scratch module that the real operations
// accept (module settings, inbound settings, the core's configuration, a
// catalog), with helpers that send a request and read its envelope, and a
// table runner for refusals that must leave the module's files untouched.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/catalog/fixture_test.h"
#include "internal/httpapi/testserver.h"
#include "internal/inbound/testdoc.h"
#include "internal/paths/paths.h"
#include "testing/testutil/testutil.h"

namespace httpapi::testing {

struct Answer {
  int status = 0;
  std::string code;
  std::string message;
  std::optional<base::json::Value> data;  // none when the envelope has no "data"
  std::string body;
  std::map<std::string, std::string> headers;

  // The data written compactly ("" without data).
  std::string Data() const { return data ? base::json::Write(*data) : ""; }
  // A string member of the data ("" when absent or not a string).
  std::string Str(std::string_view name) const {
    const base::json::Value* v = data ? data->Find(name) : nullptr;
    return v != nullptr && v->is_string() ? v->as_string() : "";
  }
};

// What a refused request must answer.
struct Refusal {
  std::string name;
  std::string method;
  std::string target;
  std::string body;  // sent with the JSON content type when not empty
  int status = 400;
  std::string code = "usage.invalid";
  std::string message;
};

class ResourceServer {
 public:
  // `adjust` changes the options after the scratch paths are set.
  explicit ResourceServer(std::function<void(module::Options&)> adjust = {})
      : srv_(std::make_unique<ServedServer>(std::function<void(Server&)>(), ServerHooks{},
                                            [adjust](module::Options& o) {
                                              std::string dev = o.ModuleDir + "/dev";
                                              o.StateFile = dev + "/service.json";
                                              o.ProgressDir = dev + "/progress";
                                              o.WorkerPIDFile = dev + "/worker.pid";
                                              o.WiFiStateFile = dev + "/wifi.json";
                                              o.ServiceSecret = "s3cret";
                                              o.Telemetry = nullptr;
                                              if (adjust) adjust(o);
                                            })) {
    const module::Options& o = options();
    testutil::WriteFile(o.ModuleConfig, "{}");
    testutil::WriteFile(o.InboundConfig, inbound::testdoc::ForBackend("tun"));
    testutil::WriteFile(paths::SingBoxConfig(o.SingBoxDir), kCoreConfig);
    std::filesystem::create_directories(o.CatalogRoot);
  }

  // A core configuration with a selector over two direct outbounds.
  static constexpr char kCoreConfig[] =
      R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["direct","direct-b"],"default":"direct"},)"
      R"({"type":"direct","tag":"direct"},{"type":"direct","tag":"direct-b"}],)"
      R"("route":{"auto_detect_interface":true}})";

  ServedServer& served() { return *srv_; }
  const module::Options& options() { return srv_->server().options(); }
  std::string dir() const { return srv_->module_dir(); }
  std::string root() { return options().CatalogRoot; }

  // Writes a group straight into the catalog (see catalog::fixture::WriteGroup).
  void WriteGroup(const std::string& id, const std::string& name, const std::string& type,
                  std::optional<std::string> provider = std::nullopt,
                  const std::function<void(catalog::Metadata&)>& edit = {}) {
    catalog::fixture::Catalog c;
    c.root = root();
    catalog::fixture::WriteGroup(c, id, name, type, std::move(provider), edit);
  }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& extra = "") {
    std::string headers = extra;
    if (!body.empty() && headers.find("Content-Type") == std::string::npos) {
      headers += "Content-Type: application/json\r\n";
    }
    auto raw = srv_->Do(method, target, headers, body);
    Answer a;
    if (!raw) return a;
    a.status = raw->status;
    a.body = raw->body;
    a.headers = raw->headers;
    auto v = base::json::Parse(raw->body);
    if (!v.ok()) return a;
    if (const base::json::Value* c = v->Find("code"); c && c->is_string()) a.code = c->as_string();
    if (const base::json::Value* m = v->Find("message"); m && m->is_string())
      a.message = m->as_string();
    if (const base::json::Value* d = v->Find("data")) a.data = *d;
    return a;
  }

  // Every file below the module directory with its content.
  std::map<std::string, std::string> Disk() { return catalog::fixture::Tree(dir()); }

  // Each case answers its status, code and message without data, and leaves
  // every file of the module as it was.
  void ExpectRefused(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      auto before = Disk();
      Answer a = Call(c.method, c.target, c.body);
      EXPECT_EQ(c.status, a.status) << a.body;
      EXPECT_EQ(c.code, a.code);
      EXPECT_EQ(c.message, a.message);
      EXPECT_FALSE(a.data.has_value()) << a.body;
      EXPECT_EQ(before, Disk());
    }
  }

 private:
  std::unique_ptr<ServedServer> srv_;
};

}  // namespace httpapi::testing
