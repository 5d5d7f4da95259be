/*
 * Encodes replies and decodes requests in the protobuf wire format and gRPC-Web framing, by hand
 * and without generated code. The reply builders append fields to a string and return the bare
 * message, which still has to go through Frame. In the other direction DecodeRequest checks the
 * frame, chooses the fields the procedure knows and lets DecodeMessage walk the payload with a
 * Reader. Decoding errors travel as text, and an empty string means success.
 */
#include "testing/fakecore/codec.h"

namespace fakecore::codec {
namespace {

// The group markers 3 and 4 of protobuf are left out, so Skip refuses them.
enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// AC 02.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The low three bits hold the wire type, the rest the field number: field 6 as bytes gives 6 * 8 +
// 2 = 0x32.
void Key(std::string& out, int field, WireType type) {
  Varint(out, (static_cast<uint64_t>(field) << 3) | type);
}

void Bytes(std::string& out, int field, std::string_view b) {
  // An empty value is the protobuf default, which a reader assumes for an absent field.
  if (b.empty()) return;
  Key(out, field, kBytes);
  Varint(out, b.size());
  out.append(b);
}

// Written even when empty: a nested message without fields, or a member of
// a repeated string.
void Always(std::string& out, int field, std::string_view m) {
  Key(out, field, kBytes);
  Varint(out, m.size());
  out += m;
}

// Negative 32-bit values travel sign-extended to ten bytes.
void Int(std::string& out, int field, int64_t v) {
  if (v == 0) return;
  Key(out, field, kVarint);
  Varint(out, static_cast<uint64_t>(v));
}

void Uint(std::string& out, int field, uint64_t v) {
  if (v == 0) return;
  Key(out, field, kVarint);
  Varint(out, v);
}

std::string Item(const serviceapi::GroupItem& i) {
  std::string m;
  Bytes(m, 1, i.tag);
  Bytes(m, 2, i.type);
  Int(m, 3, i.url_test_time);
  Int(m, 4, i.url_test_delay);
  return m;
}

// A cursor over bytes it does not own: the input must outlive the reader and the views it hands
// out. Reads check the remaining length before they advance, so pos_ stays within the input.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return pos_ == in_.size(); }

  std::string ReadVarint(uint64_t* v) {
    *v = 0;
    // Shifts 0 to 63 allow ten bytes, enough for 64 bits. AC 02 gives 0x2c + (2 << 7) = 300.
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ == in_.size()) return "varint cut short";
      uint8_t b = static_cast<uint8_t>(in_[pos_++]);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return "";
    }
    return "varint longer than ten bytes";
  }

  std::string ReadBytes(std::string_view* b) {
    uint64_t n;
    if (std::string e = ReadVarint(&n); !e.empty()) return e;
    // Compared with what is left, because pos_ + n could wrap around for a huge declared length.
    if (n > in_.size() - pos_) return "length-delimited field cut short";
    *b = in_.substr(pos_, n);
    pos_ += n;
    return "";
  }

  std::string Skip(uint8_t type) {
    uint64_t ignored;
    std::string_view skipped;
    switch (type) {
      case kVarint:
        return ReadVarint(&ignored);
      case kBytes:
        return ReadBytes(&skipped);
      case kFixed64:
      case kFixed32: {
        size_t n = type == kFixed64 ? 8 : 4;
        if (n > in_.size() - pos_) return "fixed-size field cut short";
        pos_ += n;
        return "";
      }
      default:
        return "unsupported wire type " + std::to_string(type);
    }
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// A field the message knows: its number, wire type and where it goes.
struct Field {
  int number;
  WireType type;
  // DecodeMessage writes through the pointer that fits the type without a null check: number_out
  // for kVarint, text_out for kBytes.
  int64_t* number_out = nullptr;
  std::string* text_out = nullptr;
};

// Fields may come in any order, and a repeated one overwrites the earlier value. Absent fields
// leave their targets untouched, and an error may leave earlier fields already stored.
std::string DecodeMessage(std::string_view payload, const std::vector<Field>& fields) {
  Reader r(payload);
  while (!r.done()) {
    uint64_t key;
    if (std::string e = r.ReadVarint(&key); !e.empty()) return e;
    uint64_t number = key >> 3;
    uint8_t type = key & 7;
    if (number == 0 || number > 0x7fffffff) return "invalid field number " + std::to_string(number);
    const Field* known = nullptr;
    for (const Field& f : fields) {
      if (static_cast<uint64_t>(f.number) == number) known = &f;
    }
    // An unknown field is still parsed to find where the next one begins.
    if (!known) {
      if (std::string e = r.Skip(type); !e.empty()) return e;
      continue;
    }
    if (type != known->type) {
      return "field " + std::to_string(number) + " has wire type " + std::to_string(type) +
             ", want " + std::to_string(known->type);
    }
    if (known->type == kVarint) {
      uint64_t v;
      if (std::string e = r.ReadVarint(&v); !e.empty()) return e;
      *known->number_out = static_cast<int64_t>(v);
    } else {
      std::string_view b;
      if (std::string e = r.ReadBytes(&b); !e.empty()) return e;
      known->text_out->assign(b);
    }
  }
  return "";
}

}  // namespace

