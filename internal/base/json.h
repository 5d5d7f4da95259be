// JSON values and Go-compatible reading and writing. A Value keeps an object's
// members in order (records are written in their declared order; build maps
// with SortedObject so their keys come out sorted by bytes), keeps a number's
// text exactly as read or given ("1.0", "1e3" and 20-digit integers survive a
// rewrite), and can hold a raw JSON text that is written back with only its
// white space changed (Go's json.RawMessage). Writing never fails: invalid
// UTF-8 is written as U+FFFD, as Go's encoder does.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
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
namespace detail {
struct ValueAccess;
}

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // The special members and the constructors are defined out of line: an
  // object's members are of a type that is incomplete here.
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  // Go's float64 encoding ("1e+21", "0.000001", "1e-7"); NaN and infinities
  // are written as null.
  Value(double v);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  // A number written exactly as `text` (which must be a valid JSON number; an
  // empty text is written as 0 and an invalid one as null, never as itself).
  static Value Number(std::string text);
  // A raw JSON text (which must be valid JSON); written with its white space
  // compacted or re-indented, everything else byte for byte (with
  // escape_html, "<", ">", "&", U+2028 and U+2029 are escaped in it, as Go
  // does). An invalid raw text is written as null.
  static Value Raw(std::string text);
  static Value EmptyArray();
  static Value EmptyObject();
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
  // Whether a raw text was found valid where it was made (Parse's raw
  // members are): a writer then lays it out without checking it again.
  bool raw_checked() const { return raw_checked_; }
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

  // Kind and content; numbers and raw texts compare by their text, objects
  // by their members in order.
  bool operator==(const Value& o) const;

 private:
  friend struct detail::ValueAccess;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool raw_checked_ = false;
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
// Write for a text too large to hold whole: hands the text of Write(v, opts)
// to `emit` in order, in pieces cut at the first element end after
// `piece_bytes` (a string or a number is never cut). Returns the first
// failure of `emit`, after which nothing more is handed over.
Error WriteTo(const Value& v, const WriteOptions& opts,
              const std::function<Error(std::string_view)>& emit, size_t piece_bytes = 64 << 10);
// Appends `v` as Write with indent writes it when it stands `depth` levels
// deep in a larger value (its inner lines indented by depth + 1 levels), for
// writers that lay out the outer levels themselves.
void AppendIndented(std::string& out, const Value& v, int depth, bool escape_html = false);

// Writes `s` as a JSON string literal, Go's way: U+2028/U+2029 escaped, bad
// UTF-8 bytes as \ufffd, control characters as \b \f \n \r \t (the short
// forms of Go 1.22 and later) or \u00XX.
void AppendString(std::string& out, std::string_view s, bool escape_html = false);

// Codes of the failures produced here.
inline constexpr std::string_view kCodeSyntax = "json.syntax";
inline constexpr std::string_view kCodeDuplicateName = "json.duplicate_name";
inline constexpr std::string_view kCodeNull = "json.null";
inline constexpr std::string_view kCodeInvalidUTF8 = "json.invalid_utf8";
inline constexpr std::string_view kCodeUnknownField = "json.unknown_field";
inline constexpr std::string_view kCodeType = "json.type";
// A stream of values that holds no further value (Go's io.EOF; text "JSON
// 内容为空").
inline constexpr std::string_view kCodeEOF = "json.eof";
// A stream that ends inside a value (Go's io.ErrUnexpectedEOF; text
// "<place>: JSON 内容不完整，意外结束").
inline constexpr std::string_view kCodeUnexpectedEOF = "json.unexpected_eof";

// Where in the text Parse failed, found with err.As<ParseErrorOffset>():
// the number of bytes read when the fault was seen, as Go's
// SyntaxError.Offset counts them.
struct ParseErrorOffset {
  int64_t offset = 0;
};

