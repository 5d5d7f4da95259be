/*
 * Encodes and decodes the API messages in protobuf wire format without generated code. An
 * Unmarshal call runs the Decode loop, which reads a tag, offers the field to the message's
 * handler and skips the value if the handler did not read it. The consume functions work on a view
 * of the remaining input and return a byte count or a negative code, which ParseError turns into
 * an error. Marshal overloads build a string from the Append helpers, and nested messages are
 * encoded on their own first because their length precedes them.
 */
#include "internal/serviceapi/wire.h"

#include <limits>

#include "internal/serviceapi/errors.h"

namespace serviceapi::wire {
namespace {

// The low three bits of a tag. The values 6 and 7 have no name here and end in SkipScalar's
// default branch.
enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Negative results of the consume functions; a non-negative result is the
// number of bytes used.
constexpr int64_t kErrTruncated = -1;
constexpr int64_t kErrFieldNumber = -2;
constexpr int64_t kErrOverflow = -3;
constexpr int64_t kErrReserved = -4;
constexpr int64_t kErrEndGroup = -5;
// Has no case of its own in ParseError and so gives the general text "parse error".
constexpr int64_t kErrRecursionDepth = -6;

// Groups nest at most this deep below the skipped field, as the wire format's
// reference decoder allows.
constexpr size_t kRecursionLimit = 10000;

base::Error ParseError(int64_t n) {
  const char* text = "parse error";
  switch (n) {
    case kErrTruncated:
      text = "unexpected EOF";
      break;
    case kErrFieldNumber:
      text = "invalid field number";
      break;
    case kErrOverflow:
      text = "variable length integer overflow";
      break;
    case kErrReserved:
      text = "cannot parse reserved wire type";
      break;
    case kErrEndGroup:
      text = "mismatching end group marker";
      break;
    default:
      break;
  }
  return base::Error::New(std::string(kCodeDecode), text);
}

// Reads seven bits per byte, lowest group first, until a byte below 0x80. For example 0x96 0x01
// gives 0x16 + (1 << 7) = 150 and returns 2. Padded forms are accepted: 0x80 0x00 reads as 0 in
// two bytes. The output is written on success only.
int64_t ConsumeVarint(std::string_view b, uint64_t* v) {
  uint64_t x = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= b.size()) return kErrTruncated;
    uint64_t y = static_cast<unsigned char>(b[i]);
    // Nine bytes have filled 63 bits by now. A tenth byte with its continuation bit set is at
    // least 0x80, so longer varints are refused here as well.
    if (i == 9) {
      // The tenth byte may only carry the 64th bit.
      if (y >= 2) return kErrOverflow;
      *v = x | (y << 63);
      return 10;
    }
    x |= (y & 0x7f) << (7 * i);
    if (y < 0x80) {
      *v = x;
      return static_cast<int64_t>(i + 1);
    }
  }
  return kErrOverflow;  // not reached
}

// Splits a tag into field number and wire type: 0x1A is 26, so field 3 with type 2. The type is
// not checked here; a reserved one is refused later, by the field reader or by SkipScalar.
int64_t ConsumeTag(std::string_view b, int64_t* num, int* type) {
  uint64_t v = 0;
  int64_t n = ConsumeVarint(b, &v);
  if (n < 0) return n;
  uint64_t field = v >> 3;
  // Checked while still unsigned, before the conversion. The bytes 80 80 80 80 40 give 1 << 34,
  // hence field 1 << 31, one more than the largest accepted number.
  if (field < 1 || field > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return kErrFieldNumber;
  }
  *num = static_cast<int64_t>(field);
  *type = static_cast<int>(v & 7);
  return n;
}

// The result is a view into the input, not a copy, so it is valid only as long as the input's
// buffer.
int64_t ConsumeBytes(std::string_view b, std::string_view* out) {
  uint64_t len = 0;
  int64_t n = ConsumeVarint(b, &len);
  if (n < 0) return n;
  // Compares with what is left after the length prefix instead of adding n and len, since a length
  // near 2^64 would wrap the sum. The subtraction cannot wrap because n never exceeds b.size().
  if (len > b.size() - static_cast<size_t>(n)) return kErrTruncated;
  *out = b.substr(static_cast<size_t>(n), static_cast<size_t>(len));
  return n + static_cast<int64_t>(len);
}

