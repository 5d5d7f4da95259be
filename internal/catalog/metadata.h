// A group's metadata, the file "meta.json" beside its provider document: the
// group's id, display name and type, the settings of its subscription
// downloads and schedule, what the last download and update reported, and
// whether the running core has taken the group's last change. The file is one
// JSON object with 36 members in a fixed order, indented by two spaces, and
// the same record always gives the same bytes. Reading follows the JSON
// reader's default rules: unknown members are ignored, a name given twice is
// refused, names match exactly and strings must be UTF-8. Defaults are applied
// on every read and every write (NormalizeMetadata). Catalog times are RFC 3339
// texts in UTC at whole seconds. Functions ending in "Locked" expect the
// caller to hold the catalog locks; the others keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/provider/diagnostic.h"

namespace catalog {

using Time = std::chrono::system_clock::time_point;

// Whole seconds since the Unix epoch of `t` (rounded down); the zero time
// means now.
int64_t UnixSeconds(Time t);

// The members of meta.json, in file order.
struct Metadata {
  int64_t schema = 0;  // 0 becomes 1
  std::string id;      // empty on reading becomes the directory name
  std::string name;    // display name, also the group's provider tag
  std::string type;    // "local" (default) or "subscription"
  std::string url;
  std::string user_agent;
  std::string hwid;
  std::map<std::string, std::string> custom_headers;
  bool auto_update = false;
  int64_t update_interval = 0;   // seconds; below 1 becomes 86400
  std::string interval_source;   // "default" (when empty), "user", "profile"
  std::string update_via_proxy;  // "auto" (when empty), "always", "never"
  std::string include;
  std::string exclude;
  bool allow_insecure = false;
  int64_t timeout = 0;      // seconds; below 1 becomes 60
  base::json::Value usage;  // any JSON value, kept as read; null by default
  int64_t node_count = 0;
  int64_t revision = 0;
  std::string etag;
  std::string last_modified;
  std::string profile_title;
  std::string profile_web_page_url;
  std::string content_disposition;
  std::string file_name;
  int64_t last_status_code = 0;
  std::vector<provider::Diagnostic> last_diagnostics;
  std::string last_attempt_at;
  std::string last_success_at;
  std::string next_update_at;
  int64_t next_update_epoch = 0;  // Unix seconds; 0 or less: due at once
  std::string last_error;
  bool runtime_sync_pending = false;
  std::string runtime_sync_state;  // "applied", "failed" or "not_running"
  std::string created_at;
  std::string updated_at;

  bool operator==(const Metadata&) const = default;
};

// A new group's record: schema 1, the given id, name, type and url, the
// default settings, and created_at and updated_at at `now` (the epoch, the
// zero time_point, means the current time).
Metadata NewMetadata(std::string id, std::string name, std::string type, std::string url,
                     Time now = {});

// Applies the defaults (schema, type, update_interval, interval_source,
// update_via_proxy, timeout, usage, runtime_sync_state) and changes nothing
// else; an update_interval between 1 and 899 stays as it is.
Metadata NormalizeMetadata(Metadata m);

// Decodes the bytes of a meta.json (not normalised, id not filled). Errors
// are the JSON reader's: syntax, `json: duplicate field "name"`, invalid
// UTF-8, Go's unmarshal texts for a member of the wrong kind.
base::Result<Metadata> ParseMetadata(std::string_view bytes);

// Reads and decodes the meta.json at `path`; an empty id becomes `dir_name`
// and the record is normalised. The read error (a missing file keeps
// os.not_found) or the decoding error comes back unchanged. The caller holds
// at least the catalog root lock.
base::Result<Metadata> LoadMetadataLocked(const std::string& path, std::string_view dir_name);

// The file form of the normalised record: 36 members in order, two-space
// indentation, custom_headers sorted by key, {} and [] for empty ones, and a
// final line feed. Fails only for a usage value that is not valid JSON.
base::Result<std::string> MarshalMetadata(const Metadata& m);

// The file form of the record exactly as it stands, without the defaults
// that MarshalMetadata applies first (a node change writes its metadata this
// way; every reader normalises). Fails as MarshalMetadata does.
base::Result<std::string> marshalMetadataRecord(const Metadata& m);

// MarshalMetadata, then an atomic write with mode 0600. The caller holds the
// group lock and the root lock.
base::Error SaveMetadataAtomicLocked(const std::string& path, const Metadata& m);

// Raises update_interval to 900 when below, then sets next_update_epoch to
// the Unix seconds of `now` (the zero time_point means the current time) plus
// the interval, and next_update_at to the same instant. An instant past the
// 64-bit range is held at its largest value rather than wrapping round.
void ScheduleAt(Metadata& m, Time now = {});

// Unix seconds as "2024-05-01T08:30:00Z"; 0 is "1970-01-01T00:00:00Z".
std::string FormatEpochUTC(int64_t unix_seconds);

// Parses an update period typed by a user: a whole number with an optional
// unit "d", "h" or "m" (seconds without one), trimmed. Failures: "更新周期不能为空"
// (blank), "更新周期无效" (not a whole number, 0 or less, or too large for 64-bit
// seconds), "更新周期不能小于 15m0s" (below 900 seconds).
base::Result<int64_t> DurationToSeconds(std::string_view text);

// Whether `name` may serve as a display name and provider tag: not empty, no
// leading or trailing white space, no "/" or "\", no control character
// (U+0000..U+001F, U+007F..U+009F).
bool ValidProviderName(std::string_view name);

// The unique display name for group `own_id`: the trimmed desired name when no
// other group (by its meta.json) and no reserved core tag (the part before
// its first "/") has it, else the first free "<name> (2)", "<name> (3)", ....
// Groups without meta.json are skipped; a root that does not exist has no
// groups. Failures: "资源名称不能为空或包含斜线及控制字符", the root's read error,
// a group's metadata load error. The caller holds the root lock.
base::Result<std::string> AllocateNameLocked(const std::string& root, std::string_view own_id,
                                             std::string_view desired,
                                             const std::vector<std::string>& reserved_tags);

}  // namespace catalog
