// Share-link export: one node of a group's provider document written as a
// single line of text that another proxy client can import. Nine outbound
// protocols are exported (HTTP, SOCKS, Shadowsocks, VLESS, Trojan, TUIC,
// AnyTLS, Hysteria2, VMess); every other outbound type and every endpoint is
// refused. All links but VMess share one URL form (scheme, user info, host and
// port, query members in key order, tag as fragment); a VMess link is the
// base64 of a JSON record. The node's members are read through corefmt's typed
// accessors. The readers in parse.h take every link written here back to the
// same node. Pure functions: nothing is kept between calls, any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/corefmt/record.h"

namespace sharelink {

// The exported link of one node.
struct Result {
  std::string tag;       // "tag": the node's tag
  std::string protocol;  // "protocol": the node's core type, such as "vless"
  std::string link;      // "link": the share link

  bool operator==(const Result&) const = default;
};

// {"tag", "protocol", "link"} in this order.
base::json::Value ToJSON(const Result& r);

// Exports the first outbound whose tag equals `tag` exactly; endpoints count
// only for telling "no such node" from "not exportable". Errors:
// `未找到节点标签 "<tag>"` (code sharelink.not_found) when no outbound or
// endpoint has the tag; "该节点类型暂不支持导出为分享链接" (sharelink.unsupported)
// when only endpoints have it; otherwise ExportOutbound's error unchanged.
base::Result<Result> Export(std::span<const corefmt::Outbound> outbounds,
                            std::span<const corefmt::Endpoint> endpoints, std::string_view tag);

// The share link of one outbound record. A SOCKS link writes a "+" of the
// tag as "%2B" (its readers take "+" for a space) and "user:@" for a user name
// without password that is itself base64 of "x:y", and a host holding "%" or
// beginning with "[" is bracketed like an IPv6 literal, so that every link
// reads back to the same record. Errors: `协议 "<type>" 暂不支持导出为分享链接`
// (sharelink.unsupported) for a type without an export rule or a record
// without options; `VMess 传输类型 "<type>" 暂不支持导出` (sharelink.unsupported)
// for a VMess transport other than ws, grpc, http and httpupgrade;
// "VMess 字段 <key> 不是有效的 UTF-8 文本" (json.invalid_utf8) for a VMess text
// that is not UTF-8; corefmt::ReadOutbound's error for a member of the wrong kind.
base::Result<std::string> ExportOutbound(const corefmt::Outbound& outbound);

}  // namespace sharelink
