#include "internal/catalog/metadata.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>

#include "internal/base/civil.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/catalog/layout.h"
#include "internal/provider/write.h"

namespace catalog {
namespace {

using base::Error;
using base::json::Field;
using base::json::MemberReader;
using base::json::Value;

constexpr int64_t kDefaultInterval = 86400;
constexpr int64_t kMinScheduledInterval = 900;
constexpr int64_t kDefaultTimeout = 60;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

Field At(std::string_view member) { return Field{}.Member("Metadata", member); }

MemberReader String(std::string_view name, std::string& out) {
  return {name,
          [&out, at = At(name)](const Value& v) { return base::json::ReadString(v, out, at); }};
}

MemberReader Int(std::string_view name, int64_t& out, std::string_view go_type = "int") {
  return {name, [&out, go_type, at = At(name)](const Value& v) {
            return base::json::ReadInt(v, out, at, go_type);
          }};
}

MemberReader Bool(std::string_view name, bool& out) {
  return {name, [&out, at = At(name)](const Value& v) { return base::json::ReadBool(v, out, at); }};
}

Error ReadHeaders(const Value& v, std::map<std::string, std::string>& out) {
  const Field at = At("custom_headers");
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object())
    return base::json::TypeError(base::json::KindName(v), "map[string]string", at);
  Error first;
  for (const base::json::Member& m : v.object()) {
    std::string value;
    Error e = base::json::ReadString(m.value, value, at);
    if (!e.ok() && first.ok()) first = e;
    out[m.key] = std::move(value);
  }
  return first;
}

Error ReadDiagnostics(const Value& v, std::vector<provider::Diagnostic>& out) {
  const Field at = At("last_diagnostics");
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array())
    return base::json::TypeError(base::json::KindName(v), "[]provider.Diagnostic", at);
  Error first;
  for (const Value& item : v.array()) {
    provider::Diagnostic d;
    Error e = provider::ReadDiagnostic(item, d, at);
    if (!e.ok() && first.ok()) first = e;
    out.push_back(std::move(d));
  }
  return first;
}

std::string Pad(int64_t v, size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

}  // namespace