std::string Frame(uint8_t flag, std::string_view payload) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The length is big-endian: 300 is stored as 00 00 01 2C.
  for (int i = 0; i < 4; i++) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  out.append(payload);
  return out;
}

std::string Trailer(int status, std::string_view message) {
  std::string text = "grpc-status: " + std::to_string(status) + "\r\n";
  if (!message.empty()) text += "grpc-message: " + std::string(message) + "\r\n";
  // Flag 0x80 marks trailers, which gRPC-Web sends inside the body. The message is copied as
  // given, so it must fit on one header line.
  return Frame(0x80, text);
}

std::string DecodeRequest(std::string_view procedure, std::string_view body, Request* out) {
  if (body.size() < 5)
    return "request body of " + std::to_string(body.size()) + " bytes holds no frame";
  if (body[0] != 0) return "request frame flag " + std::to_string(static_cast<uint8_t>(body[0]));
  uint32_t n = 0;
  for (int i = 1; i <= 4; i++) n = (n << 8) | static_cast<uint8_t>(body[i]);
  // The body must be exactly one frame: 8 bytes have to declare 3. Five bytes declaring 0 are a
  // valid empty request.
  if (n != body.size() - 5) {
    return "request frame declares " + std::to_string(n) + " bytes, carries " +
           std::to_string(body.size() - 5);
  }
  std::string_view payload = body.substr(5);
  std::vector<Field> fields;
  if (procedure == "SubscribeStatus") {
    fields = {{1, kVarint, &out->interval_ns}};
  } else if (procedure == "SetClashMode") {
    fields = {{3, kBytes, nullptr, &out->mode}};
  } else if (procedure == "SelectOutbound") {
    fields = {{1, kBytes, nullptr, &out->group}, {2, kBytes, nullptr, &out->outbound}};
  } else if (procedure == "URLTest") {
    fields = {{1, kBytes, nullptr, &out->outbound}};
  }
  // A procedure not listed above has no known fields, but its payload must still be well formed.
  return DecodeMessage(payload, fields);
}

std::string Version(std::string_view version, int32_t api_version) {
  std::string m;
  Bytes(m, 1, version);
  Int(m, 2, api_version);
  return m;
}

std::string StartedAt(int64_t unix_milli) {
  std::string m;
  Int(m, 1, unix_milli);
  return m;
}

std::string ModeStatus(const serviceapi::Mode& mode) {
  std::string m;
  // Always keeps the number and order of the modes, even for an empty name.
  for (const std::string& a : mode.available) Always(m, 1, a);
  Bytes(m, 2, mode.current);
  return m;
}

std::string ModeStream(std::string_view mode) {
  std::string m;
  Bytes(m, 3, mode);
  return m;
}

// Zeros and false are left out, so a status of zeros encodes to an empty string.
std::string Status(const serviceapi::Status& s) {
  std::string m;
  Uint(m, 1, s.memory);
  Int(m, 2, s.goroutines);
  Int(m, 3, s.connections_in);
  Int(m, 4, s.connections_out);
  Int(m, 5, s.traffic_available ? 1 : 0);
  Int(m, 6, s.uplink);
  Int(m, 7, s.downlink);
  Int(m, 8, s.uplink_total);
  Int(m, 9, s.downlink_total);
  return m;
}

std::string Groups(const std::vector<serviceapi::Group>& groups) {
  std::string m;
  for (const serviceapi::Group& g : groups) {
    std::string gm;
    Bytes(gm, 1, g.tag);
    Bytes(gm, 2, g.type);
    Int(gm, 3, g.selectable ? 1 : 0);
    Bytes(gm, 4, g.selected);
    Int(gm, 5, g.expanded ? 1 : 0);
    // A nested message is built first because its length precedes it; Always keeps an item or
    // group without fields in the list.
    for (const serviceapi::GroupItem& i : g.items) Always(gm, 6, Item(i));
    Always(m, 1, gm);
  }
  return m;
}

std::string Outbounds(const std::vector<serviceapi::GroupItem>& items) {
  std::string m;
  for (const serviceapi::GroupItem& i : items) Always(m, 1, Item(i));
  return m;
}

}  // namespace fakecore::codec