// Skips one value that is not a group.
int64_t SkipScalar(int type, std::string_view b) {
  switch (type) {
    case kVarint: {
      uint64_t v;
      return ConsumeVarint(b, &v);
    }
    case kFixed64:
      return b.size() < 8 ? kErrTruncated : 8;
    case kFixed32:
      return b.size() < 4 ? kErrTruncated : 4;
    case kBytes: {
      std::string_view v;
      return ConsumeBytes(b, &v);
    }
    // Reached when an end marker appears with no group open, since SkipField handles the markers
    // inside groups itself.
    case kEndGroup:
      return kErrEndGroup;
    default:
      return kErrReserved;
  }
}

// Skips an unknown field's value. Groups are walked with an explicit stack so
// that hostile nesting cannot exhaust the thread's stack.
int64_t SkipField(int64_t num, int type, std::string_view b) {
  if (type != kStartGroup) return SkipScalar(type, b);
  // Field numbers of the groups still open, outermost first. It starts with the skipped field,
  // whose start tag the caller has already consumed.
  std::vector<int64_t> open{num};
  size_t pos = 0;
  for (;;) {
    int64_t num2 = 0;
    int type2 = 0;
    // Each round consumes at least one tag byte, so the loop ends. Input that runs out before the
    // last group closes fails here as truncated.
    int64_t n = ConsumeTag(b.substr(pos), &num2, &type2);
    if (n < 0) return n;
    pos += static_cast<size_t>(n);
    if (type2 == kEndGroup) {
      // An end marker must carry the number of the innermost open group.
      if (num2 != open.back()) return kErrEndGroup;
      open.pop_back();
      // The count includes the closing tag, so the caller continues with the field after the
      // group.
      if (open.empty()) return static_cast<int64_t>(pos);
      continue;
    }
    if (type2 == kStartGroup) {
      // The stack also holds the skipped field itself, so it may grow to 10001 entries: that field
      // and 10000 groups below it.
      if (open.size() > kRecursionLimit) return kErrRecursionDepth;
      open.push_back(num2);
      continue;
    }
    n = SkipScalar(type2, b.substr(pos));
    if (n < 0) return n;
    pos += static_cast<size_t>(n);
  }
}

// Reads a known field's value. `used` stays 0 for a field the message does not
// know, which the decode loop then skips by its wire type.
struct Field {
  // The field readers check the wire type before they touch the input, and set `used` only on
  // success. `rest` starts right after the tag and runs to the end of the enclosing message, not
  // just of this field.
  int64_t num;
  int type;
  std::string_view rest;
  size_t* used;

  base::Error String(std::string* out) const {
    if (type != kBytes) {
      return base::Error::New(std::string(kCodeDecode), "invalid protobuf string wire type");
    }
    std::string_view v;
    // A success uses at least the length byte, even for an empty string, so `used` cannot be 0
    // after a read.
    int64_t n = ConsumeBytes(rest, &v);
    if (n < 0) return ParseError(n);
    // Replaces the earlier content, which makes the last occurrence of a singular field win.
    out->assign(v);
    *used = static_cast<size_t>(n);
    return {};
  }
  // Hands out a view of the nested message's bytes; the nested decoder is thereby confined to
  // them.
  base::Error Bytes(std::string_view* out) const {
    if (type != kBytes) {
      return base::Error::New(std::string(kCodeDecode), "invalid protobuf bytes wire type");
    }
    int64_t n = ConsumeBytes(rest, out);
    if (n < 0) return ParseError(n);
    *used = static_cast<size_t>(n);
    return {};
  }
  base::Error Varint(uint64_t* out) const {
    if (type != kVarint) {
      return base::Error::New(std::string(kCodeDecode), "invalid protobuf varint wire type");
    }
    int64_t n = ConsumeVarint(rest, out);
    if (n < 0) return ParseError(n);
    *used = static_cast<size_t>(n);
    return {};
  }
  base::Error Int64(int64_t* out) const {
    uint64_t v = 0;
    base::Error e = Varint(&v);
    // Negative numbers travel as their 64-bit two's complement pattern, so the cast restores them.
    // On an error the target keeps its value.
    if (e.ok()) *out = static_cast<int64_t>(v);
    return e;
  }
  base::Error Int32(int32_t* out) const {
    uint64_t v = 0;
    base::Error e = Varint(&v);
    // Keeps the low 32 bits. A negative int32 is sent sign-extended to 64 bits and comes back
    // unchanged, while a value with 33 set bits becomes -1.
    if (e.ok()) *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return e;
  }
  base::Error Bool(bool* out) const {
    uint64_t v = 0;
    base::Error e = Varint(&v);
    // Any non-zero value counts as true, not just 1.
    if (e.ok()) *out = v != 0;
    return e;
  }
};

