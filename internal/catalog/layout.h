// The shape of the node catalog on disk. A catalog root holds one directory
// per group, named by the group's id, with the group's metadata "meta.json"
// and its provider document "provider.json" (and, for a subscription, its
// update history "history.jsonl"); "staging" holds transaction directories.
// Only directories whose names are valid group ids count as groups, so a
// stray file, "staging" or a symbolic link is never listed, and no path is
// ever built from an id that fails the check: ids come from users, from
// subscriptions and from meta.json, which a user may have edited.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace catalog {

inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kProviderFile = "provider.json";
inline constexpr std::string_view kHistoryFile = "history.jsonl";
inline constexpr std::string_view kStagingDir = "staging";

// The local group: created on demand, never deleted.
inline constexpr std::string_view kLocalGroupID = "default";
inline constexpr std::string_view kLocalGroupName = "本地配置";

// Group types, and the query word for every type.
inline constexpr std::string_view kTypeLocal = "local";
inline constexpr std::string_view kTypeSubscription = "subscription";
inline constexpr std::string_view kTypeAll = "all";

// Whether `id` may name a group: an ASCII letter or digit, then any ASCII
// letters, digits, ".", "_" and "-" (nothing else, not even a final line
// feed), not exactly "staging", and without "..". No length limit.
bool isValidGroupID(std::string_view id);

// Whether a directory entry of the catalog root is a group: the entry itself
// is a directory (a symbolic link is not followed) and its name is a valid
// group id.
bool isGroupDir(const std::filesystem::directory_entry& entry);

// "<dir>/<name>" with one slash between them (none added when `dir` ends in
// one or is empty), without cleaning either part.
std::string JoinPath(std::string_view dir, std::string_view name);

// "<root>/<id>". REQUIRES: isValidGroupID(id).
std::string GroupDir(std::string_view root, std::string_view id);

// The progress file of a group's running update, "<dir>/<id>.progress.json",
// or nullopt when `id` is not a valid group id.
std::optional<std::string> ProgressPath(std::string_view progress_dir, std::string_view id);

// The directory of a group's update lock, "<root>/staging/locks/<id>.lock";
// while an update runs it holds "pid", the updating process's id.
std::string UpdateLockDir(std::string_view root, std::string_view id);

}  // namespace catalog
