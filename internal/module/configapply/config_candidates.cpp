#include "internal/module/configapply/config_candidates.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/inbound/config.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/prepare.h"
#include "internal/module/configapply/rule_set_source.h"
#include "internal/module/core/core_process.h"
#include "internal/paths/paths.h"

namespace module {
namespace {

namespace fs = std::filesystem;

// Removes the scratch directory whatever happens to the check.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

base::Error copyEntry(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return base::OsError("stat", from, errno);
  if (S_ISDIR(st.st_mode)) {
    if (base::Error err = base::MakeDirs(to, 0700); !err.ok()) return err;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return base::OsError("readdir", from, ec.value());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (base::Error err = copyEntry(paths::Join(from, n), paths::Join(to, n)); !err.ok())
        return err;
    }
    return {};
  }
  if (!S_ISREG(st.st_mode)) return base::Error::New("不是普通文件或目录: " + from);
  return copyFile(from, to, 0600);
}

}  // namespace

base::Error writeFile(const std::string& to, std::string_view bytes, mode_t mode) {
  auto dst = base::OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!dst.ok()) return dst.error();
  if (base::Error err = base::WriteAll(dst->get(), bytes, to); !err.ok()) return err;
  if (::fchmod(dst->get(), mode) != 0) return base::OsError("chmod", to, errno);
  return dst->Close(to);
}

base::Error copyFile(const std::string& from, const std::string& to, mode_t mode) {
  // Non-blocking open: a FIFO swapped in after the type check cannot hang us.
  auto src = base::OpenFile(from, O_RDONLY | O_NONBLOCK);
  if (!src.ok()) return src.error();
  struct stat st {};
  if (::fstat(src->get(), &st) != 0) return base::OsError("stat", from, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New("不是普通文件或目录: " + from);
  auto content = base::ReadFile(from);
  if (!content.ok()) return content.error();
  return writeFile(to, *content, mode);
}

base::Error copyDirectory(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::OsError("stat", from, errno);
  }
  if (!S_ISDIR(st.st_mode)) return base::Error::New("不是配置目录: " + from);
  return copyEntry(from, to);
}

namespace {

// The core's check runs in a directory of its own, so a relative $TMPDIR
// would name another place there: the base is made absolute here, and the
// sweep of leftovers uses the same place.
std::string checkDirectoryBase() {
  constexpr const char* kDefault = "/data/local/tmp";
  const char* env = ::getenv("TMPDIR");
  if (env == nullptr || *env == '\0') return kDefault;
  auto absolute = paths::Abs(env);
  return absolute.ok() ? *absolute : kDefault;
}

}  // namespace

base::Result<std::string> makeCheckDirectory(std::string_view prefix) {
  std::string pattern =
      paths::Join(checkDirectoryBase(), base::OrphanablePrefix(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return base::OsError("mkdtemp", pattern, errno);
  return pattern;
}

std::vector<std::string> configFileDirectories(const Options& opts) {
  std::vector<std::string> dirs;
  for (const std::string* file : {&opts.ModuleConfig, &opts.InboundConfig}) {
    if (!file->empty()) dirs.push_back(paths::Clean(paths::Dir(*file)));
  }
  if (!opts.SingBoxDir.empty()) {
    dirs.push_back(paths::Clean(opts.SingBoxDir));
    dirs.push_back(paths::Clean(paths::Join(opts.SingBoxDir, "rules/local")));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

void removeOrphanedCandidates(const Options& opts) {
  const std::string tmp = checkDirectoryBase();
  base::RemoveOrphans(tmp, kConfigCheckDirPrefix, "");
  base::RemoveOrphans(tmp, kInboundCheckDirPrefix, "");
  for (const std::string& dir : configFileDirectories(opts))
    base::RemoveOrphans(dir, kCandidatePrefix, "");
}

namespace {

// The trial tree check: the rules copied, the candidate put in place as
// config.json by `place`, the preparation (over `main_config` when the
// caller holds it) and the core's check, in a scratch directory.
base::Error checkTrialTree(const base::Context& ctx, const Options& opts,
                           const std::function<base::Error(const std::string& config_path)>& place,
                           std::optional<base::json::Value> main_config) {
  auto dir = makeCheckDirectory(kConfigCheckDirPrefix);
  if (!dir.ok()) return dir.error();
  ScratchDir scratch{*dir};
  if (base::Error err =
          copyDirectory(paths::Join(opts.SingBoxDir, "rules"), paths::Join(*dir, "rules"));
      !err.ok()) {
    return err;
  }
  if (base::Error err = place(paths::Join(*dir, "config.json")); !err.ok()) return err;
  Options trial = opts;
  trial.SingBoxDir = *dir;
  trial.RuntimeDir = paths::Join(*dir, "runtime");
  auto prepared = main_config ? Prepare(ctx, trial, std::move(*main_config)) : Prepare(ctx, trial);
  if (!prepared.ok()) return prepared.error();
  return checkPreparedConfiguration(ctx, prepared->ConfigPath, trial);
}

}  // namespace

base::Error validateSingBoxTree(const base::Context& ctx, const std::string& candidate_path,
                                const Options& opts) {
  return checkTrialTree(
      ctx, opts, [&](const std::string& to) { return copyFile(candidate_path, to, 0600); },
      std::nullopt);
}

base::Error validateSingBoxTree(const base::Context& ctx, const std::string& candidate_path,
                                std::string_view bytes, base::json::Value main_config,
                                const Options& opts) {
  return checkTrialTree(
      ctx, opts,
      [&](const std::string& to) {
        // The candidate (mode 0600, never written in place) under a second
        // name where the file system allows one: a large configuration is
        // not written out once more for the check.
        if (::link(candidate_path.c_str(), to.c_str()) == 0) return base::Error();
        return writeFile(to, bytes, 0600);
      },
      std::move(main_config));
}

base::Error validateInboundTree(const base::Context& ctx, const std::string& candidate_path,
                                std::string_view content, std::string_view section,
                                const Options& opts) {
  if (section == "backend" || section == "root_policy" || section == "app") {
    auto parsed = inbound::Parse(content);
    if (!parsed.ok()) return parsed.error();
  } else if (base::Error err = inbound::Validate(content, section); !err.ok()) {
    return err;
  }
  auto dir = makeCheckDirectory(kInboundCheckDirPrefix);
  if (!dir.ok()) return dir.error();
  ScratchDir scratch{*dir};
  Options trial = opts;
  trial.RuntimeDir = *dir;
  trial.InboundConfig = candidate_path;
  auto prepared = Prepare(ctx, trial);
  if (!prepared.ok()) return prepared.error();
  return checkPreparedConfiguration(ctx, prepared->ConfigPath, opts);
}

base::Error validateConfig(const base::Context& ctx, std::string_view target,
                           const std::string& candidate_path, std::string_view content,
                           const Options& opts) {
  if (target == "singbox/config.json") {
    // One reading serves both checks and the trial: configObject's rules
    // accept exactly the texts that are valid JSON with unique names.
    auto parsed = parseConfigText(content);
    if (!parsed.ok()) return base::Error::New("配置不是有效 JSON");
    auto object = configObjectOf(std::move(parsed));
    if (!object.ok()) return object.error();
    return validateSingBoxTree(ctx, candidate_path, content, std::move(*object), opts);
  }
  if (target.starts_with("singbox/rules/local/"))
    return validateRuleSetCandidate(ctx, candidate_path, content, opts);
  return {};
}

}  // namespace module
