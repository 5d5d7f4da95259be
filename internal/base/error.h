// Error values of the whole system. An Error is an immutable, cheaply copied
// value: default-constructed means success. A failure carries a message, an
// optional dotted code ("area.reason"), its causes and, optionally, one typed
// record. Wrapping adds what the caller was doing ("context: cause"), joining
// keeps several failures (texts one per line), and Is/As look through the whole
// tree, depth first, so a failure is recognised through any wrapping.
#pragma once

#include <cassert>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new failure with a message and no code.
  static Error New(std::string message);
  // A new failure with a dotted code and a message.
  static Error New(std::string code, std::string message);
  // A new failure that carries a typed record, found later by As<T>(). A
  // non-ok `cause` stays reachable for Is/As, but its text is not appended.
  template <typename T>
  static Error WithRecord(T record, std::string code, std::string message, Error cause = Error()) {
    Node n;
    n.code = std::move(code);
    n.message = std::move(message);
    n.record = std::make_shared<const T>(std::move(record));
    n.record_type = std::type_index(typeid(T));
    if (cause.node_) n.causes.push_back(std::move(cause.node_));
    return Error(std::move(n));
  }

  // Go's errors.Join: keeps every non-ok member; the message is their messages,
  // one per line. A join of no failure is success.
  static Error Join(std::vector<Error> errors);
  static Error Join(std::initializer_list<Error> errors) {
    return Join(std::vector<Error>(errors));
  }

  // "context: cause". The cause stays reachable for Is/As. An ok error stays ok.
  Error Wrap(std::string_view context, std::string code = {}) const;
  // A failure whose whole message is `message` (the caller formats the cause
  // into it, as "%w" does) and that keeps this error as its cause.
  Error Rewrap(std::string message, std::string code = {}) const;

  bool ok() const { return node_ == nullptr; }

  // Whether any node of the tree carries `code`.
  bool Is(std::string_view code) const;
  // Whether any node of the tree is `sentinel`'s own node (identity, as Go
  // compares sentinel error values). An ok sentinel never matches.
  bool Is(const Error& sentinel) const;

  // The first typed record of type T in the tree, depth first, or nullptr.
  template <typename T>
  const T* As() const {
    const void* p = FindRecord(std::type_index(typeid(T)));
    return static_cast<const T*>(p);
  }

  // The outermost non-empty code, depth first; empty when none.
  std::string_view code() const;
  // The whole message; empty for success.
  const std::string& ToString() const;

  // Direct causes of the outermost node (the members of a join, or the one
  // wrapped error).
  std::vector<Error> Causes() const;

 private:
  struct Node {
    std::string code;
    std::string message;
    std::vector<std::shared_ptr<const Node>> causes;
    std::shared_ptr<const void> record;
    std::type_index record_type = std::type_index(typeid(void));
  };
  explicit Error(Node n) : node_(std::make_shared<const Node>(std::move(n))) {}
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const void* FindRecord(std::type_index t) const;

  std::shared_ptr<const Node> node_;
};

// Holds a T or a non-ok Error. Use plain Error for "void" results.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {
    assert(!std::get<1>(v_).ok());
  }
  bool ok() const { return v_.index() == 0; }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

// The typed failure record shown at the edges: {e.code(), e.ToString()}.
struct Failure {
  std::string code;
  std::string message;
};

// Codes of the failures that base itself produces.
inline constexpr std::string_view kCodeCanceled = "context.canceled";
inline constexpr std::string_view kCodeDeadlineExceeded = "context.deadline_exceeded";

}  // namespace base
