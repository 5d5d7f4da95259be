/*
 * Answers read requests about the groups stored under a catalog root, and also picks new group ids
 * and deletes groups. Most public functions check their arguments, take the root lock through
 * acquireCatalogRootAndRecover, and then read metadata one group at a time or for the whole root
 * through loadGroups. The lock object is a local variable, so it must stay in scope until the
 * answer is built. Deletion takes its locks through acquireCatalogMutation instead, and
 * HasOtherProviderLocked relies on a lock its caller already has. Summaries are built by
 * summaryForMetadata, which also adds the progress of a running update.
 */
#include "internal/catalog/query.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/lock.h"
#include "internal/corefmt/record.h"
#include "internal/processlock/processlock.h"

namespace catalog {
namespace {

using base::Error;
using base::json::Value;

// The group directories of `root`, sorted by name. A missing root is its
// read error (os.not_found), so callers can test for absence.
base::Result<std::vector<std::string>> GroupDirNames(const std::string& root) {
  std::error_code ec;
  // The overloads taking an error_code are used throughout, so a directory that cannot be read
  // comes back as a Result and not as a filesystem_error exception.
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return base::OsError("open", root, ec.value());
  std::vector<std::string> ids;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (isGroupDir(*it)) ids.push_back(it->path().filename().native());
  }
  // A failed increment ends the loop just as the last entry does. Without this check, a list cut
  // short by a read error would pass for a complete one.
  if (ec) return base::OsError("readdirent", root, ec.value());
  // Directory iteration has no defined order. The sort compares bytes, so "s10" comes before "s2";
  // listings and due ids inherit this order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool TypePasses(std::string_view filter, std::string_view type) {
  return filter.empty() || filter == kTypeAll || filter == type;
}

// Whether an update of the group runs: whether its update lock is held. A
// progress file stays behind when its update was killed, and the pid that
// the lock's pid file names may belong to another process by now; the lock
// goes with the process that held it. The lock is read, not probed: a probe
// would take it for a moment, and an update starting in that moment would
// be refused as busy. A lock that cannot be read counts as free.
bool updateRuns(const std::string& root, std::string_view id) {
  // The suffix is added to the directory's own path, so the lock file lies beside the lock
  // directory and not in it, where the pid file is.
  base::Result<bool> held = processlock::Held(UpdateLockDir(root, id) + ".flock");
  return held.ok() && *held;
}

// The progress file of a running update, or null: only a readable JSON
// object whose "stage" is one of the four stages counts, and only while the
// update that wrote it runs. A repeated "stage" counts by its last value, as
// every other reader of the system's files.
Value ReadProgress(const std::string& root, const std::string& progress_dir, std::string_view id) {
  if (progress_dir.empty()) return Value();
  // No value here means that no progress path can be formed for this id, which counts as no
  // progress, like every other failure in this function.
  std::optional<std::string> path = ProgressPath(progress_dir, id);
  if (!path) return Value();
  base::Result<std::string> bytes = base::ReadFile(*path);
  if (!bytes.ok()) return Value();
  base::Result<Value> parsed = base::json::Parse(*bytes);
  if (!parsed.ok() || !parsed->is_object()) return Value();
  const Value* stage = corefmt::LastMember(*parsed, "stage");
  if (stage == nullptr || !stage->is_string()) return Value();
  const std::string& s = stage->as_string();
  if (s != "download" && s != "validate" && s != "convert" && s != "apply") return Value();
  // The lock is looked at last, once the file has proved usable, so a group without a valid
  // progress file costs no lock read.
  if (!updateRuns(root, id)) return Value();
  // The text is passed on as it was read, less the surrounding white space, so extra members,
  // their order and repeated members reach the output unchanged.
  return Value::Raw(std::string(base::TrimSpace(*bytes)));
}

// The node count is a parameter because callers take it from different places: Scan passes the
// number of summaries when it has read the nodes, and otherwise the count stored in the metadata.
GroupSummary summaryForMetadata(const std::string& root, const Metadata& m, int64_t node_count,
                                const std::string& progress_dir) {
  GroupSummary s;
  s.id = m.id;
  s.name = m.name;
  s.runtime_tag = m.name;
  s.type = m.type;
  s.node_count = node_count;
  s.revision = m.revision;
  s.auto_update = m.auto_update;
  s.update_interval = m.update_interval;
  s.update_via_proxy = m.update_via_proxy;
  s.usage = m.usage;
  s.profile_title = m.profile_title;
  s.profile_web_page_url = m.profile_web_page_url;
  s.last_attempt_at = m.last_attempt_at;
  s.last_success_at = m.last_success_at;
  s.next_update_at = m.next_update_at;
  s.last_error = m.last_error;
  s.updated_at = m.updated_at;
  s.progress = ReadProgress(root, progress_dir, m.id);
  return s;
}

// The id is checked before it becomes part of a path, so "../x" ends here with an error and is
// never joined to the root. Both provider loaders below get their path from this function.
base::Result<std::string> groupProviderPath(const std::string& root, std::string_view id) {
  if (base::TrimSpace(root).empty() || !isValidGroupID(id))
    return Error::New("Catalog 分组参数无效");
  return JoinPath(GroupDir(root, id), kProviderFile);
}

base::Result<provider::Document> loadGroupProvider(const base::Context& ctx,
                                                   const std::string& root, std::string_view id) {
  base::Result<std::string> path = groupProviderPath(root, id);
  if (!path.ok()) return path.error();
  return provider::LoadAllowEmpty(ctx, *path);
}

// The nodes of a group with one tag. A group can hold thousands of nodes, and
// a node command must not pay for decoding all of them.
base::Result<provider::Document> loadGroupNode(const base::Context& ctx, const std::string& root,
                                               std::string_view id, std::string_view tag) {
  base::Result<std::string> path = groupProviderPath(root, id);
  if (!path.ok()) return path.error();
  return provider::LoadSelected(ctx, *path, tag);
}

}  // namespace

