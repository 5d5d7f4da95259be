// The provider document: the file "provider.json" in which each group of the
// catalog keeps its nodes, in the proxy core's own format so that the core can
// read a group's file directly as a local provider. It is one JSON object with
// "outbounds" (always written, [] when empty) and "endpoints" (written only
// when not empty), each a list of the core's node records. Within a document
// every node's tag is unique. This file reads documents strictly or allowing
// an empty one, validates and renames tags, encodes the fixed layout, and
// selects, appends and removes nodes by tag. Nothing here locks: the catalog
// serialises access to the files. Errors are English texts without codes,
// except file-system failures, which keep base's os.* codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/corefmt/record.h"

namespace provider {

struct Document {
  std::vector<corefmt::Outbound> outbounds;
  std::vector<corefmt::Endpoint> endpoints;

  bool empty() const { return outbounds.empty() && endpoints.empty(); }
  bool operator==(const Document&) const = default;
};

// Decodes a document in the core's JSON (comments allowed) under Context():
// syntax errors with row and column, "unknown outbound type: X" and the like
// as the core reports them, "no servers found" when both lists are empty, and
// then Validate's failure. Members other than the two lists are ignored.
// Honours `ctx` only before it starts.
base::Result<Document> ParseDocument(const base::Context& ctx, std::string_view bytes);

// Reads `path` (a read failure is returned unchanged, so a missing file stays
// recognisable by os.not_found) and calls ParseDocument.
base::Result<Document> Load(const base::Context& ctx, const std::string& path);

// Like Load, but an object whose only members are "outbounds" and/or
// "endpoints", each an empty list or null, is an empty document without
// error. Any other content, the empty object included, goes through
// ParseDocument.
base::Result<Document> LoadAllowEmpty(const base::Context& ctx, const std::string& path);

// LoadAllowEmpty for a caller that has read the file: the same document or
// error from the same bytes.
base::Result<Document> ParseAllowEmpty(const base::Context& ctx, std::string_view bytes);

// Where the nodes of a document stand in its text, for adding nodes to a
// large group without decoding and writing its nodes again (AppendToText).
// Offsets count from the start of the text; tags are views into it.
struct TextLayout {
  // Each list's nodes: from the line break before the first to the last
  // one's closing brace; begin == end when the list has none.
  size_t outbounds_begin = 0;
  size_t outbounds_end = 0;
  size_t endpoints_begin = 0;
  size_t endpoints_end = 0;
  std::vector<std::string_view> tags;  // the outbounds' tags, then the endpoints'
  size_t outbounds = 0;                // how many of `tags` are outbounds'
};

// The layout of `bytes` when they are exactly what Marshal writes for a
// document of at least one node whose every node ParseAllowEmpty accepts as
// it stands (decoded under Context(), then Validate); nullopt for any other
// text, which ParseAllowEmpty then reads the long way and, where it fails,
// words why. Strings are held to base::json::IndentedEnd's strict form.
std::optional<TextLayout> ReadLayout(std::string_view bytes);

// MarshalAppended of the document that `bytes` (laid out as `layout` says)
// hold with `added` appended and NormalizeTags run over the whole, the text's
// nodes left where they are instead of written again: the new file is the
// returned pieces one after the other, views into `bytes` and into
// `written`, which receives what is new. `added` gets the tags the
// normalisation gave it. nullopt where the long way might give another
// result (a node of `added` that fails Validate, an endpoint of the text
// whose tag a new outbound takes first): the caller then goes that way, with
// a fresh copy of the nodes, and gets its wording of the failure.
std::optional<std::vector<std::string_view>> AppendToText(std::string_view bytes,
                                                          const TextLayout& layout, Document& added,
                                                          std::string& written);

// Select(LoadAllowEmpty(path), tag) for a caller that wants one node of a
// possibly large group, reading only that node's options: the whole text is
// still checked as JSON and every node's tag by the tag rules, and the nodes
// found are decoded and validated as Load does. The options of the other nodes
// are not read, so a broken node elsewhere does not hide this one. Anything
// out of the ordinary (an empty document, a tag that breaks the rules, a node
// that is not an object, a selected node that fails) is read the long way, so
// its error is LoadAllowEmpty's.
base::Result<Document> LoadSelected(const base::Context& ctx, const std::string& path,
                                    std::string_view tag);

// The tag rules of a node document: the tag trimmed of white space must not
// be empty ("missing tag"), must not hold CR, LF or tab ("tag contains control
// characters") and must not be in `seen` (`duplicate tag "<trimmed>"`); it is
// then added to `seen`.
base::Error CheckTag(std::string_view tag, std::unordered_set<std::string>& seen);

// Checks the nodes: at least one; every tag non-blank, free of CR, LF and tab
// and unique after trimming (outbounds and endpoints share one set of tags);
// every node with a type and options; every outbound whose type has the
// core's server options with a non-blank server and a port other than 0.
// Returns the first failure, e.g. `outbound[1]: duplicate tag "a"`.
base::Error Validate(const Document& doc);

// Checks that the node at `index` of its list holds only members that the
// core's record of its type defines, at any depth, each in a form the core
// takes (corefmt::FindMemberProblem): the core refuses any other, and with it
// the configuration that holds the node. The error names the node and the
// member's place, e.g. `outbound[0] "a": unknown field "tls.pinned"` or
// `outbound[1] "b": field "connect_timeout" takes a duration text such as
// "30s", not a number`.
base::Error CheckNodeMembers(corefmt::Kind kind, size_t index, const corefmt::Node& node);

// CheckNodeMembers over every node, outbounds first: the first failure.
// Reading a stored document does not ask this; content on its way into the
// catalog does.
base::Error CheckMembers(const Document& doc);

// Makes every tag unique in place: a node's name is its trimmed tag, or its
// type when that is blank; the first node of a name keeps it, later ones
// become "<name>_<k>" with the smallest k from the name's count up that no
// node has taken yet. Outbounds first, then endpoints.
void NormalizeTags(Document& doc);

// Validates (at least one node needed), then encodes the document indented by
// two spaces, with a final line feed.
base::Result<std::string> Marshal(const base::Context& ctx, const Document& doc);
// As Marshal, but validates only when there is at least one node; the empty
// document is "{\n  \"outbounds\": []\n}\n".
base::Result<std::string> MarshalAllowEmpty(const base::Context& ctx, const Document& doc);
// MarshalAllowEmpty for a document whose first `checked_outbounds` outbounds
// passed Validate earlier with the type and options they have now (only their
// tags may have changed since, as NormalizeTags changes them): their servers
// and ports are not read again, which for a large group is most of the
// check's cost. Every tag is still checked. The result is MarshalAllowEmpty's
// whenever that promise holds.
base::Result<std::string> MarshalAppended(const base::Context& ctx, const Document& doc,
                                          size_t checked_outbounds);

// The outbounds and the endpoints whose tag equals `tag` exactly, in order.
Document Select(const Document& doc, std::string_view tag);
// a's outbounds followed by b's, a's endpoints followed by b's.
Document Append(Document a, const Document& b);

struct RemoveResult {
  Document doc;
  bool removed = false;  // whether any node had the tag
};
// The document without every node whose tag equals `tag` exactly.
RemoveResult Remove(const Document& doc, std::string_view tag);

}  // namespace provider
