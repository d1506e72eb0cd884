// Error values returned beside results: a message, an optional chain of
// wrapped causes, identity for fixed values (Is) and typed details (As).
// Errors are immutable once built and safe to share between threads.
#ifndef ORVIK_BASE_ERROR_H_
#define ORVIK_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  // A new error with its own identity. Two errors made by separate calls are
  // never Is() each other, even with equal messages.
  explicit Error(std::string message);

  // An error whose message is `message` (already formatted, usually
  // "prefix: " + cause.message()) and which wraps `cause`.
  Error(std::string message, Error cause);

  // "prefix: <cause message>", wrapping cause.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error carrying a typed detail (for example an HTTP API error), found
  // again through any number of wrappers with As<T>().
  template <typename T>
  static Error WithDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.node_->detail = std::make_shared<T>(std::move(detail));
    e.node_->detail_type = &typeid(T);
    return e;
  }

  // Joins several errors: the message is theirs separated by "\n" and each of
  // them stays recognisable through Is/As.
  static Error Join(std::vector<Error> errors);

  const std::string& message() const { return node_->message; }

  // True when this error, or any error it wraps or joins, is `target`.
  bool Is(const Error& target) const;

  // The first detail of type T in this error's chain, or nullptr.
  template <typename T>
  const T* As() const {
    const void* found = FindDetail(typeid(T));
    return static_cast<const T*>(found);
  }

  // The directly wrapped errors (one for Wrap, several for Join).
  const std::vector<Error>& causes() const { return node_->causes; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };

  const void* FindDetail(const std::type_info& type) const;

  std::shared_ptr<Node> node_;
};

// A value or the error that kept it from being made. The type is
// [[nodiscard]]: dropping a Result drops an error, so a call whose failure
// really does not matter says so with a (void) cast.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline Status Ok() { return {}; }

// `return base::Fail("message");` or `return base::Fail(err);`
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error(std::string(message)));
}

// The system's text for the errno value `err`, starting in lower case like
// the rest of our error chains ("open x: no such file or directory").
// Thread-safe.
std::string ErrnoText(int err);
// The system's text as the C library words it ("No such file or
// directory"), for messages that quote the system verbatim. Thread-safe,
// unlike std::strerror.
std::string SystemErrorText(int err);

}  // namespace base

// Returns early with the error of `expr` (a Result or Status) from a function
// that itself returns a Result or Status.
#define ORVIK_TRY(expr)                                   \
  do {                                                    \
    if (auto orvik_try_ = (expr); !orvik_try_) {          \
      return ::base::Fail(std::move(orvik_try_).error()); \
    }                                                     \
  } while (0)

// `ORVIK_TRY_ASSIGN(const Foo* foo, MakeFoo());` declares (or assigns) `lhs`
// from the value of `expr`, or returns early with its error.
#define ORVIK_TRY_ASSIGN(lhs, expr) \
  ORVIK_TRY_ASSIGN_IMPL_(ORVIK_TRY_CONCAT_(orvik_try_, __LINE__), lhs, expr)
#define ORVIK_TRY_CONCAT_INNER_(a, b) a##b
#define ORVIK_TRY_CONCAT_(a, b) ORVIK_TRY_CONCAT_INNER_(a, b)
#define ORVIK_TRY_ASSIGN_IMPL_(tmp, lhs, expr)           \
  auto tmp = (expr);                                     \
  if (!tmp) return ::base::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#endif  // ORVIK_BASE_ERROR_H_