struct ParseOptions {
  // Refuse an object with two members of one name (compared byte for byte
  // after unescaping) with "<place>: 字段 <path> 重复", code
  // kCodeDuplicateName. Applies to objects at every depth.
  bool refuse_duplicate_names = false;
  // Keep the members of the top-level object (when the text is an object) as
  // raw values instead of decoding them (Go's map[string]json.RawMessage):
  // each member's exact source text without surrounding white space. The
  // other checks asked for still apply inside them.
  bool raw_members = false;
  // Refuse the literal null anywhere ("<place>: <path> 不能为 null", code
  // kCodeNull). Reported when the literal ends, so whichever of a null and a
  // syntax error comes first in the text decides.
  bool refuse_null = false;
  // Refuse a string holding bytes that are not UTF-8 ("<place>: 字符串不是有效的
  // UTF-8 文本", code kCodeInvalidUTF8) instead of reading them as U+FFFD.
  bool refuse_invalid_utf8 = false;
};

// Parses exactly one JSON text (surrounding white space allowed). The texts
// are the user's files, so every failure says in the program's language
// where it is, "第 <line> 行第 <column> 列: " (the column in characters), and
// what is wrong there, with the member path where it has one: "对象最后一个
// 成员后多了逗号", "此处应为 JSON 值，实际为 'x'", "JSON 内容不完整，意外结束"
// (code "json.syntax"); the faults are found at the bytes Go's scanner finds
// them. Numbers keep their text.
// Strings are unescaped as Go does: bad UTF-8 and lone surrogate escapes read
// as U+FFFD. The first fault in the text is reported; every failure carries
// a ParseErrorOffset record.
Result<Value> Parse(std::string_view text, const ParseOptions& opts = {});

// Go's Decoder.Decode over a text that holds a stream of values: parses the
// one value that begins at `pos` (white space before it skipped) with `opts`
// and moves `pos` just past it; whatever follows is left unread, so a number
// followed by "x" parses. Only white space left fails with "JSON 内容为空"
// (code kCodeEOF); a text that ends inside the value as incomplete (code
// kCodeUnexpectedEOF); other failures are Parse's. Places are counted in the
// whole `text`. Every failure carries a
// ParseErrorOffset counted from the start of `text`; `pos` then stays put.
Result<Value> ParseNext(std::string_view text, size_t& pos, const ParseOptions& opts = {});

// Checks the value that begins at `pos` as ParseNext with `opts` reads it,
// without building it: the text is refused exactly when ParseNext refuses
// it, and on success `pos` moves past the value. Only member names are kept
// (views into `text`; a copy of a name that unescaping changes), so a large
// value costs little memory beyond its text. When a text has several
// faults the one reported may differ from ParseNext's: a repeated name is
// found when its object closes.
Error CheckNext(std::string_view text, size_t& pos, const ParseOptions& opts = {});

// Whether only white space follows `pos`; else "<place>: JSON 值结束后还有多余的
// 内容 'x'" (code kCodeSyntax, with a ParseErrorOffset) for the first other
// byte. Pairs with ParseNext for a text that must hold one value.
Error CheckEnd(std::string_view text, size_t pos);

// Walks `text` as a loop over Go's Decoder.Token does, several top-level
// values in a row allowed, and returns the first of, in text order: a syntax
// error (code kCodeSyntax, worded as Parse words it), a null token (code
// kCodeNull, "<place>: 不能为 null"), the text ending inside a scalar (code
// kCodeUnexpectedEOF, "<place>: JSON 内容不完整，意外结束"). The end of the
// text anywhere else, an open array or object included, is no failure, as
// the token stream's io.EOF is not.
Error ScanTokens(std::string_view text);

// Whether `text` is one valid JSON text (Go's json.Valid).
bool Valid(std::string_view text);

// A quick look into a JSON text without building its values, for a caller
// that needs one part of a large document: the text is checked as Valid
// checks it, and the members of its object or the elements of its array
// come back as spans of the text (each value's exact source without the
// white space around it; a member's name as its quoted literal). nullopt when
// the text is not one valid JSON text of that kind; Parse then tells why.
struct RawMember {
  std::string_view name;   // the string literal, quotes included
  std::string_view value;  // a valid JSON text
};
std::optional<std::vector<RawMember>> SkimObject(std::string_view text);
std::optional<std::vector<std::string_view>> SkimArray(std::string_view text);