// Drives the decoding of one message, nested ones included. The first error ends it, and fields
// stored before that stay in the target, so callers should use a message only after an ok result.
template <typename Handler>
base::Error Decode(std::string_view b, Handler&& handle) {
  while (!b.empty()) {
    int64_t num = 0;
    int type = 0;
    int64_t n = ConsumeTag(b, &num, &type);
    if (n < 0) return ParseError(n);
    b.remove_prefix(static_cast<size_t>(n));
    size_t used = 0;
    // The tag has already been removed, so the handler sees the value at the front of `b`. A
    // handler returns ok without reading to have the field skipped.
    if (base::Error e = handle(Field{num, type, b, &used}); !e.ok()) return e;
    if (used == 0) {
      // Skipping still checks the value, so a malformed unknown field fails the whole message.
      n = SkipField(num, type, b);
      if (n < 0) return ParseError(n);
      used = static_cast<size_t>(n);
    }
    b.remove_prefix(used);
  }
  return {};
}

// Serves both the items inside a group and the entries of the outbounds list, which share one
// layout.
base::Error DecodeItem(std::string_view b, GroupItem* item) {
  return Decode(b, [item](const Field& f) -> base::Error {
    switch (f.num) {
      case 1:
        return f.String(&item->tag);
      case 2:
        return f.String(&item->type);
      case 3:
        return f.Int64(&item->url_test_time);
      case 4:
        return f.Int32(&item->url_test_delay);
      default:
        return {};
    }
  });
}

base::Error DecodeGroup(std::string_view b, Group* g) {
  return Decode(b, [g](const Field& f) -> base::Error {
    switch (f.num) {
      case 1:
        return f.String(&g->tag);
      case 2:
        return f.String(&g->type);
      case 3:
        return f.Bool(&g->selectable);
      case 4:
        return f.String(&g->selected);
      case 5:
        return f.Bool(&g->expanded);
      case 6: {
        std::string_view nested;
        if (base::Error e = f.Bytes(&nested); !e.ok()) return e;
        // A fresh item per occurrence, added once it has decoded completely. Its error is passed
        // on unchanged and fails the group too.
        GroupItem item;
        if (base::Error e = DecodeItem(nested, &item); !e.ok()) return e;
        g->items.push_back(std::move(item));
        return {};
      }
      default:
        return {};
    }
  });
}

// Encoding helpers.
void AppendVarint(std::string& out, uint64_t v) {
  // Writes the low seven bits first, with the high bit set while more follow: 300 becomes 0xAC
  // 0x02. Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void AppendTag(std::string& out, int num, int type) {
  AppendVarint(out, (static_cast<uint64_t>(num) << 3) | static_cast<uint64_t>(type));
}
void AppendString(std::string& out, int num, std::string_view s) {
  // An absent string decodes as empty, so nothing is lost for singular fields. Repeated fields
  // must not go through here, or empty elements would vanish.
  if (s.empty()) return;
  AppendTag(out, num, kBytes);
  AppendVarint(out, s.size());
  out.append(s);
}
// Unlike AppendString this writes empty content too: an item with all fields at their defaults
// becomes a tag and length 0 and keeps its place in the list.
void AppendNested(std::string& out, int num, const std::string& nested) {
  AppendTag(out, num, kBytes);
  AppendVarint(out, nested.size());
  out.append(nested);
}
// Varint fields of the core's answers follow proto3: zero values are absent.
void AppendNonZero(std::string& out, int num, uint64_t v) {
  if (v == 0) return;
  AppendTag(out, num, kVarint);
  AppendVarint(out, v);
}
// An int32 argument is first widened to int64_t with its sign, so -3 is encoded in ten bytes, the
// form Int32 reads back.
uint64_t Bits(int64_t v) { return static_cast<uint64_t>(v); }

