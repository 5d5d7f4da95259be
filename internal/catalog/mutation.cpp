#include "internal/catalog/mutation.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <span>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/lock.h"
#include "internal/catalog/transaction.h"
#include "internal/convert/convert.h"
#include "internal/paths/paths.h"

namespace catalog {
namespace {

using base::Error;

Time Now(Time t) { return t == Time{} ? std::chrono::system_clock::now() : t; }

// Whether `path` exists and is not a directory; any failure of the inquiry
// counts as absence.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Error validateGroupOptions(const GroupOptions& o) {
  if (base::TrimSpace(o.root).empty()) return Error::New("Catalog 根目录不能为空");
  if (!isValidGroupID(o.id)) return Error::New("非法分组 ID: " + o.id);
  if (o.type.empty() || o.type == kTypeAll) return Error::New("Catalog 分组类型不能为空");
  if (o.type != kTypeLocal && o.type != kTypeSubscription)
    return Error::New("未知 Catalog 分组类型: " + o.type);
  return Error();
}

base::Result<Metadata> buildGroupMetadata(const GroupOptions& o, Time now) {
  std::string wanted = o.name;
  if (base::TrimSpace(wanted).empty()) wanted = o.type == kTypeLocal ? o.id : "订阅";
  base::Result<std::string> name = AllocateNameLocked(o.root, o.id, wanted, o.native_tags);
  if (!name.ok()) return name.error();
  Metadata m = NewMetadata(o.id, *name, o.type, o.url, now);
  const bool subscription = o.type == kTypeSubscription;
  m.user_agent = o.user_agent;
  m.hwid = o.hwid;
  m.custom_headers = o.custom_headers;
  m.auto_update = subscription && o.auto_update;
  m.update_via_proxy = subscription ? o.update_via_proxy : "never";
  m.include = o.include;
  m.exclude = o.exclude;
  m.allow_insecure = o.allow_insecure;
  if (o.update_interval > 0) m.update_interval = o.update_interval;
  if (o.timeout > 0) m.timeout = o.timeout;
  if (!o.interval_source.empty()) m.interval_source = o.interval_source;
  if (m.auto_update) ScheduleAt(m, now);
  return m;
}

int64_t CountNodes(const provider::Document& doc) {
  return static_cast<int64_t>(doc.outbounds.size() + doc.endpoints.size());
}

Error makeRoot(const std::string& group_dir) {
  return base::MakeDirs(paths::Dir(paths::Clean(group_dir)), 0700);
}

// The group's provider.json as the pieces make it and meta.json from `meta`,
// once the catalog root is there (makeRoot).
Error commitBytes(const std::string& group_dir, std::span<const std::string_view> provider_pieces,
                  const Metadata& meta) {
  const std::string root = paths::Dir(paths::Clean(group_dir));
  // The record as it stands: a default it lacks (an empty "update_via_proxy"
  // of a new subscription, say) is applied by the reader.
  base::Result<std::string> meta_bytes = marshalMetadataRecord(meta);
  if (!meta_bytes.ok()) return meta_bytes.error();
  return commitPairLocked(root, group_dir, provider_pieces, *meta_bytes);
}

// `checked_outbounds`: how many leading outbounds of `doc` were validated when
// the group was read and are committed unchanged but for their tags.
Error commitPair(const base::Context& ctx, const std::string& group_dir,
                 const provider::Document& doc, const Metadata& meta,
                 size_t checked_outbounds = 0) {
  if (Error e = makeRoot(group_dir); !e.ok()) return e;
  base::Result<std::string> provider_bytes = provider::MarshalAppended(ctx, doc, checked_outbounds);
  if (!provider_bytes.ok()) return provider_bytes.error();
  const std::string_view whole = *provider_bytes;
  return commitBytes(group_dir, std::span<const std::string_view>(&whole, 1), meta);
}

enum class Change { kAppend, kEdit, kRemove };

Error validateMutationOptions(bool require_tag, const MutationOptions& o) {
  if (base::TrimSpace(o.group_dir).empty()) return Error::New("Catalog 分组目录不能为空");
  std::string id = o.group_id;
  if (base::TrimSpace(id).empty()) {
    const std::string cleaned = paths::Clean(o.group_dir);
    id = cleaned.substr(cleaned.find_last_of('/') + 1);
  }
  if (!isValidGroupID(id)) return Error::New("非法分组 ID: " + id);
  if (require_tag) {
    if (base::TrimSpace(o.tag).empty()) return Error::New("节点标签不能为空");
  } else if (base::TrimSpace(o.input).empty()) {
    return Error::New("输入内容不能为空");
  }
  return Error();
}

// The group's provider.json; nullopt when there is none.
base::Result<std::optional<std::string>> readProvider(const std::string& group_dir) {
  base::Result<std::string> bytes = base::ReadFile(JoinPath(group_dir, kProviderFile));
  if (bytes.ok()) return std::optional<std::string>(std::move(bytes).value());
  if (bytes.error().Is(base::kCodeNotFound)) return std::optional<std::string>();
  return bytes.error();
}

// provider::LoadAllowEmpty of what readProvider read: a missing file is an
// empty group.
base::Result<provider::Document> parseProvider(const base::Context& ctx,
                                               const std::optional<std::string>& bytes) {
  if (!bytes) return provider::Document{};
  return provider::ParseAllowEmpty(ctx, *bytes);
}

std::vector<std::string_view> tagsOf(const provider::Document& doc) {
  std::vector<std::string_view> tags;
  tags.reserve(doc.outbounds.size() + doc.endpoints.size());
  for (const corefmt::Node& n : doc.outbounds) tags.push_back(n.tag);
  for (const corefmt::Node& n : doc.endpoints) tags.push_back(n.tag);
  return tags;
}

// Raised by one with the 64-bit wrap made explicit; a wrapped or otherwise
// non-positive result becomes 1.
void stampChange(Metadata& meta, int64_t node_count, Time now) {
  meta.node_count = node_count;
  const int64_t next = static_cast<int64_t>(static_cast<uint64_t>(meta.revision) + 1);
  meta.revision = next < 1 ? 1 : next;
  meta.updated_at = FormatEpochUTC(UnixSeconds(now));
}

base::Result<Metadata> loadMutationMetadata(const MutationOptions& o, const std::string& root,
                                            Time now) {
  base::Result<Metadata> loaded = LoadMetadataLocked(JoinPath(o.group_dir, kMetaFile), o.group_id);
  Metadata m;
  if (loaded.ok()) {
    m = std::move(loaded).value();
  } else if (loaded.error().Is(base::kCodeNotFound)) {
    const std::string& wanted = base::TrimSpace(o.name).empty() ? o.group_id : o.name;
    base::Result<std::string> name = AllocateNameLocked(root, o.group_id, wanted, {});
    if (!name.ok()) return name.error();
    m = NewMetadata(o.group_id, *name, o.type, "", now);
  } else {
    return loaded.error();
  }
  if (m.id.empty()) m.id = o.group_id;
  if (m.name.empty()) m.name = o.name;
  if (m.type.empty()) m.type = o.type;
  return m;
}

// The rest of an append to a group that had nodes, its new provider.json the
// pieces provider::AppendToText gave: the metadata, the guard and the
// commit, as Mutate does them.
base::Result<MutationResult> commitText(const base::Context& ctx, const MutationOptions& o,
                                        const std::string& root, Time now,
                                        std::span<const std::string_view> text,
                                        const std::vector<std::string_view>& tags) {
  base::Result<Metadata> meta = loadMutationMetadata(o, root, now);
  if (!meta.ok()) return meta.error();
  if (o.guard) {
    if (Error e = o.guard(tags, false); !e.ok()) return e;
  }
  stampChange(*meta, static_cast<int64_t>(tags.size()), now);
  if (Error e = makeRoot(o.group_dir); !e.ok()) return e;
  // MarshalAppended looks at the context before it writes; so does this.
  if (Error e = ctx.Err(); !e.ok()) return e;
  if (Error e = commitBytes(o.group_dir, text, *meta); !e.ok()) return e;
  return MutationResult{o.group_id, meta->node_count, meta->revision, false};
}

// The frame every node change shares: options, locks, the current nodes, the
// candidate set, the metadata, the guard and the commit.
base::Result<MutationResult> Mutate(const base::Context& ctx, const MutationOptions& o,
                                    Change change, const std::string* content) {
  if (Error e = validateMutationOptions(change != Change::kAppend, o); !e.ok()) return e;
  const std::string root = paths::Dir(paths::Clean(o.group_dir));
  base::Result<HeldLocks> lock = acquireCatalogMutation(ctx, root, o.group_id);
  if (!lock.ok()) return lock.error();
  const Time now = Now(o.now);

  base::Result<std::optional<std::string>> bytes = readProvider(o.group_dir);
  if (!bytes.ok()) return bytes.error();
  // An append to a group written by Marshal copies the group's nodes as
  // they stand: reading them into records and writing them out again is most
  // of the work for a large group, and gives the same bytes.
  std::optional<provider::TextLayout> layout;
  if (change == Change::kAppend && *bytes) layout = provider::ReadLayout(**bytes);
  base::Result<provider::Document> current = provider::Document{};
  if (layout) {
    if (Error e = ctx.Err(); !e.ok()) return e;
  } else {
    current = parseProvider(ctx, *bytes);
    if (!current.ok()) return current.error();
  }
  const bool had_nodes = layout || !current->empty();

  // The findings of the conversion go back with the result.
  std::vector<provider::Diagnostic> findings;
  auto convert = [&]() -> base::Result<provider::Document> {
    base::Result<Converted> got = content != nullptr
                                      ? converter().content(ctx, *content, o.allow_insecure)
                                      : converter().input(ctx, o.input, o.allow_insecure);
    if (!got.ok()) return got.error();
    findings = provider::BoundDiagnostics(std::move(got->diagnostics));
    return std::move(got->nodes);
  };

  provider::Document candidate;
  bool structure_changed = false;
  // An append keeps the group's nodes as they were read, in front: their
  // servers were checked by that read and need not be read again.
  size_t checked_outbounds = 0;
  switch (change) {
    case Change::kAppend: {
      base::Result<provider::Document> converted = convert();
      if (!converted.ok()) return converted.error();
      provider::Document kept = std::move(converted).value();
      if (!o.tag.empty()) {
        kept = provider::Select(kept, o.tag);
        if (kept.empty()) return Error::New("输入内容中未找到节点标签 " + base::Quote(o.tag));
      }
      structure_changed = !had_nodes;
      if (layout) {
        provider::Document added = kept;
        std::string written;
        if (std::optional<std::vector<std::string_view>> text =
                provider::AppendToText(**bytes, *layout, added, written)) {
          std::vector<std::string_view> tags = layout->tags;
          const std::vector<std::string_view> added_tags = tagsOf(added);
          // The outbounds' tags, then the endpoints', as the candidate holds them.
          tags.insert(tags.begin() + static_cast<std::ptrdiff_t>(layout->outbounds),
                      added_tags.begin(),
                      added_tags.begin() + static_cast<std::ptrdiff_t>(added.outbounds.size()));
          tags.insert(tags.end(),
                      added_tags.begin() + static_cast<std::ptrdiff_t>(added.outbounds.size()),
                      added_tags.end());
          base::Result<MutationResult> done = commitText(ctx, o, root, now, *text, tags);
          if (done.ok()) done->diagnostics = std::move(findings);
          return done;
        }
        // The long way words what stopped the short one.
        current = parseProvider(ctx, *bytes);
        if (!current.ok()) return current.error();
      }
      checked_outbounds = current->outbounds.size();
      candidate = provider::Append(std::move(current).value(), kept);
      provider::NormalizeTags(candidate);
      break;
    }
    case Change::kEdit: {
      provider::RemoveResult removed = provider::Remove(*current, o.tag);
      if (!removed.removed) return Error::New("未找到节点标签 " + base::Quote(o.tag));
      base::Result<provider::Document> converted = convert();
      if (!converted.ok()) return converted.error();
      candidate = provider::Append(std::move(removed.doc), *converted);
      provider::NormalizeTags(candidate);
      break;
    }
    case Change::kRemove: {
      provider::RemoveResult removed = provider::Remove(*current, o.tag);
      if (!removed.removed) return Error::New("未找到节点标签 " + base::Quote(o.tag));
      candidate = std::move(removed.doc);
      structure_changed = candidate.empty();
      break;
    }
  }

  base::Result<Metadata> meta = loadMutationMetadata(o, root, now);
  if (!meta.ok()) return meta.error();

  if (o.guard) {
    if (Error e = o.guard(tagsOf(candidate), structure_changed); !e.ok()) return e;
  }

  stampChange(*meta, CountNodes(candidate), now);
  if (Error e = commitPair(ctx, o.group_dir, candidate, *meta, checked_outbounds); !e.ok())
    return e;
  return MutationResult{o.group_id, meta->node_count, meta->revision, structure_changed,
                        std::move(findings)};
}

}  // namespace