Value ToJSON(const GroupSummary& s) {
  // int64_t is long on some platforms and long long on others. The cast gives Value the same
  // argument type on each of them.
  auto n = [](int64_t v) { return Value(static_cast<long long>(v)); };
  // "usage" and "progress" are JSON values already and go in as they are, so an absent one is
  // written as null, while an unset text field is written as an empty string.
  return Value(Value::Object{
      {"id", Value(s.id)},
      {"name", Value(s.name)},
      {"runtime_tag", Value(s.runtime_tag)},
      {"type", Value(s.type)},
      {"node_count", n(s.node_count)},
      {"revision", n(s.revision)},
      {"auto_update", Value(s.auto_update)},
      {"update_interval", n(s.update_interval)},
      {"update_via_proxy", Value(s.update_via_proxy)},
      {"usage", s.usage},
      {"profile_title", Value(s.profile_title)},
      {"profile_web_page_url", Value(s.profile_web_page_url)},
      {"last_attempt_at", Value(s.last_attempt_at)},
      {"last_success_at", Value(s.last_success_at)},
      {"next_update_at", Value(s.next_update_at)},
      {"last_error", Value(s.last_error)},
      {"updated_at", Value(s.updated_at)},
      {"progress", s.progress},
  });
}

Value ToJSON(const GroupSnapshot& s) {
  Value::Array nodes;
  nodes.reserve(s.nodes.size());
  for (const provider::NodeSummary& node : s.nodes) nodes.push_back(provider::ToJSON(node));
  return Value(Value::Object{{"group", ToJSON(s.group)}, {"nodes", Value(std::move(nodes))}});
}

base::Result<std::vector<loadedGroup>> loadGroups(const base::Context& ctx, const std::string& root,
                                                  bool include_empty) {
  base::Result<std::vector<std::string>> ids = GroupDirNames(root);
  // The error is passed on without a prefix, so a caller can still recognise a missing root by its
  // code.
  if (!ids.ok()) return ids.error();
  std::vector<loadedGroup> groups;
  for (const std::string& id : *ids) {
    if (Error e = ctx.Err(); !e.ok()) return e;
    const std::string dir = GroupDir(root, id);
    base::Result<Metadata> m = LoadMetadataLocked(JoinPath(dir, kMetaFile), id);
    if (!m.ok()) return m.error().Wrap("读取分组 " + id + " 元数据");
    // The test comes after the metadata has loaded, so a group with broken metadata fails the walk
    // even when empty groups are not wanted.
    if (!include_empty && m->node_count <= 0) continue;
    groups.push_back({id, std::move(m).value(), JoinPath(dir, kProviderFile)});
  }
  return groups;
}

