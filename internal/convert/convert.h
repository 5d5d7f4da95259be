// Conversion of imported content into the core's node records. What a user
// pastes, uploads or names, and what a subscription download returns, is one
// of five kinds: the core's own JSON (an object with "outbounds" and
// "endpoints", or a list of records), SIP008 JSON, a Clash YAML document, a
// list of share links (plain or base64) or a single share link; a file path is
// read and its content converted. Every conversion ends the same way: tags are
// made unique, TLS certificate checks are turned off when the caller allows
// insecure nodes, and the nodes are checked as a provider document would be.
// Whatever fails on the way (a bad line of a list, an unsupported Clash
// proxy) becomes a provider::Diagnostic; a conversion fails only when no node
// is left, with a DiagnosticsError that carries every finding. The package
// keeps no state, writes nothing and starts no threads: any number of
// conversions may run at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/provider/diagnostic.h"
#include "internal/provider/document.h"

namespace convert {

// A file named by Input is read up to this size, the same bound as a
// subscription download, so that a device file or a huge file cannot exhaust
// memory.
inline constexpr std::size_t kMaxInputFileBytes = 20u << 20;

// The error record of a failed conversion, found with
// err.As<convert::DiagnosticsError>(): every finding in the order found.
struct DiagnosticsError {
  std::vector<provider::Diagnostic> diagnostics;

  // "no nodes found", or "no nodes found: <first finding's message>".
  std::string Error() const;
};

// The base::Error of a failed conversion: text DiagnosticsError::Error(), the
// record reachable through As, and as code the code of the finding that made
// the conversion fail, the last one (so that err.Is("input.empty") holds for
// blank content, and a failed document check after warnings is
// "provider.invalid"), or kCodeNoNodes for an empty list.
base::Error MakeDiagnosticsError(std::vector<provider::Diagnostic> diagnostics);

// The outcome of a conversion. On success `error` is ok, `nodes` holds at
// least one node and `diagnostics` the warnings met on the way. On failure
// `nodes` is empty and `error` is either a DiagnosticsError (whose list
// equals `diagnostics`) or, for a file that could not be read, the read error
// with no diagnostics.
struct Conversion {
  provider::Document nodes;
  std::vector<provider::Diagnostic> diagnostics;
  base::Error error;

  bool ok() const { return error.ok(); }
};

// Converts what a user gave: when `input`, taken exactly as a path, names an
// existing object that is not a directory, the file's content (read up to
// kMaxInputFileBytes; a read failure is returned as it is) goes to Content,
// which then reads the certificate authority file that a Clash proxy names
// ("ca"), a relative path against the folder of that file.
// A directory fails with kCodeInputIsDirectory ("节点文件是目录: <path>"), and
// a text that reads as a path (no "://", no line feed, and it begins with
// "/", "./", "../" or "~") but names nothing fails with os.not_found
// ("节点文件不存在: <path>"). Otherwise a text without "://" or with a line
// feed goes to Content, and so does one line of JSON (it begins with "{", or
// with "[" and parses), whose values may well hold "://"; anything else goes
// to Link. `ctx` is not consulted: conversion never blocks except on the
// file read.
Conversion Input(const base::Context& ctx, std::string_view input, bool allow_insecure);

// Converts a whole document or link list, trying in this order: the core's
// JSON and then SIP008 (only for a text starting with "{" or "["), Clash YAML
// (a text starting with "proxies:" or holding "\nproxies:"; its outcome is
// final), and a link list, base64-decoded first when the decoded text holds
// "://". A record that a JSON reader cannot take (a member of the wrong
// kind, an unknown type) is left out with a "json.invalid" finding that
// names the place in the text, the member path and the fault, and the
// document's other records are converted. When the core's reader refused
// the whole text (a syntax error, a node list that is no list) or every
// record of it, and the link list yields no node either, the findings are
// the reader's; a document whose outbounds are only of the core's own kinds
// fails with one "input.no_nodes" finding that names them; any other JSON
// text that holds no node (an empty object) fails as a link list.
// A finding about one record of a JSON document names it in `node` by its
// place in the document as written ("outbounds[4]") and the member in
// `path`, whether the reader or the record check refused it.
// Content, pasted, downloaded or sent to the API, names files its writer
// chose: a Clash proxy with a "ca" file is refused (a finding that points to
// "ca-str") and no file is read.
Conversion Content(const base::Context& ctx, std::string_view content, bool allow_insecure);

// Converts exactly one share link (surrounding white space ignored). Every
// failure, of the link or of the node check, is one "link.invalid" finding
// with index 0 and the link's scheme label as source.
Conversion Link(const base::Context& ctx, std::string_view link, bool allow_insecure);

// Input and Content reduced to their nodes: those of a successful
// conversion (without its warnings), or the conversion's error unchanged.
base::Result<provider::Document> InputNodes(const base::Context& ctx, const std::string& input,
                                            bool allow_insecure);
base::Result<provider::Document> ContentNodes(const base::Context& ctx, std::string_view content,
                                              bool allow_insecure);

}  // namespace convert
