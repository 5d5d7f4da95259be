#include "internal/module/policy/policy_cache.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/boltdb/store.h"
#include "internal/paths/paths.h"
#include "internal/service/errors.h"

namespace module {

namespace {

base::Error CacheFailed(std::string message) {
  return service::NewError(service::Error{"policy.cache_failed", std::move(message), std::nullopt});
}

struct CacheSettings {
  bool enabled = false;
  std::string path;
  std::string cache_id;
};

// Reads experimental.cache_file as the core decodes it; other members are
// ignored.
base::Result<CacheSettings> ReadSettings(const base::json::Value& config) {
  CacheSettings s;
  const base::json::Value* exp = config.Find("experimental");
  if (!exp) return s;
  base::json::Value parsed;
  if (exp->is_raw()) {
    auto p = base::json::Parse(exp->raw_text());
    if (!p.ok()) return p.error();
    parsed = std::move(*p);
    exp = &parsed;
  }
  using base::json::Value;
  base::json::Field top;
  base::json::Field cache = top.Member("ExperimentalOptions", "cache_file");
  base::Error e = base::json::ReadObject(
      *exp,
      {{"cache_file",
        [&](const Value& cf) {
          return base::json::ReadObject(
              cf,
              {{"enabled",
                [&](const Value& v) {
                  return base::json::ReadBool(v, s.enabled,
                                              cache.Member("CacheFileOptions", "enabled"));
                }},
               {"path",
                [&](const Value& v) {
                  return base::json::ReadString(v, s.path,
                                                cache.Member("CacheFileOptions", "path"));
                }},
               {"cache_id",
                [&](const Value& v) {
                  return base::json::ReadString(v, s.cache_id,
                                                cache.Member("CacheFileOptions", "cache_id"));
                }}},
              false, "option.CacheFileOptions", cache);
        }}},
      false, "option.ExperimentalOptions", top);
  if (!e.ok()) return e;
  return s;
}

}  // namespace

base::Error clearConflictingPolicyCache(const base::json::Value& config,
                                        const std::string& singbox_dir, const std::string& group,
                                        const std::string& member) {
  auto settings = ReadSettings(config);
  if (!settings.ok()) return settings.error();
  if (!settings->enabled) return {};
  std::string path = settings->path.empty() ? "cache.db" : settings->path;
  if (path[0] != '/') path = paths::Join(singbox_dir, path);

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // the core has never saved a choice
    return CacheFailed("无法读取 sing-box 选择缓存，默认节点未修改");
  }
  if (!S_ISREG(st.st_mode)) return CacheFailed("无法读取 sing-box 选择缓存，默认节点未修改");

  auto store =
      boltdb::Store::Open(path, boltdb::OpenOptions{.lock_timeout = std::chrono::seconds(1)});
  if (!store.ok()) return CacheFailed("无法打开 sing-box 选择缓存，默认节点未修改");

  std::vector<std::string> bucket;
  if (!settings->cache_id.empty()) bucket.push_back(std::string(1, '\0') + settings->cache_id);
  bucket.push_back("selected");
  base::Error failure;
  auto current = (*store)->Get(bucket, group);
  if (!current.ok()) {
    failure = CacheFailed("无法清除该策略组的旧选择，默认节点未修改");
  } else if (current->has_value() && !(*current)->empty() && **current != member) {
    auto del = (*store)->Delete(bucket, group);
    if (!del.ok()) failure = CacheFailed("无法清除该策略组的旧选择，默认节点未修改");
  }
  (void)(*store)->Close();
  return failure;
}

}  // namespace module
