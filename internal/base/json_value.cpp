#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"

namespace base::json {

using namespace detail;

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
Value Value::EmptyArray() { return Value(Array{}); }
Value Value::EmptyObject() { return Value(Object{}); }
Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
Value::Value(const char* s) : kind_(Kind::kString), text_(s) {}
Value::Value(int v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(long v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(long long v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(unsigned v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(unsigned long v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(unsigned long long v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}

Value::Value(double v) {
  if (std::isfinite(v)) {
    kind_ = Kind::kNumber;
    text_ = FormatFloat(v);
  }
}

Value::Value(Array a) : kind_(Kind::kArray), array_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::kObject), object_(std::move(o)) {}

Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::Raw(std::string text) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.text_ = std::move(text);
  return v;
}

Value Value::SortedObject(std::map<std::string, Value> m) {
  Object o;
  o.reserve(m.size());
  for (auto& [k, v] : m) o.push_back(Member{k, std::move(v)});
  return Value(std::move(o));
}

Value::Array& Value::array() { return array_; }
const Value::Array& Value::array() const { return array_; }
Value::Object& Value::object() { return object_; }
const Value::Object& Value::object() const { return object_; }

std::optional<int64_t> Value::as_int64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  int64_t n = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> Value::as_uint64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::as_double() const {
  if (kind_ != Kind::kNumber || !IsValidNumber(text_)) return std::nullopt;
  double d = 0;
  const char* end = text_.data() + text_.size();
  auto r = std::from_chars(text_.data(), end, d);
  if (r.ec == std::errc()) return d;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Go's ParseFloat refuses an overflow but reads an underflow as zero. The
  // decimal magnitude tells them apart: where the first significant digit
  // stands relative to the point, shifted by the exponent.
  size_t i = text_[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool seen_point = false, seen_digit = false;
  for (; i < text_.size() && text_[i] != 'e' && text_[i] != 'E'; i++) {
    if (text_[i] == '.') {
      seen_point = true;
    } else if (text_[i] != '0' || seen_digit) {
      seen_digit = true;
      if (!seen_point) magnitude++;
    } else if (seen_point) {
      magnitude--;
    }
  }
  if (i < text_.size()) {
    int64_t e = 0;
    const char* p = text_.data() + i + 1;
    if (*p == '+') p++;
    auto er = std::from_chars(p, end, e);
    if (er.ec != std::errc())
      e = *p == '-' ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    magnitude += e;
  }
  if (magnitude > 0) return std::nullopt;
  return text_[0] == '-' ? -0.0 : 0.0;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const Member& m : object_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  if (kind_ != Kind::kObject) {
    assert(kind_ == Kind::kNull);
    *this = EmptyObject();
  }
  for (Member& m : object_) {
    if (m.key == key) {
      m.value = std::move(v);
      return m.value;
    }
  }
  object_.push_back(Member{std::move(key), std::move(v)});
  return object_.back().value;
}

bool Value::Erase(std::string_view key) {
  if (kind_ != Kind::kObject) return false;
  auto it =
      std::remove_if(object_.begin(), object_.end(), [&](const Member& m) { return m.key == key; });
  bool removed = it != object_.end();
  object_.erase(it, object_.end());
  return removed;
}

Value& Value::Push(Value v) {
  if (kind_ != Kind::kArray) {
    assert(kind_ == Kind::kNull);
    *this = EmptyArray();
  }
  array_.push_back(std::move(v));
  return array_.back();
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return bool_ == o.bool_;
    case Kind::kNumber:
    case Kind::kString:
    case Kind::kRaw:
      return text_ == o.text_;
    case Kind::kArray:
      return array_ == o.array_;
    case Kind::kObject:
      return object_ == o.object_;
  }
  return false;
}

}  // namespace base::json