int64_t UnixSeconds(Time t) {
  if (t == Time{}) t = std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Metadata NewMetadata(std::string id, std::string name, std::string type, std::string url,
                     Time now) {
  Metadata m;
  m.schema = 1;
  m.id = std::move(id);
  m.name = std::move(name);
  m.type = std::move(type);
  m.url = std::move(url);
  m.update_interval = kDefaultInterval;
  m.interval_source = "default";
  m.update_via_proxy = "auto";
  m.timeout = kDefaultTimeout;
  m.runtime_sync_state = "not_running";
  m.created_at = FormatEpochUTC(UnixSeconds(now));
  m.updated_at = m.created_at;
  return m;
}

Metadata NormalizeMetadata(Metadata m) {
  if (m.schema == 0) m.schema = 1;
  if (m.type.empty()) m.type = kTypeLocal;
  if (m.update_interval < 1) m.update_interval = kDefaultInterval;
  if (m.interval_source.empty()) m.interval_source = "default";
  if (m.update_via_proxy.empty()) m.update_via_proxy = "auto";
  if (m.timeout < 1) m.timeout = kDefaultTimeout;
  if (m.usage.is_raw() && m.usage.raw_text().empty()) m.usage = Value();
  if (m.runtime_sync_state != "applied" && m.runtime_sync_state != "failed" &&
      m.runtime_sync_state != "not_running") {
    m.runtime_sync_state = "not_running";
  }
  return m;
}

base::Result<Metadata> ParseMetadata(std::string_view bytes) {
  base::json::ParseOptions options;
  options.refuse_duplicate_names = true;
  options.refuse_invalid_utf8 = true;
  base::Result<Value> v = base::json::Parse(bytes, options);
  if (!v.ok()) return v.error();
  Metadata m;
  std::vector<MemberReader> members = {
      Int("schema", m.schema),
      String("id", m.id),
      String("name", m.name),
      String("type", m.type),
      String("url", m.url),
      String("user_agent", m.user_agent),
      String("hwid", m.hwid),
      {"custom_headers", [&m](const Value& x) { return ReadHeaders(x, m.custom_headers); }},
      Bool("auto_update", m.auto_update),
      Int("update_interval", m.update_interval),
      String("interval_source", m.interval_source),
      String("update_via_proxy", m.update_via_proxy),
      String("include", m.include),
      String("exclude", m.exclude),
      Bool("allow_insecure", m.allow_insecure),
      Int("timeout", m.timeout),
      {"usage",
       [&m](const Value& x) {
         m.usage = x;
         return Error();
       }},
      Int("node_count", m.node_count),
      Int("revision", m.revision, "int64"),
      String("etag", m.etag),
      String("last_modified", m.last_modified),
      String("profile_title", m.profile_title),
      String("profile_web_page_url", m.profile_web_page_url),
      String("content_disposition", m.content_disposition),
      String("file_name", m.file_name),
      Int("last_status_code", m.last_status_code),
      {"last_diagnostics", [&m](const Value& x) { return ReadDiagnostics(x, m.last_diagnostics); }},
      String("last_attempt_at", m.last_attempt_at),
      String("last_success_at", m.last_success_at),
      String("next_update_at", m.next_update_at),
      Int("next_update_epoch", m.next_update_epoch, "int64"),
      String("last_error", m.last_error),
      Bool("runtime_sync_pending", m.runtime_sync_pending),
      String("runtime_sync_state", m.runtime_sync_state),
      String("created_at", m.created_at),
      String("updated_at", m.updated_at),
  };
  if (Error e = base::json::ReadObject(*v, members, false, "catalog.Metadata", Field{}); !e.ok()) {
    return e;
  }
  return m;
}

base::Result<Metadata> LoadMetadataLocked(const std::string& path, std::string_view dir_name) {
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  base::Result<Metadata> m = ParseMetadata(*bytes);
  if (!m.ok()) return m.error();
  if (m->id.empty()) m->id = std::string(dir_name);
  return NormalizeMetadata(std::move(*m));
}

base::Result<std::string> MarshalMetadata(const Metadata& record) {
  return marshalMetadataRecord(NormalizeMetadata(record));
}

base::Result<std::string> marshalMetadataRecord(const Metadata& m) {
  if (m.usage.is_raw()) {
    if (base::Result<Value> check = base::json::Parse(m.usage.raw_text()); !check.ok()) {
      return check.error().Wrap("订阅用量数据不是有效的 JSON");
    }
  }
  std::map<std::string, Value> headers;
  for (const auto& [k, v] : m.custom_headers) headers.emplace(k, Value(v));
  Value::Array diagnostics;
  diagnostics.reserve(m.last_diagnostics.size());
  for (const provider::Diagnostic& d : m.last_diagnostics)
    diagnostics.push_back(provider::ToJSON(d));
  auto n = [](int64_t v) { return Value(static_cast<long long>(v)); };
  Value::Object o = {
      {"schema", n(m.schema)},
      {"id", Value(m.id)},
      {"name", Value(m.name)},
      {"type", Value(m.type)},
      {"url", Value(m.url)},
      {"user_agent", Value(m.user_agent)},
      {"hwid", Value(m.hwid)},
      {"custom_headers", Value::SortedObject(std::move(headers))},
      {"auto_update", Value(m.auto_update)},
      {"update_interval", n(m.update_interval)},
      {"interval_source", Value(m.interval_source)},
      {"update_via_proxy", Value(m.update_via_proxy)},
      {"include", Value(m.include)},
      {"exclude", Value(m.exclude)},
      {"allow_insecure", Value(m.allow_insecure)},
      {"timeout", n(m.timeout)},
      {"usage", m.usage},
      {"node_count", n(m.node_count)},
      {"revision", n(m.revision)},
      {"etag", Value(m.etag)},
      {"last_modified", Value(m.last_modified)},
      {"profile_title", Value(m.profile_title)},
      {"profile_web_page_url", Value(m.profile_web_page_url)},
      {"content_disposition", Value(m.content_disposition)},
      {"file_name", Value(m.file_name)},
      {"last_status_code", n(m.last_status_code)},
      {"last_diagnostics", Value(std::move(diagnostics))},
      {"last_attempt_at", Value(m.last_attempt_at)},
      {"last_success_at", Value(m.last_success_at)},
      {"next_update_at", Value(m.next_update_at)},
      {"next_update_epoch", n(m.next_update_epoch)},
      {"last_error", Value(m.last_error)},
      {"runtime_sync_pending", Value(m.runtime_sync_pending)},
      {"runtime_sync_state", Value(m.runtime_sync_state)},
      {"created_at", Value(m.created_at)},
      {"updated_at", Value(m.updated_at)},
  };
  std::string out = base::json::Write(Value(std::move(o)), {.indent = true, .escape_html = false});
  out.push_back('\n');
  return out;
}

Error SaveMetadataAtomicLocked(const std::string& path, const Metadata& m) {
  base::Result<std::string> bytes = MarshalMetadata(m);
  if (!bytes.ok()) return bytes.error();
  return provider::WriteAtomic(path, *bytes, 0600);
}

void ScheduleAt(Metadata& m, Time now) {
  if (m.update_interval < kMinScheduledInterval) m.update_interval = kMinScheduledInterval;
  const int64_t start = UnixSeconds(now);
  // The interval is positive here, so only the upper end can be passed.
  m.next_update_epoch =
      start > kInt64Max - m.update_interval ? kInt64Max : start + m.update_interval;
  m.next_update_at = FormatEpochUTC(m.next_update_epoch);
}

std::string FormatEpochUTC(int64_t unix_seconds) {
  // Remainder first: days * 86400 would overflow at the bottom of the range.
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const base::CivilDate date = base::CivilFromDays(days);
  const int64_t year = date.year;
  std::string out = year < 0 ? "-" + Pad(-year, 4) : Pad(year, 4);
  out += "-" + Pad(date.month, 2) + "-" + Pad(date.day, 2) + "T" + Pad(secs / 3600, 2) + ":" +
         Pad(secs / 60 % 60, 2) + ":" + Pad(secs % 60, 2) + "Z";
  return out;
}

base::Result<int64_t> DurationToSeconds(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return Error::New("更新周期不能为空");
  int64_t unit = 1;
  switch (t.back()) {
    case 'd':
      unit = 86400;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'm':
      unit = 60;
      break;
    default:
      break;
  }
  std::string_view number = unit == 1 ? t : t.substr(0, t.size() - 1);
  base::Result<int64_t> n = base::ParseInt(number, 10, 64);
  // A count whose seconds pass the 64-bit range is refused like any other
  // unusable number rather than wrapping into a small or negative period.
  if (!n.ok() || *n <= 0 || *n > kInt64Max / unit) return Error::New("更新周期无效");
  int64_t seconds = *n * unit;
  if (seconds < kMinScheduledInterval) {
    return Error::New("更新周期不能小于 " +
                      base::FormatDuration(std::chrono::seconds(kMinScheduledInterval)));
  }
  return seconds;
}

bool ValidProviderName(std::string_view name) {
  if (name.empty() || base::TrimSpace(name).size() != name.size()) return false;
  for (size_t i = 0; i < name.size();) {
    base::utf8::Rune r = base::utf8::Decode(name, i);
    if (r.rune == '/' || r.rune == '\\' || IsControl(r.rune)) return false;
    i += r.size;
  }
  return true;
}

base::Result<std::string> AllocateNameLocked(const std::string& root, std::string_view own_id,
                                             std::string_view desired,
                                             const std::vector<std::string>& reserved_tags) {
  const std::string name(base::TrimSpace(desired));
  if (!ValidProviderName(name)) return Error::New("资源名称不能为空或包含斜线及控制字符");
  std::unordered_set<std::string> taken;
  for (const std::string& tag : reserved_tags) taken.insert(tag.substr(0, tag.find('/')));

  std::vector<std::filesystem::directory_entry> groups;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::OsError("open", root, ec.value());
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (isGroupDir(*it) && it->path().filename().native() != own_id) groups.push_back(*it);
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::OsError("readdirent", root, ec.value());
  std::sort(groups.begin(), groups.end());

  for (const auto& g : groups) {
    const std::string id = g.path().filename().native();
    base::Result<Metadata> m = LoadMetadataLocked(JoinPath(g.path().native(), kMetaFile), id);
    if (!m.ok()) {
      if (m.error().Is(base::kCodeNotFound)) continue;
      return m.error();
    }
    taken.insert(m->name);
  }
  if (!taken.contains(name)) return name;
  for (int64_t k = 2;; ++k) {
    std::string candidate = name + " (" + std::to_string(k) + ")";
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace catalog