// The display name has no wire field and is dropped.
std::string MarshalItem(const GroupItem& item) {
  std::string out;
  AppendString(out, 1, item.tag);
  AppendString(out, 2, item.type);
  AppendNonZero(out, 3, Bits(item.url_test_time));
  AppendNonZero(out, 4, Bits(item.url_test_delay));
  return out;
}

// The configured default and the unavailable providers are not encoded, so a group that has them
// does not survive a round trip whole.
std::string MarshalGroup(const Group& g) {
  std::string out;
  AppendString(out, 1, g.tag);
  AppendString(out, 2, g.type);
  AppendNonZero(out, 3, g.selectable ? 1 : 0);
  AppendString(out, 4, g.selected);
  AppendNonZero(out, 5, g.expanded ? 1 : 0);
  for (const GroupItem& item : g.items) AppendNested(out, 6, MarshalItem(item));
  return out;
}

}  // namespace

std::string Marshal(const EmptyMessage&) { return {}; }

std::string Marshal(const StatusRequest& m) {
  std::string out;
  // Bypasses AppendNonZero, which would drop an interval of 0.
  AppendTag(out, 1, kVarint);
  AppendVarint(out, Bits(m.interval_ns));  // written even when 0
  return out;
}

std::string Marshal(const ModeRequest& m) {
  std::string out;
  AppendString(out, 3, m.mode);
  return out;
}

std::string Marshal(const SelectOutboundRequest& m) {
  std::string out;
  AppendString(out, 1, m.group);
  AppendString(out, 2, m.outbound);
  return out;
}

std::string Marshal(const URLTestRequest& m) {
  std::string out;
  AppendString(out, 1, m.outbound);
  return out;
}

std::string Marshal(const VersionResponse& m) {
  std::string out;
  AppendString(out, 1, m.version);
  AppendNonZero(out, 2, Bits(m.api_version));
  return out;
}

std::string Marshal(const StartedAtResponse& m) {
  std::string out;
  AppendNonZero(out, 1, Bits(m.unix_milli));
  return out;
}

std::string Marshal(const StatusResponse& m) {
  const Status& s = m.status;
  std::string out;
  AppendNonZero(out, 1, s.memory);
  AppendNonZero(out, 2, Bits(s.goroutines));
  AppendNonZero(out, 3, Bits(s.connections_in));
  AppendNonZero(out, 4, Bits(s.connections_out));
  AppendNonZero(out, 5, s.traffic_available ? 1 : 0);
  AppendNonZero(out, 6, Bits(s.uplink));
  AppendNonZero(out, 7, Bits(s.downlink));
  AppendNonZero(out, 8, Bits(s.uplink_total));
  AppendNonZero(out, 9, Bits(s.downlink_total));
  return out;
}

std::string Marshal(const ModeStatusResponse& m) {
  std::string out;
  for (const std::string& name : m.mode.available) {
    // Written out by hand because AppendString would drop an empty name from the list.
    AppendTag(out, 1, kBytes);
    AppendVarint(out, name.size());
    out.append(name);
  }
  AppendString(out, 2, m.mode.current);
  return out;
}

std::string Marshal(const ModeStreamMessage& m) {
  std::string out;
  AppendString(out, 3, m.mode);
  return out;
}

std::string Marshal(const GroupsResponse& m) {
  std::string out;
  for (const Group& g : m.groups) AppendNested(out, 1, MarshalGroup(g));
  return out;
}

std::string Marshal(const OutboundsResponse& m) {
  std::string out;
  for (const GroupItem& item : m.outbounds) AppendNested(out, 1, MarshalItem(item));
  return out;
}

// Reads no field, so Decode skips them all and the payload is merely checked for its form.
base::Error Unmarshal(std::string_view b, EmptyMessage*) {
  return Decode(b, [](const Field&) -> base::Error { return {}; });
}