// Where the value that begins at `pos` of `text` ends, when the text from
// there is exactly what AppendIndented writes at `depth` for the value
// Parse reads from it, so that a writer may copy it instead of parsing and
// writing it again; npos otherwise. The check is strict and errs on the safe
// side: a string with an escape, U+2028 or U+2029 or bad UTF-8, white space
// other than the writer's, or nesting deeper than 64 levels is refused even
// where a rewrite would happen to give the same bytes.
size_t IndentedEnd(std::string_view text, size_t pos, int depth);

// Where the value at `path` (a Field path: "outbounds[2].tls.alpn[1]")
// stands in the JSON text `text`, named as Parse names places: "第 <line> 行第
// <column> 列" of a member's name or of an element's first byte. Of a name
// that repeats, the last member is named, the one a decoder keeps. Where the
// text does not hold the whole path (or a name holds "." or "["), the deepest
// part it holds is named; the top-level value when it holds none.
std::string PlaceOf(std::string_view text, std::string_view path);

// PlaceOf for many paths of one text: each object and list met on the way is
// skimmed once, and lines are counted on from the place named before, so
// that naming a place in every element of a long list, in text order, costs
// about one pass over the text rather than one pass per place. `text` must
// outlive the Placer.
class Placer {
 public:
  explicit Placer(std::string_view text) : text_(text) {}
  std::string PlaceOf(std::string_view path);

 private:
  const std::vector<RawMember>* Object(std::string_view value);
  const std::vector<std::string_view>* Array(std::string_view value);

  std::string_view text_;
  // The skims by the first byte of the value skimmed; nullopt for a value
  // that is not of that kind.
  std::map<const char*, std::optional<std::vector<RawMember>>> objects_;
  std::map<const char*, std::optional<std::vector<std::string_view>>> arrays_;
  // The place last named: its byte and its line and column.
  size_t counted_ = 0;
  size_t line_ = 1;
  size_t column_ = 1;
};

// Hands each member of the object that `object_text` holds to `fn`, in
// text order: its name as Parse unescapes it and its value's exact source
// text, neither built into a Value. Stops at, and returns, the first failure
// of `fn`; a text that is not one valid JSON object fails with code
// kCodeSyntax. The name's storage lasts only for the call.
Error EachMember(std::string_view object_text,
                 const std::function<Error(std::string_view name, std::string_view value)>& fn);

// The string a valid string literal (quotes included) stands for, unescaped
// as Parse does it.
std::string UnquoteLiteral(std::string_view literal);

// Go's json.Compact / json.Indent(dst, src, "", "  ") over a valid text: only
// white space changes. As in Go, Indent drops leading white space but keeps
// trailing white space; Compact drops both. An invalid text comes back as it
// was.
std::string Compact(std::string_view valid_text);
std::string Indent(std::string_view valid_text);

// Removes the comments that the core's configuration allows ("//" and "#" to
// the end of the line, "/* */" blocks) outside of strings, leaving every other
// byte in place (comment bytes become spaces so offsets in errors still match).
std::string StripComments(std::string_view text);

// The name of a value's JSON kind: "string", "number", "bool", "array",
// "object", "null" (a raw value by its text). TypeError words it for users.
std::string_view KindName(const Value& v);

// The same name for a value whose text starts with the byte `first` (white
// space already skipped): "object", "array", "string", "bool", "null", and
// "number" for any other byte. For scanners that look at text, not values.
std::string_view KindNameAt(char first);

// Reading records out of parsed values with Go's decoding rules
// (encoding/json with DisallowUnknownFields where asked, member names matched
// exactly). A record's reader is a list of MemberReader; the typed readers
// below fill one field each. A value of the wrong kind is reported by the
// member path that the user wrote and the kind it needs, never by the names
// of the records read into: the files are the user's, the records are ours.

