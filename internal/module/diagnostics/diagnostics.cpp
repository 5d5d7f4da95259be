#include "internal/module/diagnostics/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "internal/base/civil.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/logfile/logfile.h"
#include "internal/logfile/redact.h"
#include "internal/logfile/zone.h"
#include "internal/module/diagnostics/logs.h"
#include "internal/paths/paths.h"

namespace module {
namespace {

constexpr std::string_view kTooLargeText = "诊断包超出大小限制";

base::Error TooLarge() {
  return base::Error::New(std::string(kCodeDiagnosticsTooLarge), std::string(kTooLargeText));
}

// One planned member.
struct ArchiveFile {
  std::string source;
  std::string name;
  bool redact = true;
  bool tail = false;  // only the end of the file (a log); else the whole file
};

// The regular files below `root`, depth first, entries of each directory in
// byte order of their names, as "/"-separated paths relative to `root`.
// Links are never followed; what cannot be read is passed over. With
// `skip_staging`, directories named "staging" below the root are left out.
void WalkRegularFiles(const std::string& dir, const std::string& rel, bool skip_staging,
                      std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, closedir);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st;
    if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child_rel = rel.empty() ? n : rel + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      if (skip_staging && n == "staging") continue;
      WalkRegularFiles(dir + "/" + n, child_rel, skip_staging, out);
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(child_rel);
    }
  }
}

void AppendDirectoryFiles(std::vector<ArchiveFile>* plan, const std::string& root,
                          std::string_view prefix, bool redact, bool skip_staging) {
  std::vector<std::string> rels;
  WalkRegularFiles(root, "", skip_staging, &rels);
  for (std::string& rel : rels) {
    plan->push_back({.source = paths::Join(root, rel),
                     .name = std::string(prefix) + "/" + rel,
                     .redact = redact});
  }
}

// A directory itself, not a link to one.
bool IsUnlinkedDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<ArchiveFile> PlanMembers(const Options& opts) {
  std::vector<ArchiveFile> plan;
  if (!opts.StateFile.empty()) {
    plan.push_back({.source = opts.StateFile, .name = "state/service.json"});
  }
  auto log_member = [&opts](std::string_view file_name) {
    return ArchiveFile{.source = paths::Join(opts.LogDir, file_name),
                       .name = "logs/" + std::string(file_name),
                       .tail = true};
  };
  plan.push_back(log_member(kServiceLogName));
  plan.push_back(log_member(kCoreLogName));
  for (std::string_view log : {kServiceLogName, kCoreLogName}) {
    plan.push_back(log_member(std::string(log) + ".1"));
    plan.push_back(log_member(std::string(log) + ".2"));
  }
  plan.push_back({.source = opts.ModuleConfig, .name = "config/module.json"});
  plan.push_back({.source = opts.InboundConfig, .name = "config/inbound.json"});
  plan.push_back({.source = paths::Join(opts.SingBoxDir, "config.json"),
                  .name = "config/singbox/config.json"});
  // A rule-set directory that is a link (or lies below a linked "rules")
  // would bring whatever it points at into the archive, the remote side
  // without redaction, so only real directories are walked.
  const bool rules_real = IsUnlinkedDirectory(paths::SingBoxRulesDir(opts.SingBoxDir));
  const std::string local_rules = paths::SingBoxLocalRulesDir(opts.SingBoxDir);
  if (rules_real && IsUnlinkedDirectory(local_rules)) {
    AppendDirectoryFiles(&plan, local_rules, "config/singbox/rules/local", true, false);
  }
  // Remote rule sets are public downloads, kept byte for byte.
  const std::string remote_rules = paths::SingBoxRemoteRulesDir(opts.SingBoxDir);
  if (rules_real && IsUnlinkedDirectory(remote_rules)) {
    AppendDirectoryFiles(&plan, remote_rules, "config/singbox/rules/remote", false, false);
  }
  // Staging directories hold half-written groups of an update in progress.
  AppendDirectoryFiles(&plan, opts.CatalogRoot, "data/catalog", true, true);
  return plan;
}

