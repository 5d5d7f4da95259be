// JSON values and Go-compatible reading and writing. A Value keeps an object's
// members in order (records are written in their declared order; build maps
// with SortedObject so their keys come out sorted by bytes), keeps a number's
// text exactly as read or given ("1.0", "1e3" and 20-digit integers survive a
// rewrite), and can hold a raw JSON text that is written back with only its
// white space changed (Go's json.RawMessage). Writing never fails: invalid
// UTF-8 is written as U+FFFD, as Go's encoder does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace base::json {

class Value;
struct Member;

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  // Go's float64 encoding ("1e+21", "0.000001", "1e-7"); NaN and infinities
  // are written as null.
  Value(double v);
  Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Value(const char* s) : kind_(Kind::kString), text_(s) {}
  Value(Array a);
  Value(Object o);

  // A number written exactly as `text` (which must be a valid JSON number).
  static Value Number(std::string text);
  // A raw JSON text (which must be valid JSON); written with its white space
  // compacted or re-indented, everything else byte for byte.
  static Value Raw(std::string text);
  static Value EmptyArray() { return Value(Array{}); }
  static Value EmptyObject() { return Value(Object{}); }
  // An object from a map: keys in ascending byte order.
  static Value SortedObject(std::map<std::string, Value> m);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_raw() const { return kind_ == Kind::kRaw; }

  // REQUIRES: the matching kind.
  bool as_bool() const { return bool_; }
  const std::string& as_string() const { return text_; }  // string value
  const std::string& number_text() const { return text_; }
  const std::string& raw_text() const { return text_; }
  Array& array();
  const Array& array() const;
  Object& object();
  const Object& object() const;

  // Number conversions: nullopt when the text is not an integer of that range
  // (Go's rules: "1.0" and "1e3" are not integers).
  std::optional<int64_t> as_int64() const;
  std::optional<uint64_t> as_uint64() const;
  std::optional<double> as_double() const;

  // Object members by name (the first one of that name); nullptr when absent
  // or when this is not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the first member of that name in place, or appends a new one.
  // REQUIRES: object (a null value becomes an empty object first).
  Value& Set(std::string key, Value v);
  // Removes every member of that name; whether one was removed.
  bool Erase(std::string_view key);
  // Appends to an array (a null value becomes an empty array first).
  Value& Push(Value v);

  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;  // string value, number text or raw text
  Array array_;
  std::vector<Member> object_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member& o) const = default;
};

struct WriteOptions {
  // Two-space indentation with newlines (Go's MarshalIndent(v, "", "  ")).
  bool indent = false;
  // Escape "<", ">" and "&" as \u003c, \u003e, \u0026 (Go's default for
  // json.Marshal); off writes them as they are.
  bool escape_html = false;
};

// Encodes `v`. Never fails.
std::string Write(const Value& v, const WriteOptions& opts = {});

// Writes `s` as a JSON string literal, Go's way (U+2028/U+2029 escaped, bad
// UTF-8 as U+FFFD).
void AppendString(std::string& out, std::string_view s, bool escape_html = false);

struct ParseOptions {
  // Refuse an object with two members of one name (byte comparison) with
  // `json: duplicate field "<name>"`... unless the caller checks itself.
  bool refuse_duplicate_names = false;
  // Keep the members of the top-level object (when the text is an object) as
  // raw values instead of decoding them (Go's map[string]json.RawMessage).
  bool raw_members = false;
};

// Parses exactly one JSON text (surrounding white space allowed). Syntax
// errors carry Go's texts: "invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input", "invalid character 'x' after
// top-level value", ... (code "json.syntax"). Numbers keep their text.
Result<Value> Parse(std::string_view text, const ParseOptions& opts = {});

// Whether `text` is one valid JSON text (Go's json.Valid).
bool Valid(std::string_view text);

// Go's json.Compact / json.Indent(dst, src, "", "  ") over a valid text.
std::string Compact(std::string_view valid_text);
std::string Indent(std::string_view valid_text);

// Removes the comments that the core's configuration allows ("//" and "#" to
// the end of the line, "/* */" blocks) outside of strings, leaving every other
// byte in place (comment bytes become spaces so offsets in errors still match).
std::string StripComments(std::string_view text);

// The name of a value's JSON kind as Go's unmarshal errors use it: "string",
// "number", "bool", "array", "object", "null".
std::string_view KindName(const Value& v);

}  // namespace base::json
