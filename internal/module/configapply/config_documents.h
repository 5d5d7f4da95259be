// Configuration documents and the targets that name them. A target is a short
// name ("inbound/app", "singbox/route", "singbox/rules/local/geo.json") that
// selects one editable document of the module directory, or one top-level
// member (a section) of it; the read-only "runtime/config.json" names the
// effective runtime configuration. Reads hand out a revision (the lower-case
// SHA-256 of what was read) and an edit that names a stale revision fails with
// ErrConfigConflict, so edits are optimistic and need no lock across the
// round trip to the user.
//
// Documents that the module merges are written in one document format: the
// top-level members sorted by name, two-space indentation, inner members in
// their order and numbers exactly as written. Nothing here takes a lock or
// writes a file; the apply holds the editor locks while it uses these.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/inbound/config.h"
#include "internal/module/options/errors.h"
#include "internal/module/options/options.h"

namespace module {

// The top-level members of the core's main configuration that a target may
// name, in listing order.
inline constexpr std::string_view kCoreSections[] = {"log",
                                                     "dns",
                                                     "ntp",
                                                     "certificate",
                                                     "certificate_providers",
                                                     "http_clients",
                                                     "network_namespaces",
                                                     "endpoints",
                                                     "inbounds",
                                                     "outbounds",
                                                     "providers",
                                                     "route",
                                                     "services",
                                                     "experimental"};

// One entry of the configuration listing.
struct ConfigDocument {
  std::string ID;        // the target
  std::string Filename;  // the file's name, or the section name of a section
  std::string Category;  // "inbound", "config", "rules" or "runtime"
  bool Editable = true;  // false only for the runtime configuration
  std::string Section;   // the section of a section target; else empty

  bool operator==(const ConfigDocument&) const = default;
};

// {"id","filename","category","editable","section" (left out when empty)}.
base::json::Value ToJSON(const ConfigDocument& d);

// The section a target names ("wifi" for "module/wifi", "route" for
// "singbox/route"); empty for whole-document targets and unknown texts.
std::string configSection(std::string_view target);

// The file behind `target`. Failures: "不支持的配置目标", "配置目标路径无效",
// "不支持的运行时文件", "配置文件名无效". Looks at nothing on disk.
base::Result<std::string> ResolveConfig(std::string_view target, const Options& opts);

// Every listable target: the six inbound targets always, the main
// configuration and its sections when config.json exists, the local rule
// sets by name, the runtime configuration when it is a regular file. The
// module targets are never listed. Failures: the options' blank paths, and
// file system errors other than a missing file or directory.
base::Result<std::vector<ConfigDocument>> ListConfigs(const Options& opts);

// {"target", "content", "revision"} of `target`: the whole file, or the
// section document of a section target. Resolution and read failures (a
// missing file included) and configObject's failures are returned as they
// are.
base::Result<std::map<std::string, std::string>> ReadConfig(std::string_view target,
                                                            const Options& opts);

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string configRevision(std::string_view bytes);

// `bytes` as exactly one JSON object whose top-level members are raw values
// kept byte for byte, in text order. Repeated names at any depth, text that
// is not UTF-8 and anything after the object are refused. Failures:
// "配置必须是有效 JSON 对象: <reader's error>", "配置必须是 JSON 对象，不能为 null".
base::Result<base::json::Value> configObject(std::string_view bytes);

// configObject in two steps, for a caller that must tell a text that is no
// JSON at all from one that is no object: parseConfigText reads `bytes` by
// configObject's rules, and configObjectOf turns that result into
// configObject's (its failures worded as configObject words them).
base::Result<base::json::Value> parseConfigText(std::string_view bytes);
base::Result<base::json::Value> configObjectOf(base::Result<base::json::Value> parsed);

// `object` (top-level members) in the document format. The second form
// consumes an object that the caller no longer needs, sparing a copy of
// every member that is out of order.
std::string documentText(const base::json::Value& object);
std::string documentText(base::json::Value&& object);
// documentText of an object the caller no longer needs, handed to `write`
// in pieces rather than built whole; the first failure of `write` is
// returned.
base::Error writeDocumentText(base::json::Value&& object, const base::PieceWriter& write);

// The section document of `section`: an object holding only that member of
// `object` (or nothing), in the document format.
std::string sectionContent(const base::json::Value& object, std::string_view section);

struct ConfigEdit {
  std::string content;   // the bytes to store
  std::string revision;  // the revision a later read of the target gives
};

// The bytes to store for an edit of the document whose current bytes are
// `current`, and the revision to report. A non-empty `expected` revision must
// equal the current one exactly, else ErrConfigConflict. A whole-document
// candidate is stored byte for byte; a section candidate may hold only that
// section ("当前编辑器只允许修改 %s，不能包含 %s", naming the first other
// member in its text order) and is merged into the current document, {}
// removing the section.
// prepareConfigEdit's answer for a whole-document edit, whose bytes to store
// are `candidate` itself, for a caller that keeps them: the candidate's
// revision, or ErrConfigConflict.
base::Result<std::string> wholeDocumentRevision(std::string_view current,
                                                std::string_view candidate,
                                                std::string_view expected);

base::Result<ConfigEdit> prepareConfigEdit(std::string_view current, std::string_view candidate,
                                           std::string_view section, std::string_view expected);

// Whether the main configuration (config.json in SingBoxDir) leaves room for
// the managed inbound: its log goes to standard error, no inbound is of the
// managed kinds or carries the managed tag ("inbound.static_conflict"), and
// under the TUN backend the route names an egress interface and no dialer
// sets a routing mark. Read failures are returned as they are.
base::Error validateManagedConfig(const Options& opts, const inbound::Config& settings);
// The same check of a main configuration already read with configObject.
base::Error validateManagedConfig(const base::json::Value& main_config,
                                  const inbound::Config& settings);

// One dialer's routing mark under TUN: a non-zero "routing_mark" of `value`
// fails with "tun.routing_mark_conflict" at `field`. `value` may be raw;
// `place` is its path in the document ("outbounds[2]"), which a reading
// failure names.
base::Error validateTUNDialerMark(const base::json::Value& value, std::string_view field,
                                  std::string_view place = {});

// The texts of the elements of `member` (a member of the main
// configuration, raw or not) when it is an array, without building them: a
// large configuration's lists are many records of which a check reads a
// member or two. Null reads as no elements; another kind fails as decoding
// it into `go_type` does. The texts point into `member`, or into `storage`
// for a member that is not raw. `path` is the member's place in the
// document ("outbounds"), which a failure names.
base::Result<std::vector<std::string_view>> elementTexts(const base::json::Value& member,
                                                         std::string_view go_type,
                                                         std::string& storage,
                                                         std::string_view path = {});

// A raw value parsed into a plain one (raw texts are always valid JSON);
// other values are returned as they are.
base::Result<base::json::Value> decodedValue(const base::json::Value& v);

}  // namespace module