base::json::Value ToJSON(const MutationResult& r) {
  using base::json::Value;
  Value v(Value::Object{
      {"group_id", Value(r.group_id)},
      {"node_count", Value(static_cast<long long>(r.node_count))},
      {"revision", Value(static_cast<long long>(r.revision))},
      {"structure_changed", Value(r.structure_changed)},
  });
  if (!r.diagnostics.empty()) {
    Value::Array list;
    list.reserve(r.diagnostics.size());
    for (const provider::Diagnostic& d : r.diagnostics) list.push_back(provider::ToJSON(d));
    v.object().push_back({"diagnostics", Value(std::move(list))});
  }
  return v;
}

namespace {

base::Result<Converted> Converting(convert::Conversion c) {
  if (!c.ok()) return c.error;
  return Converted{std::move(c.nodes), std::move(c.diagnostics)};
}

}  // namespace

Converter& converter() {
  static Converter c{[](const base::Context& ctx, const std::string& input, bool allow_insecure) {
                       return Converting(convert::Input(ctx, input, allow_insecure));
                     },
                     [](const base::Context& ctx, std::string_view content, bool allow_insecure) {
                       return Converting(convert::Content(ctx, content, allow_insecure));
                     }};
  return c;
}

Error InitializeGroup(const base::Context& ctx, const GroupOptions& o) {
  if (Error e = validateGroupOptions(o); !e.ok()) return e;
  base::Result<HeldLocks> lock = acquireCatalogMutation(ctx, o.root, o.id);
  if (!lock.ok()) return lock.error();
  const Time now = Now(o.now);
  const std::string dir = GroupDir(o.root, o.id);
  if (fileExists(JoinPath(dir, kMetaFile)) || fileExists(JoinPath(dir, kProviderFile))) {
    return Error::New("Catalog 分组已存在: " + o.id);
  }
  base::Result<Metadata> meta = buildGroupMetadata(o, now);
  if (!meta.ok()) return meta.error();
  return commitPair(ctx, dir, provider::Document{}, *meta);
}

