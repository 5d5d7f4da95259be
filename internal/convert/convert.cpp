#include "internal/convert/convert.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/convert/clash.h"
#include "internal/convert/documents.h"
#include "internal/convert/errors.h"
#include "internal/corefmt/record.h"
#include "internal/paths/paths.h"
#include "internal/sharelink/base64.h"
#include "internal/sharelink/parse.h"

namespace convert {
namespace {

using provider::Diagnostic;

Diagnostic Finding(std::string_view code, std::string message, int64_t index = 0,
                   std::string source = {}) {
  return Diagnostic{.index = index,
                    .source = std::move(source),
                    .code = std::string(code),
                    .message = std::move(message),
                    .node = {},
                    .path = {}};
}

// Where a converted node came from, for a finding about it: the line of a
// link list or the position of a Clash proxy (index and source as the
// reader's findings give them) and its place in a document ("outbounds[4]",
// "proxies[2]").
struct Origin {
  int64_t index = 0;
  std::string source;
  std::string node;
};
// One Origin per outbound and per endpoint of the converted document.
struct Origins {
  std::vector<Origin> outbounds;
  std::vector<Origin> endpoints;
};

// The finding of the JSON reader's refusal `e`, with the record's place and
// the member path it carries.
Diagnostic RefusalFinding(const base::Error& e) {
  Diagnostic d = Finding(kJSONInvalid, e.ToString());
  if (const RefusedPlace* place = e.As<RefusedPlace>(); place != nullptr) {
    d.node = place->node;
    d.path = place->path;
  }
  return d;
}

Conversion Failed(std::vector<Diagnostic> diagnostics) {
  Conversion c;
  c.error = MakeDiagnosticsError(diagnostics);
  c.diagnostics = std::move(diagnostics);
  return c;
}

void ApplyAllowInsecure(provider::Document& doc) {
  for (corefmt::Outbound& o : doc.outbounds) corefmt::SetTLSInsecure(o);
}

// The document check, and then that every node holds only what the core's
// record of its type defines: a member the core does not know makes it
// refuse the whole configuration at its next start.
base::Error CheckNodes(const provider::Document& nodes) {
  if (base::Error e = provider::Validate(nodes); !e.ok()) return e;
  return provider::CheckMembers(nodes);
}

// Leaves out every node that holds a member the core's record of its type
// does not define, or a value in a form the core does not take: the core
// would refuse the whole configuration that holds it at its next start. Each
// such node is one finding naming it and the member's place; the other nodes
// stay, as a bad line of a link list or an unusable Clash proxy leaves the
// rest of its document usable.
// The finding names the node as the reader's findings do, by where it stands
// in what the user wrote: the records and lines left out before it do not
// shift that, and a tag that repeats would not tell two nodes apart.
void DropRefusedNodes(provider::Document& nodes, const Origins& origins,
                      std::vector<Diagnostic>& diagnostics) {
  auto drop = [&](corefmt::Kind kind, std::vector<corefmt::Node>& list,
                  const std::vector<Origin>& from) {
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (std::optional<corefmt::MemberProblem> problem =
              corefmt::FindMemberProblem(kind, list[i])) {
        Origin origin = i < from.size() ? from[i] : Origin{};
        if (origin.node.empty() && origin.index == 0) {
          origin.node = std::string(corefmt::KindName(kind)) + "s[" + std::to_string(i) + "]";
        }
        const std::string where =
            origin.node.empty() ? "第 " + std::to_string(origin.index) + " 行" : origin.node;
        Diagnostic d = Finding(kProviderInvalid,
                               where + " " + base::Quote(list[i].tag) + ": " + problem->Text(),
                               origin.index, std::move(origin.source));
        d.node = std::move(origin.node);
        d.path = std::move(problem->place);
        diagnostics.push_back(std::move(d));
        continue;
      }
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.resize(kept);
  };
  drop(corefmt::Kind::kOutbound, nodes.outbounds, origins.outbounds);
  drop(corefmt::Kind::kEndpoint, nodes.endpoints, origins.endpoints);
}

// The step every conversion ends with: refused nodes left out, unique tags,
// the insecure rewrite and the document check. A document whose every node
// was refused fails with those findings.
Conversion Finish(provider::Document nodes, const Origins& origins,
                  std::vector<Diagnostic> diagnostics, bool allow_insecure) {
  DropRefusedNodes(nodes, origins, diagnostics);
  provider::NormalizeTags(nodes);
  if (allow_insecure) ApplyAllowInsecure(nodes);
  if (nodes.empty()) {
    if (diagnostics.empty())
      diagnostics.push_back(Finding(kInputNoNodes, "no supported nodes found"));
    return Failed(std::move(diagnostics));
  }
  if (base::Error e = provider::Validate(nodes); !e.ok()) {
    diagnostics.push_back(Finding(kProviderInvalid, e.ToString()));
    return Failed(std::move(diagnostics));
  }
  return Conversion{.nodes = std::move(nodes), .diagnostics = std::move(diagnostics), .error = {}};
}

bool LooksLikeClash(std::string_view text) {
  return text.starts_with("proxies:") || text.find("\nproxies:") != std::string_view::npos;
}

Conversion ParseClash(std::string_view text, bool allow_insecure,
                      std::optional<std::string> file_dir) {
  ClashResult clash = ReadClash(text, std::move(file_dir));
  if (!clash.read_error.ok()) return Failed({Finding(kClashInvalid, clash.read_error.ToString())});
  std::vector<Diagnostic> diagnostics;
  for (size_t i = 0; i < clash.proxies.size(); ++i) {
    const ClashProxy& p = clash.proxies[i];
    if (!p.core_type.empty()) continue;
    std::string message = "unsupported Clash protocol " + base::Quote(p.type);
    if (!p.refusal.empty()) message += ": " + p.refusal;
    diagnostics.push_back(Finding(kClashProtocolUnsupported, std::move(message),
                                  static_cast<int64_t>(i + 1), p.name));
  }
  if (!clash.convert_error.ok()) {
    diagnostics.push_back(Finding(kClashInvalid, clash.convert_error.ToString()));
    return Failed(std::move(diagnostics));
  }
  Origins origins;
  auto place = [&](const std::vector<size_t>& positions, std::vector<Origin>& out) {
    out.reserve(positions.size());
    for (size_t i : positions) {
      out.push_back(Origin{.index = static_cast<int64_t>(i + 1),
                           .source = clash.proxies[i].name,
                           .node = "proxies[" + std::to_string(i) + "]"});
    }
  };
  place(clash.outbound_positions, origins.outbounds);
  place(clash.endpoint_positions, origins.endpoints);
  return Finish(std::move(clash.nodes), origins, std::move(diagnostics), allow_insecure);
}

// A subscription body is often the base64 of a link list, wrapped over lines;
// it is used decoded only when the decoding looks like links.
std::string DecodeSubscription(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  }
  std::optional<std::string> decoded = sharelink::DecodeBase64(compact);
  if (decoded.has_value() && decoded->find("://") != std::string::npos) return std::move(*decoded);
  return std::string(text);
}

Conversion ParseRaw(std::string_view text, bool allow_insecure) {
  const std::string list = DecodeSubscription(text);
  provider::Document nodes;
  Origins origins;
  std::vector<Diagnostic> diagnostics;
  std::string_view rest = list;
  int64_t number = 0;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    ++number;
    // The trim also takes the "\r" of a "\r\n" line end.
    line = base::TrimSpace(line);
    if (!line.empty() && !line.starts_with("# ")) {
      base::Result<corefmt::Outbound> node = sharelink::ParseLink(line);
      if (node.ok()) {
        nodes.outbounds.push_back(std::move(*node));
        origins.outbounds.push_back(
            Origin{.index = number, .source = sharelink::SourceLabel(line), .node = {}});
      } else {
        diagnostics.push_back(
            Finding(kLinkInvalid, node.error().ToString(), number, sharelink::SourceLabel(line)));
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return Finish(std::move(nodes), origins, std::move(diagnostics), allow_insecure);
}

// Whether `input` names an existing object that is not a directory. A text
// holding a NUL byte names nothing: the system call would see only its start.
bool NamesFile(std::string_view input) {
  if (input.empty() || input.find('\0') != std::string_view::npos) return false;
  struct stat st;
  return ::stat(std::string(input).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Why a text that reads as a path names no file the conversion could read:
// a directory, or a path (it begins with "/", "./", "../" or "~" and holds
// neither "://" nor a line feed) where nothing is. Such a text was meant as a
// file; converting it as nodes would only say that it holds no link.
std::optional<base::Error> MissingFile(std::string_view input) {
  if (input.empty() || input.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string path(input);
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    return base::Error::New(std::string(kCodeInputIsDirectory), "节点文件是目录: " + path);
  }
  if (input.find("://") != std::string_view::npos || input.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  const bool reads_as_path = input.starts_with("/") || input.starts_with("./") ||
                             input.starts_with("../") || input.starts_with("~");
  if (exists || !reads_as_path) return std::nullopt;
  std::string text = "节点文件不存在: " + path;
  // The shell expands "~" only where it stands unquoted.
  if (input.starts_with("~")) text += "（~ 不会被展开，请写出完整路径）";
  return base::Error::New(std::string(base::kCodeNotFound), std::move(text));
}

// Whether a one-line text is a JSON document rather than a share link: it
// begins with "{", which no link does, or with "[" and parses as JSON. A
// value inside it may well hold "://" (a control server's URL, a header).
bool ReadsAsJSON(std::string_view input) {
  std::string_view text = base::TrimSpace(input);
  if (text.starts_with("{")) return true;
  return text.starts_with("[") && corefmt::ParseJSON(text).ok();
}

// Content, for a document whose source the Clash reader must know: the
// folder of the local file the user named, or nullopt for any other source.
Conversion ContentFrom(std::string_view content, bool allow_insecure,
                       std::optional<std::string> file_dir) {
  std::string_view text = base::TrimSpace(content);
  if (text.empty()) return Failed({Finding(kInputEmpty, "input is empty")});
  // Why a text that begins like JSON holds no node as JSON: the core reader's
  // refusal of the document (a syntax error among them) or of each of its
  // records, else that of a SIP008 document.
  std::vector<Diagnostic> refusal;
  if (text.front() == '{' || text.front() == '[') {
    // A record a reader refused is left out with its finding; the others go on.
    auto findings = [](const std::vector<base::Error>& refused) {
      std::vector<Diagnostic> out;
      out.reserve(refused.size());
      for (const base::Error& e : refused) out.push_back(RefusalFinding(e));
      return out;
    };
    auto finish = [&](JSONNodes& got) {
      Origins origins;
      for (std::string& p : got.outbound_places)
        origins.outbounds.push_back(Origin{.index = 0, .source = {}, .node = std::move(p)});
      for (std::string& p : got.endpoint_places)
        origins.endpoints.push_back(Origin{.index = 0, .source = {}, .node = std::move(p)});
      return Finish(std::move(got.nodes), origins, findings(got.refused), allow_insecure);
    };
    base::Result<JSONNodes> core = ReadCoreJSON(text);
    if (core.ok() && !core->nodes.empty()) return finish(*core);
    base::Result<JSONNodes> sip008 = ReadSIP008(text);
    if (sip008.ok() && !sip008->nodes.empty()) return finish(*sip008);
    if (!core.ok()) {
      refusal = {Finding(kJSONInvalid, core.error().ToString())};
    } else if (!core->refused.empty()) {
      refusal = findings(core->refused);
    } else if (!sip008.ok() && sip008.error().Is(kJSONInvalid)) {
      refusal = {Finding(kJSONInvalid, sip008.error().ToString())};
    } else if (sip008.ok()) {
      refusal = findings(sip008->refused);
    }
    // A configuration copied whole whose outbounds are all routing (direct,
    // block, selectors) holds nothing to import; saying so beats the link
    // list's "missing URI scheme" for its first line.
    if (refusal.empty() && core.ok() && !core->own_kinds.empty()) {
      std::string kinds;
      for (const std::string& k : core->own_kinds) kinds += (kinds.empty() ? "" : ", ") + k;
      refusal = {Finding(
          kInputNoNodes,
          "document holds no proxy node, only outbounds of the core's own kinds: " + kinds)};
    }
  }
  if (LooksLikeClash(text)) return ParseClash(text, allow_insecure, std::move(file_dir));
  Conversion list = ParseRaw(text, allow_insecure);
  // Such a text read as a link list fails on its first line ("missing URI
  // scheme"), which says nothing of the document; the reader's refusal says
  // where it went wrong.
  if (!list.ok() && !refusal.empty()) return Failed(std::move(refusal));
  return list;
}

}  // namespace

std::string DiagnosticsError::Error() const {
  if (diagnostics.empty()) return "no nodes found";
  return "no nodes found: " + diagnostics.front().message;
}

base::Error MakeDiagnosticsError(std::vector<provider::Diagnostic> diagnostics) {
  DiagnosticsError record{.diagnostics = std::move(diagnostics)};
  std::string text = record.Error();
  // The last finding is the one that ended the conversion; earlier ones may
  // be warnings met on the way.
  std::string code =
      record.diagnostics.empty() ? std::string(kCodeNoNodes) : record.diagnostics.back().code;
  return base::Error::WithRecord(std::move(record), std::move(code), std::move(text));
}

Conversion Input(const base::Context& ctx, std::string_view input, bool allow_insecure) {
  if (NamesFile(input)) {
    base::Result<std::string> content = base::ReadFile(std::string(input), kMaxInputFileBytes);
    if (!content.ok()) return Conversion{.nodes = {}, .diagnostics = {}, .error = content.error()};
    return ContentFrom(*content, allow_insecure, paths::Dir(input));
  }
  if (std::optional<base::Error> missing = MissingFile(input)) {
    return Conversion{.nodes = {}, .diagnostics = {}, .error = std::move(*missing)};
  }
  if (input.find("://") == std::string_view::npos || input.find('\n') != std::string_view::npos ||
      ReadsAsJSON(input)) {
    return Content(ctx, input, allow_insecure);
  }
  return Link(ctx, input, allow_insecure);
}

Conversion Content(const base::Context& ctx, std::string_view content, bool allow_insecure) {
  return ContentFrom(content, allow_insecure, std::nullopt);
}

Conversion Link(const base::Context& ctx, std::string_view link, bool allow_insecure) {
  std::string_view text = base::TrimSpace(link);
  auto invalid = [&](std::string message) {
    return Failed({Finding(kLinkInvalid, std::move(message), 0, sharelink::SourceLabel(text))});
  };
  base::Result<corefmt::Outbound> node = sharelink::ParseLink(text);
  if (!node.ok()) return invalid(node.error().ToString());
  provider::Document doc;
  doc.outbounds.push_back(std::move(*node));
  provider::NormalizeTags(doc);
  if (allow_insecure) ApplyAllowInsecure(doc);
  if (base::Error e = CheckNodes(doc); !e.ok()) return invalid(e.ToString());
  return Conversion{.nodes = std::move(doc), .diagnostics = {}, .error = {}};
}

base::Result<provider::Document> InputNodes(const base::Context& ctx, const std::string& input,
                                            bool allow_insecure) {
  Conversion c = Input(ctx, input, allow_insecure);
  if (!c.ok()) return c.error;
  return std::move(c.nodes);
}

base::Result<provider::Document> ContentNodes(const base::Context& ctx, std::string_view content,
                                              bool allow_insecure) {
  Conversion c = Content(ctx, content, allow_insecure);
  if (!c.ok()) return c.error;
  return std::move(c.nodes);
}

}  // namespace convert