// The whole file, when it holds at most `limit` bytes (following links).
base::Result<std::string> ReadWholeFile(const std::string& path, int64_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::OsError("stat", path, errno);
  if (st.st_size > limit) return TooLarge();
  // A named pipe in place of a source would hold the open until a writer
  // came; like a directory there, it ends the archive instead.
  auto fd = base::OpenRegularFile(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  // One byte beyond the limit tells a file that grew since its status.
  const size_t most = static_cast<size_t>(limit) + 1;
  std::string data(std::min(static_cast<size_t>(st.st_size) + 1, most), '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got == most) break;
      data.resize(std::min(2 * data.size(), most));
    }
    ssize_t n = ::read(fd.value().get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (static_cast<int64_t>(got) > limit) return TooLarge();
  data.resize(got);
  return data;
}

// The member name's extension: from the last "." after the last "/".
std::string_view MemberExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

bool IsStrictJSON(std::string_view text) {
  if (!base::utf8::Valid(text)) return false;
  return base::json::Parse(text, {.refuse_duplicate_names = true, .refuse_invalid_utf8 = true})
      .ok();
}

std::string RedactMember(std::string_view name, std::string content) {
  // A broken document redacted as plain text could keep a secret whose key
  // the text rules do not recognise, so none of it is kept.
  if (MemberExtension(name) == ".json" && !IsStrictJSON(content)) content = kBrokenJSONNotice;
  return logfile::RedactText(content);
}

int64_t NowRoundedSeconds() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return base::FloorDiv(ms + 500, 1000);
}

std::string Pad2(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// RFC 3339 with whole seconds: "2024-03-05T07:08:09+08:00", "Z" for UTC.
std::string FormatRFC3339(const logfile::LocalTime& t) {
  std::string s = logfile::FormatTimestamp(t);
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  int off = t.utc_offset_seconds;
  if (off == 0) return s + "Z";
  s += off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return s + Pad2(off / 3600) + ":" + Pad2(off / 60 % 60);
}

std::string OrUnknown(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  return t.empty() ? "unknown" : std::string(t);
}

std::string Readme(const Options& opts, int omitted) {
  ModuleVersion mv = ReadModuleVersion(opts.ModuleDir);
  std::string r = "Travolen 诊断包\n";
  r += "管理器版本: " + OrUnknown(opts.ManagerVersion) + "\n";
  r += "管理器版本号: " + OrUnknown(opts.ManagerVersionCode) + "\n";
  r += "模块版本: " + mv.version + "\n";
  r += "模块版本号: " + mv.code + "\n";
  r += "生成时间: " + FormatRFC3339(logfile::LocalNow()) + "\n";
  r += "敏感信息已脱敏。\n";
  if (omitted > 0) r += "为限制诊断包大小，已省略 " + std::to_string(omitted) + " 个条目。\n";
  return r;
}

// Writes the members in plan order within the read budget; returns the first
// failure. `omitted` counts the members left out for size.
base::Error WriteMembers(const base::Context& ctx, TarWriter& tar,
                         const std::vector<ArchiveFile>& plan, const DiagnosticLimits& limits,
                         int* omitted) {
  int64_t budget = limits.read_budget;
  for (const ArchiveFile& f : plan) {
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    if (budget <= 0) {
      ++*omitted;
      continue;
    }
    std::string content;
    if (f.tail) {
      auto suffix = logfile::ReadSuffix(f.source, std::min(budget, limits.log_tail));
      if (!suffix.ok()) {
        if (suffix.error().Is(base::kCodeNotFound)) continue;
        return suffix.error();
      }
      content = std::move(suffix.value().data);
    } else {
      auto whole = ReadWholeFile(f.source, std::min(budget, limits.file_limit));
      if (!whole.ok()) {
        if (whole.error().Is(base::kCodeNotFound)) continue;
        if (whole.error().Is(kCodeDiagnosticsTooLarge)) {
          ++*omitted;
          continue;
        }
        return whole.error();
      }
      content = std::move(whole.value());
    }
    const int64_t read = static_cast<int64_t>(content.size());
    if (f.redact) content = RedactMember(f.name, std::move(content));
    if (base::Error e = tar.WriteFile({.name = f.name, .mtime_unix = NowRoundedSeconds()}, content);
        !e.ok()) {
      return e;
    }
    budget -= read;
  }
  return {};
}

}  // namespace

ModuleVersion ReadModuleVersion(const std::string& module_dir) {
  ModuleVersion mv;
  auto text = base::ReadRegularFile(paths::Join(module_dir, "module.prop"));
  if (!text.ok()) return mv;
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  std::string_view rest = text.value();
  auto value_of = [](std::string_view v) {
    v = base::TrimSpace(v);
    return v.empty() ? std::string("unknown") : std::string(v);
  };
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.substr(0, kBOM.size()) == kBOM) line.remove_prefix(kBOM.size());
    line = base::TrimSpace(line);
    if (line.starts_with("version=")) {
      mv.version = value_of(line.substr(8));
    } else if (line.starts_with("versionCode=")) {
      mv.code = value_of(line.substr(12));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return mv;
}

base::Error ExportDiagnostics(const base::Context& ctx, const ByteSink& out, Options opts,
                              const DiagnosticLimits& limits) {
  // A write that would pass the cap is refused whole, so the destination
  // never holds more than the cap.
  int64_t written = 0;
  ByteSink capped = [&ctx, &out, &written, cap = limits.output_cap](std::string_view data) {
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    if (static_cast<int64_t>(data.size()) > cap - written) return TooLarge();
    if (base::Error e = out(data); !e.ok()) return e;
    written += static_cast<int64_t>(data.size());
    return base::Error();
  };
  GzipWriter gz(capped);
  TarWriter tar([&gz](std::string_view data) { return gz.Write(data); });

  int omitted = 0;
  base::Error err = WriteMembers(ctx, tar, PlanMembers(opts), limits, &omitted);
  if (err.ok()) {
    err = tar.WriteFile({.name = "README.txt", .mtime_unix = NowRoundedSeconds()},
                        Readme(opts, omitted));
  }
  base::Error tar_closed = tar.Close();
  base::Error gz_closed = gz.Close();
  // Once the context has ended the closes' writes fail the same way; that
  // says nothing the first report did not.
  if (base::Error done = ctx.Err(); !done.ok() && err.Is(done)) return err;
  return base::Error::Join({err, tar_closed, gz_closed});
}

}  // namespace module