Error EnsureGroup(const base::Context& ctx, const GroupOptions& o) {
  if (Error e = validateGroupOptions(o); !e.ok()) return e;
  base::Result<HeldLocks> lock = acquireCatalogMutation(ctx, o.root, o.id);
  if (!lock.ok()) return lock.error();
  const Time now = Now(o.now);
  const std::string dir = GroupDir(o.root, o.id);
  const std::string provider_path = JoinPath(dir, kProviderFile);
  const std::string meta_path = JoinPath(dir, kMetaFile);
  const bool have_provider = fileExists(provider_path);
  const bool have_meta = fileExists(meta_path);
  if (have_provider && have_meta) return Error();

  provider::Document doc;
  if (have_provider) {
    base::Result<provider::Document> loaded = provider::LoadAllowEmpty(ctx, provider_path);
    if (!loaded.ok()) return loaded.error();
    doc = std::move(loaded).value();
  }
  base::Result<Metadata> meta =
      have_meta ? LoadMetadataLocked(meta_path, o.id) : buildGroupMetadata(o, now);
  if (!meta.ok()) return meta.error();
  meta->node_count = CountNodes(doc);
  return commitPair(ctx, dir, doc, *meta);
}

base::Result<MutationResult> AppendNode(const base::Context& ctx, const MutationOptions& options) {
  return Mutate(ctx, options, Change::kAppend, nullptr);
}

base::Result<MutationResult> AppendNodeContent(const base::Context& ctx, std::string_view content,
                                               MutationOptions options) {
  options.input = std::string(content);
  if (base::TrimSpace(content).empty()) {
    base::Result<Converted> converted = converter().content(ctx, content, options.allow_insecure);
    if (!converted.ok()) return converted.error();
  }
  return Mutate(ctx, options, Change::kAppend, &options.input);
}

base::Result<MutationResult> EditNode(const base::Context& ctx, const MutationOptions& options) {
  return Mutate(ctx, options, Change::kEdit, nullptr);
}

base::Result<MutationResult> EditNodeContent(const base::Context& ctx, std::string_view content,
                                             const MutationOptions& options) {
  const std::string text(content);
  return Mutate(ctx, options, Change::kEdit, &text);
}

base::Result<MutationResult> RemoveNode(const base::Context& ctx, const MutationOptions& options) {
  return Mutate(ctx, options, Change::kRemove, nullptr);
}

}  // namespace catalog
