/*
 * Builds error values as trees of shared, immutable nodes and searches those trees. The building
 * functions fill a local node, then move it behind a shared pointer to const, so copies and
 * wrappers can share it without copying. The searches walk from the outermost node through its
 * causes, depth first, and differ only in what they test at each node. Success is a null node,
 * which builders pass over and searches treat as an empty tree.
 */
#include "internal/base/error.h"

namespace base {

Error Error::New(std::string message) {
  Node n;
  n.message = std::move(message);
  return Error(std::move(n));
}

Error Error::New(std::string code, std::string message) {
  Node n;
  n.code = std::move(code);
  n.message = std::move(message);
  return Error(std::move(n));
}

Error Error::Join(std::vector<Error> errors) {
  Node n;
  for (Error& e : errors) {
    if (e.ok()) continue;
    // Testing causes as well as text keeps one line per member: after a first member with an empty
    // message, the second still gets its newline.
    if (!n.message.empty() || !n.causes.empty()) n.message += "\n";
    // The text must be copied before the next line moves the node out and leaves e null.
    n.message += e.node_->message;
    n.causes.push_back(std::move(e.node_));
  }
  if (n.causes.empty()) return Error();
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context, std::string code) const {
  if (ok()) return *this;
  Node n;
  n.code = std::move(code);
  // The 2 is the length of ": ".
  n.message.reserve(context.size() + 2 + node_->message.size());
  n.message.append(context).append(": ").append(node_->message);
  n.causes.push_back(node_);
  return Error(std::move(n));
}

Error Error::Rewrap(std::string message, std::string code) const {
  if (ok()) return *this;
  Node n;
  n.code = std::move(code);
  n.message = std::move(message);
  n.causes.push_back(node_);
  return Error(std::move(n));
}

bool Error::Is(std::string_view code) const {
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (!n->code.empty() && n->code == code) return true;
    // Pushed in reverse so that the first cause is popped first: causes {a, b} go on as b, a, and
    // all of a's subtree is visited before b.
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.node_) return false;
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == sentinel.node_.get()) return true;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return false;
}

const void* Error::FindRecord(std::type_index t) const {
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // The type must match exactly, since As() casts the returned pointer straight to T; a record
    // of a derived type is not found by its base.
    if (n->record && n->record_type == t) return n->record.get();
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

// The view points into a node, so it is valid only while some Error still holds that node.
std::string_view Error::code() const {
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (!n->code.empty()) return n->code;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return {};
}

const std::string& Error::ToString() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

std::vector<Error> Error::Causes() const {
  std::vector<Error> out;
  if (!node_) return out;
  for (const auto& c : node_->causes) out.push_back(Error(c));
  return out;
}

}  // namespace base
