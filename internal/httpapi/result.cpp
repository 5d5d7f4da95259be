#include "internal/httpapi/result.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "internal/base/text.h"
#include "internal/inbound/errors.h"

namespace httpapi {
namespace {

// The statuses of the failure codes that carry no status of their own.
constexpr std::array<std::pair<std::string_view, int>, 37> kStatusByCode{{
    {"usage.invalid", 400},
    {"policy.invalid", 400},
    {"api.query_invalid", 400},
    {"android.icon.not_found", 404},
    {"policy.group_not_found", 404},
    {"policy.member_not_found", 404},
    {"command.canceled", 408},
    {"subscription.cancelled", 408},
    {"api.busy", 409},
    {"config.conflict", 409},
    {"subscription.busy", 409},
    {"subscription.conflict", 409},
    {"policy.core_changed", 409},
    {"catalog.provider_in_use", 409},
    {"catalog.provider_conflict", 409},
    {"mode.invalid", 422},
    {"mode.unavailable", 422},
    {"ebpf.unsupported", 422},
    {"ebpf.status_invalid", 422},
    {"policy.config_invalid", 422},
    {"policy.not_selectable", 422},
    {"catalog.provider_missing", 422},
    {"network.direct_route_required", 422},
    {"subscription.read_only", 422},
    {"subscription.edit_invalid", 422},
    {"subscription.text_invalid", 422},
    {"subscription.invalid_group", 422},
    {"subscription.invalid_target", 422},
    {"subscription.timeout_invalid", 422},
    {"subscription.interval_too_short", 422},
    {"subscription.proxy_mode_invalid", 422},
    {"policy.api_failed", 502},
    {"policy.outcome_unknown", 502},
    {"mode.runtime_sync_failed", 502},
    {"node.runtime_sync_failed", 502},
    {"subscription.runtime_sync_failed", 502},
    {"command.timeout", 504},
}};

base::Error BodyTooLarge() {
  return contract::NewError({.Status = contract::kExitFailure,
                             .HTTPStatus = 413,
                             .Code = "api.body_too_large",
                             .Message = std::string(kBodyTooLargeMessage),
                             .Data = std::nullopt});
}

// The least value of the kind whose text begins with `first`.
base::json::Value EmptyOfKind(char first) {
  switch (first) {
    case '{':
      return base::json::Value::EmptyObject();
    case '[':
      return base::json::Value::EmptyArray();
    case '"':
      return base::json::Value(std::string());
    case 't':
    case 'f':
      return base::json::Value(false);
    case 'n':
      return base::json::Value();
    default:
      return base::json::Value::Number("0");
  }
}

}  // namespace

base::Error busy() {
  return contract::NewError({.Status = 0,
                             .HTTPStatus = 409,
                             .Code = "api.busy",
                             .Message = std::string(kBusyMessage),
                             .Data = std::nullopt});
}

base::Error invalid(std::string message) {
  return contract::NewError({.Status = contract::kExitUsage,
                             .HTTPStatus = 400,
                             .Code = std::string(contract::kCodeUsage),
                             .Message = std::move(message),
                             .Data = std::nullopt});
}

int failureStatus(std::string_view code, const base::Error& err) {
  if (const contract::Error* typed = err.As<contract::Error>();
      typed != nullptr && typed->HTTPStatus != 0) {
    return typed->HTTPStatus;
  }
  if (err.As<inbound::ValidationError>() != nullptr) return 422;
  for (const auto& [c, status] : kStatusByCode) {
    if (c == code) return status;
  }
  if (err.Is("os.not_found")) return 404;
  return 500;
}

void writeResult(ResponseWriter& w, int status, const contract::Result& result) {
  if (status >= 400) {
    w.header().Set("Connection", "close");
    w.CloseAfterAnswer();
  }
  // The envelope encoder cannot fail (text that is not UTF-8 is written as
  // U+FFFD), so the answer is always the envelope itself.
  std::string body = contract::Encode(result);
  body.push_back('\n');
  w.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.Write(status, body);
}

base::Error decodeRequestLimit(Request& r, const Record& record, uint64_t limit) {
  std::vector<std::string> types = r.header.Values("Content-Type");
  std::string_view type = types.empty() ? std::string_view() : std::string_view(types[0]);
  type = base::TrimSpace(type.substr(0, type.find(';')));
  if (type != "application/json") return invalid(std::string(kContentTypeMessage));
  if (r.content_length && *r.content_length > limit) return BodyTooLarge();
  if (!r.read_body) return invalid(std::string(kBodyReadMessage));
  auto body = r.read_body(limit);
  if (!body.ok()) {
    if (body.error().Is(kCodeBodyTooLarge)) return BodyTooLarge();
    return invalid(std::string(kBodyReadMessage));
  }
  std::string_view text = *body;
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\r')) {
    start++;
  }
  if (start == text.size() || text[start] != '{') return invalid(std::string(kNotObjectMessage));
  // Every token is read before a member is decoded, since a fault anywhere
  // decides the answer's text; nothing is built on the way, as a body of
  // many small members would otherwise cost many times its size in memory.
  if (!base::json::ScanTokens(text).ok()) return invalid(std::string(kNullMessage));
  const base::json::ParseOptions tokens{
      .refuse_duplicate_names = true, .refuse_null = true, .refuse_invalid_utf8 = true};
  size_t end = 0;
  if (!base::json::CheckNext(text, end, tokens).ok()) return invalid(std::string(kNullMessage));
  // Whatever follows the first value is refused below, but a repeated name
  // or a string that is not UTF-8 there is still a fault of the tokens, and
  // that decides the text. A value that the input leaves open is not one:
  // the token stream just ends there.
  for (size_t next = end; next < text.size();) {
    base::Error e = base::json::CheckNext(text, next, tokens);
    if (e.Is(base::json::kCodeDuplicateName) || e.Is(base::json::kCodeInvalidUTF8))
      return invalid(std::string(kNullMessage));
    if (!e.ok()) break;
  }
  if (!base::json::CheckEnd(text, end).ok()) return invalid(std::string(kStrictMessage));
  base::Error read = base::json::EachMember(
      text.substr(0, end), [&](std::string_view name, std::string_view value) -> base::Error {
        auto reader =
            std::find_if(record.members.begin(), record.members.end(),
                         [&](const base::json::MemberReader& m) { return m.name == name; });
        if (reader == record.members.end()) return base::json::UnknownFieldError(name);
        // An empty value of the member's kind comes first: a reader that
        // wants another kind refuses the member before its value is built.
        if (base::Error e = reader->read(EmptyOfKind(value.front())); !e.ok()) return e;
        auto v = base::json::Parse(value);
        if (!v.ok()) return v.error();
        return reader->read(*v);
      });
  if (!read.ok()) return invalid(std::string(kStrictMessage));
  return {};
}

base::Error decodeRequest(Request& r, const Record& record) {
  return decodeRequestLimit(r, record, kBodyLimit);
}

base::Result<base::url::Values> resourceQuery(const Request& r,
                                              const std::vector<std::string_view>& allowed) {
  auto values = base::url::ParseQueryStrict(r.raw_query);
  if (!values.ok()) return invalid(std::string(kQueryMessage));
  for (const auto& [key, list] : *values) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == key;
    if (!known || list.size() != 1) return invalid(std::string(kQueryKeysMessage));
  }
  return std::move(*values);
}

base::Error resourceDecode(Request& r, const Record& record) {
  if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
  return decodeRequest(r, record);
}

base::Error resourceEmptyBody(Request& r) {
  if (!r.has_body()) return {};
  return decodeRequest(r, Record{"struct {}", {}});
}

base::Error resourceEmptyRequest(Request& r) {
  if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
  return resourceEmptyBody(r);
}

}  // namespace httpapi