// Works in two passes: all metadata is loaded first, then the filters choose among the loaded
// groups. The conditions add up, so a group must pass type, id and names together.
base::Result<std::vector<GroupSnapshot>> Scan(const base::Context& ctx, const std::string& root,
                                              const std::string& progress_dir,
                                              const ScanFilter& filter) {
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  // Groups without nodes are asked for as well, since a listing shows them with a count of 0.
  base::Result<std::vector<loadedGroup>> groups = loadGroups(ctx, root, true);
  if (!groups.ok()) return groups.error();
  std::vector<GroupSnapshot> out;
  for (const loadedGroup& g : *groups) {
    if (!TypePasses(filter.type, g.meta.type)) continue;
    if (!filter.group_id.empty() && filter.group_id != g.id) continue;
    if (filter.names) {
      auto it = filter.names->find(g.meta.name);
      // A name that is missing from the map and a name mapped to false are both left out. With
      // {"Sub": true, "Other": false} only "Sub" remains, and an empty map leaves no group at all,
      // unlike an unset one.
      if (it == filter.names->end() || !it->second) continue;
    }
    GroupSnapshot snap;
    int64_t count = g.meta.node_count;
    // Provider files are read only for groups that passed the filters, so a bad provider.json in a
    // group that was filtered out does no harm.
    if (filter.with_nodes) {
      base::Result<std::vector<provider::NodeSummary>> nodes =
          provider::InspectFile(ctx, g.provider_path);
      if (!nodes.ok()) return nodes.error().Wrap("读取分组 " + g.id + " Provider");
      snap.nodes = std::move(nodes).value();
      // The summaries just read replace the stored count, so the number shown agrees with the list
      // beside it even if the metadata says otherwise.
      count = static_cast<int64_t>(snap.nodes.size());
    }
    snap.group = summaryForMetadata(root, g.meta, count, progress_dir);
    out.push_back(std::move(snap));
  }
  return out;
}

base::Result<std::vector<std::string>> GroupIDs(const base::Context& ctx, const std::string& root,
                                                std::string_view type) {
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  // The caller's ctx applies to taking the lock. The walk itself runs on a background context, so
  // a later cancellation does not cut it short.
  base::Result<std::vector<loadedGroup>> groups =
      loadGroups(base::Context::Background(), root, true);
  if (!groups.ok()) return groups.error();
  std::vector<std::string> ids;
  for (const loadedGroup& g : *groups) {
    if (TypePasses(type, g.meta.type)) ids.push_back(g.id);
  }
  return ids;
}

base::Result<ScheduleResult> Schedule(const base::Context& ctx, const std::string& root,
                                      int64_t now) {
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  base::Result<std::vector<loadedGroup>> groups =
      loadGroups(base::Context::Background(), root, true);
  if (!groups.ok()) return groups.error();
  ScheduleResult r;
  bool any = false;
  for (const loadedGroup& g : *groups) {
    if (g.meta.type != kTypeSubscription || !g.meta.auto_update) continue;
    // A group with no planned time is due at once. With now = 3000, an epoch of 0 gives 3000 and
    // is due, while an epoch of 5000 stays 5000 and is not.
    const int64_t at = g.meta.next_update_epoch > 0 ? g.meta.next_update_epoch : now;
    r.at[g.id] = at;
    // `any` is needed because earliest starts at 0, and a positive time would never compare as
    // smaller than that.
    if (!any || at < r.earliest) r.earliest = at;
    any = true;
    if (now >= at) r.due.push_back(g.id);
  }
  return r;
}

