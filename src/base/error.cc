/*
 * Builds Error values as shared nodes: the constructors, Wrap and Join set a node's message and
 * causes, and Is and FindDetail walk those causes depth first, so every copy of an error shares
 * one identity.
 */
#include "base/error.h"

#include <string.h>

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error::Error(std::string message, Error cause) : Error(std::move(message)) {
  node_->causes.push_back(std::move(cause));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  return Error(std::move(message), cause);
}

Error Error::Join(std::vector<Error> errors) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].message();
  }
  Error joined(std::move(message));
  joined.node_->causes = std::move(errors);
  return joined;
}

bool Error::Is(const Error& target) const {
  // Identity is the shared node, so a copy matches its original but an equal message made by a
  // separate call does not.
  if (node_ == target.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

const void* Error::FindDetail(const std::type_info& type) const {
  // Matches the exact stored type, checking this node before its causes in order, so the first
  // detail in a depth-first walk wins.
  if (node_->detail_type != nullptr && *node_->detail_type == type) {
    return node_->detail.get();
  }
  for (const Error& cause : node_->causes) {
    if (const void* found = cause.FindDetail(type)) return found;
  }
  return nullptr;
}

std::string SystemErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string ErrnoText(int err) {
  std::string text = SystemErrorText(err);
  // Only an ASCII capital first letter is lowered; the rest stays as the C library gave it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace base