// Where a value is read into: `path` is the member names from the top as the
// user wrote them, dotted, with an element's index in brackets
// ("wifi.blacklist[1]", "route.rules[0].clash_mode"); empty for a top-level
// value. A reader of one part of a document starts from that part's path
// ("tun"), so that messages name the whole path. `record` names the innermost
// record type ("WiFiPolicy") for the readers that build places; messages
// never show it.
struct Field {
  std::string record;
  std::string path;
  // The place of member `name` inside a record of type name `record`.
  Field Member(std::string_view record_name, std::string_view name) const;
  // The place of element `index` of the list at this place.
  Field Element(size_t index) const;
};

// The member path that a reader's failure names (Field::path), found with
// err.As<FieldPath>() on the failures of TypeError, RangeError and
// UnknownFieldError, so that a caller can show where in its text the value
// stands (PlaceOf).
struct FieldPath {
  std::string path;
};

// A value of the wrong kind, code kCodeType (the code callers match on):
// "<path>: 应为<wanted>，实际为<actual>", or "应为<wanted>，实际为<actual>" at
// the top level. `what` is a KindName, or "number <text>" for a number that
// does not fit (its text is shown). `go_type` is the type read into, in Go's
// spelling ("bool", "uint16", "[]string", "option.Options"); the wanted kind
// is told from it: 布尔值, 字符串, 整数, 数字, 数组, a few texts with a format
// of their own (时长字符串, RFC 3339 时间字符串, IP 地址字符串, IP 前缀字符串),
// and 对象 for every record and map.
Error TypeError(std::string_view what, std::string_view go_type, const Field& at);

// A number that an integer reader cannot take, code kCodeType: an integer
// outside [min, max] is "<path>: 应为 <min> 到 <max> 之间的整数，实际为数字
// <text>"; a fraction or exponent "<path>: 应为整数，实际为数字 <text>".
Error RangeError(std::string_view number_text, int64_t min, int64_t max, const Field& at);

// A member that the record does not know: "未知字段 <path>", the member's
// whole path below `at`; code kCodeUnknownField.
Error UnknownFieldError(std::string_view name, const Field& at = {});

// One member that a record knows: its exact name and how its value is read.
struct MemberReader {
  std::string_view name;
  std::function<Error(const Value&)> read;
};

// Reads object `v` member by member in the text's order, as Go decodes a
// struct: each member goes to the reader of its name (exact, case matters);
// an unknown member fails with UnknownFieldError(name, at) when `refuse_unknown`, else
// is skipped. Like Go, reading goes on after a failure and the first one in
// the text is returned. A null `v` reads nothing; any other non-object fails
// with TypeError(KindName(v), go_type, at).
Error ReadObject(const Value& v, const std::vector<MemberReader>& members, bool refuse_unknown,
                 std::string_view go_type, const Field& at);

// ReadObject over a JSON text (Valid): the same reads, errors and order, but
// only the values of the members that have a reader are built, so a caller
// that wants a few members of many large records never builds the rest.
Error ReadObjectText(std::string_view text, const std::vector<MemberReader>& members,
                     bool refuse_unknown, std::string_view go_type, const Field& at);

// Typed readers. A null leaves `out` as it was (a list is emptied, as Go sets
// a nil slice); a value of another kind fails with TypeError.
Error ReadBool(const Value& v, bool& out, const Field& at);
Error ReadString(const Value& v, std::string& out, const Field& at);
// An integer within [min, max]; "1.0", "1e3" and out-of-range numbers fail
// with RangeError, as Go's do; another kind with TypeError(kind, go_type, at).
Error ReadInt(const Value& v, int64_t& out, const Field& at, std::string_view go_type = "int64",
              int64_t min = std::numeric_limits<int64_t>::min(),
              int64_t max = std::numeric_limits<int64_t>::max());
// A list of strings; an element of another kind fails with go type "string".
// Like Go, the elements after a bad one are still read; the first failure is
// returned.
Error ReadStrings(const Value& v, std::vector<std::string>& out, const Field& at);

// Whether Go's decoder takes string `s` for a []byte: standard base64 with "="
// padding, carriage returns and line feeds skipped, the empty text included.
bool IsBytesText(std::string_view s);

}  // namespace base::json