base::Result<std::string> RuntimeTag(const base::Context& ctx, const std::string& root,
                                     std::string_view id) {
  // The id is checked before the lock is taken and before it is used in a path.
  if (!isValidGroupID(id)) return Error::New("非法分组 ID: " + std::string(id));
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  base::Result<Metadata> m = LoadMetadataLocked(JoinPath(GroupDir(root, id), kMetaFile), id);
  if (!m.ok()) return m.error().Wrap("读取分组 " + std::string(id) + " 元数据");
  return m->name;
}

base::Result<std::string> ResolveGroup(const base::Context& ctx, const std::string& root,
                                       std::string_view reference) {
  // Trimming serves only to detect blank input. The reference is used untrimmed below, so "
  // default" finds a group whose name starts with a space and not the group "default".
  if (base::TrimSpace(root).empty() || base::TrimSpace(reference).empty()) {
    return Error::New("Catalog 根目录和分组查询不能为空");
  }
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  // Only a well-formed id may become part of a path; other text can only be a display name. This
  // branch reads no metadata, so a group can be found by id even while another group's metadata is
  // broken.
  if (isValidGroupID(reference)) {
    const std::string dir = GroupDir(root, reference);
    struct stat st;
    // A symbolic link is no group anywhere in the catalog, so it is not
    // followed here either.
    if (::lstat(dir.c_str(), &st) == 0) {
      // Something other than a directory under this name does not end the search: the reference
      // may still be a group's display name.
      if (S_ISDIR(st.st_mode)) return std::string(reference);
    } else if (errno != ENOENT) {
      return base::OsError("lstat", dir, errno);
    }
  }
  base::Result<std::vector<loadedGroup>> groups =
      loadGroups(base::Context::Background(), root, true);
  if (!groups.ok()) return groups.error();
  // All matches are collected, not just the first, because two groups may share a name and
  // choosing one of them silently could act on the wrong group.
  std::vector<std::string> matches;
  for (const loadedGroup& g : *groups) {
    if (g.meta.name == reference) matches.push_back(g.id);
  }
  if (matches.empty()) return Error::New("分组不存在: " + std::string(reference));
  if (matches.size() > 1) return Error::New("分组名称不唯一: " + std::string(reference));
  return matches.front();
}

base::Result<provider::Document> GroupNode(const base::Context& ctx, const std::string& root,
                                           std::string_view id, std::string_view tag) {
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  base::Result<provider::Document> found = loadGroupNode(ctx, root, id, tag);
  if (!found.ok()) return found.error();
  // An unknown tag gives an empty document and not a load error, so it is turned into an error
  // here. Quote makes control characters visible: a tag ending in a line feed is shown with \n.
  if (found->empty()) return Error::New("未找到节点标签 " + base::Quote(tag));
  return found;
}

base::Result<provider::Document> GroupProvider(const base::Context& ctx, const std::string& root,
                                               std::string_view id) {
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  // The result is complete before the lock object is destroyed, so the file is read entirely under
  // the lock.
  return loadGroupProvider(ctx, root, id);
}

base::Result<sharelink::Result> ExportGroupNode(const base::Context& ctx, const std::string& root,
                                                std::string_view id, std::string_view tag) {
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  // An empty document is not treated as an error here as it is in GroupNode. It goes to
  // sharelink::Export, whose answer is returned for an unknown tag too.
  base::Result<provider::Document> doc = loadGroupNode(ctx, root, id, tag);
  if (!doc.ok()) return doc.error();
  return sharelink::Export(doc->outbounds, doc->endpoints, tag);
}

base::Result<Metadata> PrivateMetadata(const base::Context& ctx, const std::string& root,
                                       std::string_view id) {
  if (!isValidGroupID(id)) return Error::New("非法分组 ID: " + std::string(id));
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  return LoadMetadataLocked(JoinPath(GroupDir(root, id), kMetaFile), id);
}

base::Result<std::string> GroupType(const base::Context& ctx, const std::string& root,
                                    std::string_view id) {
  // The lock is taken and released inside PrivateMetadata; what is examined here is the loaded
  // result, no longer the file.
  base::Result<Metadata> m = PrivateMetadata(ctx, root, id);
  if (!m.ok()) return m.error();
  return m->type;
}