base::Error Unmarshal(std::string_view b, VersionResponse* m) {
  *m = {};
  // The target was reset first, so fields absent from the payload do not keep values from an
  // earlier use. The other messages with fields do the same.
  return Decode(b, [m](const Field& f) -> base::Error {
    switch (f.num) {
      case 1:
        return f.String(&m->version);
      case 2:
        return f.Int32(&m->api_version);
      default:
        return {};
    }
  });
}

base::Error Unmarshal(std::string_view b, StartedAtResponse* m) {
  *m = {};
  return Decode(b, [m](const Field& f) -> base::Error {
    return f.num == 1 ? f.Int64(&m->unix_milli) : base::Error();
  });
}

base::Error Unmarshal(std::string_view b, StatusResponse* m) {
  *m = {};
  Status& s = m->status;
  return Decode(b, [&s](const Field& f) -> base::Error {
    switch (f.num) {
      case 1: {
        // The one unsigned counter, read without a conversion.
        return f.Varint(&s.memory);
      }
      case 2:
        return f.Int32(&s.goroutines);
      case 3:
        return f.Int32(&s.connections_in);
      case 4:
        return f.Int32(&s.connections_out);
      case 5:
        return f.Bool(&s.traffic_available);
      case 6:
        return f.Int64(&s.uplink);
      case 7:
        return f.Int64(&s.downlink);
      case 8:
        return f.Int64(&s.uplink_total);
      case 9:
        return f.Int64(&s.downlink_total);
      default:
        return {};
    }
  });
}

base::Error Unmarshal(std::string_view b, ModeStatusResponse* m) {
  *m = {};
  Mode& mode = m->mode;
  return Decode(b, [&mode](const Field& f) -> base::Error {
    switch (f.num) {
      case 1: {
        // Read into a local string because String overwrites its target; each occurrence of field
        // 1 must add a name.
        std::string name;
        if (base::Error e = f.String(&name); !e.ok()) return e;
        mode.available.push_back(std::move(name));
        return {};
      }
      case 2:
        return f.String(&mode.current);
      default:
        return {};
    }
  });
}

base::Error Unmarshal(std::string_view b, ModeStreamMessage* m) {
  *m = {};
  return Decode(b, [m](const Field& f) -> base::Error {
    return f.num == 3 ? f.String(&m->mode) : base::Error();
  });
}

base::Error Unmarshal(std::string_view b, GroupsResponse* m) {
  *m = {};
  return Decode(b, [m](const Field& f) -> base::Error {
    // Returning without a read leaves the field to Decode's skipping.
    if (f.num != 1) return {};
    std::string_view nested;
    if (base::Error e = f.Bytes(&nested); !e.ok()) return e;
    Group g;
    if (base::Error e = DecodeGroup(nested, &g); !e.ok()) return e;
    m->groups.push_back(std::move(g));
    return {};
  });
}

base::Error Unmarshal(std::string_view b, OutboundsResponse* m) {
  *m = {};
  return Decode(b, [m](const Field& f) -> base::Error {
    if (f.num != 1) return {};
    std::string_view nested;
    if (base::Error e = f.Bytes(&nested); !e.ok()) return e;
    GroupItem item;
    if (base::Error e = DecodeItem(nested, &item); !e.ok()) return e;
    m->outbounds.push_back(std::move(item));
    return {};
  });
}

base::Error Unmarshal(std::string_view b, StatusRequest* m) {
  *m = {};
  return Decode(b, [m](const Field& f) -> base::Error {
    return f.num == 1 ? f.Int64(&m->interval_ns) : base::Error();
  });
}

base::Error Unmarshal(std::string_view b, ModeRequest* m) {
  *m = {};
  return Decode(b, [m](const Field& f) -> base::Error {
    return f.num == 3 ? f.String(&m->mode) : base::Error();
  });
}

base::Error Unmarshal(std::string_view b, SelectOutboundRequest* m) {
  *m = {};
  return Decode(b, [m](const Field& f) -> base::Error {
    switch (f.num) {
      case 1:
        return f.String(&m->group);
      case 2:
        return f.String(&m->outbound);
      default:
        return {};
    }
  });
}

base::Error Unmarshal(std::string_view b, URLTestRequest* m) {
  *m = {};
  return Decode(b, [m](const Field& f) -> base::Error {
    return f.num == 1 ? f.String(&m->outbound) : base::Error();
  });
}

}  // namespace serviceapi::wire
