// Creating groups and changing a group's nodes. Every operation takes the
// group's lock and then the catalog root lock (with recovery) for its whole
// run, computes the new node set and metadata in memory, lets the caller's
// guard veto the change, and writes provider.json and meta.json together
// through the two-file transaction, so a group is never seen with one file
// changed and the other not. Every committed node change raises the group's
// revision by exactly one; the structure flag reports a group passing
// between having no node and having some, which the caller uses to decide
// whether the running core must be restarted rather than reloaded. On any
// failure the group's files are unchanged and the locks are released.
//
// What a user adds or edits reaches the nodes through a Converter (pasted
// text, a file or a link in, node records out); by default the content
// conversion of every import format.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/metadata.h"
#include "internal/corefmt/record.h"
#include "internal/provider/diagnostic.h"
#include "internal/provider/document.h"

namespace catalog {

// The request of a group creation.
struct GroupOptions {
  std::string root;                      // the catalog root; not blank
  std::string id;                        // a valid group id
  std::string name;                      // blank: the id for "local", "订阅" otherwise
  std::vector<std::string> native_tags;  // tags the user's core configuration reserves
  std::string type;                      // "local" or "subscription"
  std::string url;
  std::string user_agent;
  std::string hwid;
  std::map<std::string, std::string> custom_headers;
  bool auto_update = false;      // forced off unless "subscription"
  int64_t update_interval = 0;   // seconds; used when above 0
  std::string interval_source;   // used when not empty
  std::string update_via_proxy;  // forced to "never" unless "subscription"
  std::string include;
  std::string exclude;
  bool allow_insecure = false;
  int64_t timeout = 0;  // seconds; used when above 0
  Time now{};           // the zero time_point: the current time
};

// Vetoes a node change: gets the tags of the candidate nodes that would be
// committed (the outbounds', then the endpoints') and the structure flag.
// Runs under the group and root locks, after everything is computed and
// before anything is written; it must not take catalog locks. Its error is
// returned unchanged.
using MutationGuard =
    std::function<base::Error(const std::vector<std::string_view>& tags, bool structure_changed)>;

// The request of a node change.
struct MutationOptions {
  std::string group_dir;  // <root>/<id>; not blank; its parent is the catalog root
  std::string group_id;
  std::string name;   // for a group without meta.json (blank: the id) or a blank loaded name
  std::string type;   // for a group without meta.json, or a blank loaded type
  std::string input;  // AppendNode/EditNode: a file path, pasted text or one link
  std::string tag;    // append: keep only converted nodes with this tag; edit/remove: the node
  bool allow_insecure = false;
  Time now{};
  MutationGuard guard;  // may be empty
};

struct MutationResult {
  std::string group_id;            // "group_id"
  int64_t node_count = 0;          // "node_count": outbounds plus endpoints after the change
  int64_t revision = 0;            // "revision": the new revision, at least 1
  bool structure_changed = false;  // "structure_changed"
  // "diagnostics", written only when there are any: what the conversion
  // left out of the added nodes (a bad line, a record the core would
  // refuse), bounded by provider::BoundDiagnostics. A change that stores
  // some nodes of a document must still say which of its nodes it did not.
  std::vector<provider::Diagnostic> diagnostics;

  bool operator==(const MutationResult&) const = default;
};

base::json::Value ToJSON(const MutationResult& r);

// What a conversion gives a mutation: the nodes and the findings about the
// parts of the input it left out.
struct Converted {
  provider::Document nodes;
  std::vector<provider::Diagnostic> diagnostics;
};

// How a mutation turns user input into nodes. `input` takes a file path,
// pasted text or a single link; `content` takes a whole document or link
// list. Both fail when no node results; blank content fails with the code
// "input.empty".
struct Converter {
  std::function<base::Result<Converted>(const base::Context& ctx, const std::string& input,
                                        bool allow_insecure)>
      input;
  std::function<base::Result<Converted>(const base::Context& ctx, std::string_view content,
                                        bool allow_insecure)>
      content;
};
// The package's converter, replaceable by tests. Its default is the content
// conversion (convert::Input and convert::Content).
Converter& converter();

// A new group with an empty provider document and new metadata (its name
// made unique by AllocateNameLocked). Failures: "Catalog 根目录不能为空",
// "非法分组 ID: <id>", "Catalog 分组类型不能为空", "未知 Catalog 分组类型: <type>",
// "Catalog 分组已存在: <id>" when either file exists as a non-directory, and
// lock, name and transaction errors.
base::Error InitializeGroup(const base::Context& ctx, const GroupOptions& options);

// Completes a group whose files are missing: a complete group is left alone;
// otherwise the existing file is kept (its content rewritten in normal form)
// and the missing one created. The metadata's "node_count" is set from the
// provider document written, so a repaired group with nodes is not taken for
// an empty one. Does not raise the revision.
base::Error EnsureGroup(const base::Context& ctx, const GroupOptions& options);

// Adds the nodes converted from `options.input` (AppendNodeContent: from
// `content`, which is checked for blankness before any lock is taken) after
// the group's nodes, keeping only those tagged `options.tag` when it is set
// ("输入内容中未找到节点标签 <%q tag>" when none is), and makes the new tags
// unique. A group without provider.json counts as empty; one without
// meta.json gets new metadata. Failures also: "Catalog 分组目录不能为空",
// "非法分组 ID: <id>", "输入内容不能为空", the conversion's, the guard's, the
// transaction's.
base::Result<MutationResult> AppendNode(const base::Context& ctx, const MutationOptions& options);
base::Result<MutationResult> AppendNodeContent(const base::Context& ctx, std::string_view content,
                                               MutationOptions options);

// Replaces every node tagged exactly `options.tag` by the nodes converted
// from the input, appended at the end ("未找到节点标签 <%q tag>" before any
// conversion when there is none; "节点标签不能为空" for a blank tag). The
// structure flag is always false.
base::Result<MutationResult> EditNode(const base::Context& ctx, const MutationOptions& options);
base::Result<MutationResult> EditNodeContent(const base::Context& ctx, std::string_view content,
                                             const MutationOptions& options);

// Deletes every node tagged exactly `options.tag`; the others keep their
// order and tags. The structure flag is set when no node is left.
base::Result<MutationResult> RemoveNode(const base::Context& ctx, const MutationOptions& options);

}  // namespace catalog