// Failures come back in two ways. Bad arguments, lock errors and metadata errors fail the Result,
// while a problem with provider.json leaves the Result successful and is placed in its `error`
// field, so the caller can still show the group.
base::Result<GroupSummaryResult> ReadGroupSummary(const base::Context& ctx, const std::string& root,
                                                  std::string_view id,
                                                  const std::string& progress_dir) {
  if (base::TrimSpace(root).empty() || !isValidGroupID(id))
    return Error::New("Catalog 根目录或分组 ID 无效");
  if (Error e = ctx.Err(); !e.ok()) return e;
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  const std::string dir = GroupDir(root, id);
  base::Result<Metadata> m = LoadMetadataLocked(JoinPath(dir, kMetaFile), id);
  if (!m.ok()) {
    // Missing metadata is reported as a missing group, without the path of the file that could not
    // be opened. Other causes keep their text behind a prefix.
    if (m.error().Is(base::kCodeNotFound)) return Error::New("资源分组不存在: " + std::string(id));
    return m.error().Wrap("读取分组 " + std::string(id) + " 元数据失败");
  }
  GroupSummaryResult r;
  r.summary = summaryForMetadata(root, *m, m->node_count, progress_dir);
  const std::string provider_path = JoinPath(dir, kProviderFile);
  struct stat st;
  Error problem;
  // stat follows symbolic links, so a link to a regular file counts as a regular file here, unlike
  // the lstat checks on group directories.
  if (::stat(provider_path.c_str(), &st) != 0) {
    problem = base::OsError("stat", provider_path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = Error::New("Provider 不是普通文件");
  }
  if (!problem.ok()) {
    // The stored count would describe nodes that cannot be read, so it is replaced by 0; the other
    // fields keep their metadata values.
    r.summary.node_count = 0;
    r.error = problem.Wrap("读取资源分组 " + std::string(id) + " Provider 失败");
  }
  return r;
}

base::Result<bool> HasOtherProviderLocked(const std::string& root, std::string_view id) {
  // Groups without nodes are dropped during loading, so each group left is a provider with nodes
  // and only its id has to be compared.
  base::Result<std::vector<loadedGroup>> groups =
      loadGroups(base::Context::Background(), root, false);
  if (!groups.ok()) return groups.error();
  return std::any_of(groups->begin(), groups->end(),
                     [&](const loadedGroup& g) { return g.id != id; });
}

base::Result<std::string> NewSubscriptionGroupID(const base::Context& ctx,
                                                 const std::string& root) {
  if (base::TrimSpace(root).empty()) return Error::New("Catalog 根目录不能为空");
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  for (int i = 0; i < 16; ++i) {
    std::string id = base::NewUUID();
    const std::string path = JoinPath(root, id);
    struct stat st;
    // lstat also sees a link whose target is gone, so such a name counts as taken and another id
    // is drawn.
    if (::lstat(path.c_str(), &st) == 0) continue;
    // Only a clear "no such entry" proves the name free. Any other error ends the attempt, since
    // the state of the name is unknown.
    if (errno == ENOENT) return id;
    return base::OsError("lstat", path, errno);
  }
  return Error::New("无法生成不冲突的订阅分组 ID");
}

Error DeleteGroupWithGuard(const base::Context& ctx, const std::string& root, std::string_view id,
                           const DeleteGuard& guard) {
  // The local group must always exist, so its id is refused together with malformed ones.
  if (!isValidGroupID(id) || id == kLocalGroupID)
    return Error::New("不允许删除分组: " + std::string(id));
  base::Result<HeldLocks> lock = acquireCatalogMutation(ctx, root, id);
  if (!lock.ok()) return lock.error();
  const std::string dir = GroupDir(root, id);
  struct stat st;
  // remove_all reports no error for a path that does not exist, so without this check deleting an
  // absent group would look like success.
  if (::lstat(dir.c_str(), &st) != 0) return base::OsError("lstat", dir, errno);
  // Calling an empty std::function throws, so a caller without a guard is handled by skipping the
  // call.
  if (guard) {
    if (Error e = guard(); !e.ok()) return e;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // removes links themselves, never their targets
  if (ec) return base::OsError("unlinkat", dir, ec.value());
  return Error();
}

}  // namespace catalog
