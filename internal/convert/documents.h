// Readers of the two JSON forms of imported content. The core's own form is
// what a user copies out of a configuration: an object whose "outbounds" and
// "endpoints" lists hold node records (every other member, such as "inbounds"
// or "route", is ignored), or a bare list of records; comments are allowed as
// in the core's configuration. SIP008 is the published JSON form of
// Shadowsocks server lists: an object with a list "servers". Both readers
// return the records unchecked (the conversion's finishing step checks them).
// A text that is not JSON fails with the JSON reader's syntax error, which
// names its line and column; a document of the reader's form whose list
// itself cannot be taken fails with code kJSONInvalid. A record the reader
// cannot take is left out, so that one bad node of a subscription does not
// cost the others: its refusal, code kJSONInvalid, names the place, the
// member path and the fault ("第 3 行第 9 列: outbounds[2].server_port: 应为整数，
// 实际为字符串"), so that the user can mend it. Pure functions, safe on any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/provider/document.h"

namespace convert {

// What a reader took from a document: the records it read, in order, and one
// refusal (code kJSONInvalid) per record it left out, in the order of the
// text ("outbounds" before "endpoints").
struct JSONNodes {
  provider::Document nodes;
  // Where each node of `nodes` stands in the document ("outbounds[4]",
  // "[2]", "servers[0]"), one per outbound and one per endpoint: records
  // left out before them do not shift these, so a later finding about a node
  // points at the record the user wrote.
  std::vector<std::string> outbound_places;
  std::vector<std::string> endpoint_places;
  std::vector<base::Error> refused;
  // The types of the records of the core's own kinds that were passed over,
  // in the order of the text, each once.
  std::vector<std::string> own_kinds;
};

// The record of a refusal in JSONNodes::refused (err.As<RefusedPlace>()):
// the refused record's place and the member path in it (empty when the
// record as a whole was refused).
struct RefusedPlace {
  std::string node;
  std::string path;
};

// Reads the core's JSON under the node registries. Outbounds of the core's own
// kinds ("direct", "block", "dns", "selector", "urltest") are left out, since
// they are not nodes (their types are listed in own_kinds); in a bare list a record whose type is
// an endpoint type is an endpoint. Fails on a syntax error, a top-level value that is neither
// object nor list, and "outbounds" or "endpoints" that is no list; a record
// that does not decode (not an object, an unknown type, a member of the wrong
// kind) is refused alone.
base::Result<JSONNodes> ReadCoreJSON(std::string_view text);

// Reads SIP008 JSON: each entry of "servers" becomes a "shadowsocks" outbound
// with "remarks" as tag and "server", "server_port", "method", "password",
// "plugin" and "plugin_opts" as options. Fails on a syntax error, on a
// document that is not an object with a member "servers" (without
// kJSONInvalid: it is not of this form), and with kJSONInvalid on "servers"
// that is no list; an entry, or a member of it, of the wrong kind is refused
// alone.
base::Result<JSONNodes> ReadSIP008(std::string_view text);

}  // namespace convert
