// Errors as values.
//
// An Error is an immutable chain of messages built from the outside in:
// Wrap(err, "push {}", branch) reads "push agent/job_1: <cause>". Each link
// keeps its cause, so a sentinel made with Error::Sentinel can be recognised
// anywhere in the chain with Is(), and a typed detail attached with
// WithDetail() can be found with As<T>().
//
// Result<T> is std::expected<T, Error>; Status is std::expected<void, Error>.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace vorn::base {

class Error {
 public:
  // A plain error with this message.
  explicit Error(std::string message);

  // A distinguished error value. Copies of it compare equal under Is(); two
  // sentinels with the same text do not.
  static Error Sentinel(std::string message);

  // An error carrying a typed detail (found again with As<T>()).
  template <class T>
  static Error WithDetail(std::string message, T detail);

  // The whole chain as text: "outer: middle: cause".
  const std::string& Message() const;
  // Same as Message(); reads well in fmt calls.
  const std::string& what() const;

  // The wrapped cause, or nullptr for the innermost error.
  const Error* Cause() const;

  // Adds context in front: "<context>: <this message>".
  Error Wrapped(std::string context) const;
  // A new link that reads exactly message and keeps this error as its cause,
  // for texts that name the cause first ("<cause>: \"name\"").
  Error Restated(std::string message) const;

  // Identity test for one link (no chain walk).
  bool SameLink(const Error& other) const { return node_ == other.node_; }

  struct Node;

 private:
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;

  template <class T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& target);
};

struct Error::Node {
  std::string text;
  std::shared_ptr<const Error> cause;
  // Identity of a sentinel; links made by Wrap point at their own node.
  const Node* identity = nullptr;
  std::shared_ptr<void> detail;
  std::type_index detail_type = std::type_index(typeid(void));
};

inline const std::string& Error::Message() const { return node_->text; }
inline const std::string& Error::what() const { return node_->text; }
inline const Error* Error::Cause() const { return node_->cause.get(); }

template <class T>
Error Error::WithDetail(std::string message, T detail) {
  Error e(std::move(message));
  e.node_->detail = std::make_shared<T>(std::move(detail));
  e.node_->detail_type = std::type_index(typeid(T));
  return e;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// Shorthand for the failing side of a Result or Status.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "<formatted context>: <cause>", keeping cause recognisable through the chain.
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.Wrapped(fmt::format(f, std::forward<Args>(args)...));
}

// True when target (by identity) is err or one of its causes.
bool Is(const Error& err, const Error& target);

// The first typed detail of type T along the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->detail && e->node_->detail_type == std::type_index(typeid(T))) {
      return static_cast<const T*>(e->node_->detail.get());
    }
  }
  return nullptr;
}

// Errors from the operating system keep their errno as a detail.
struct SysErrno {
  int code = 0;
};
// "<op> <path>: <strerror>", e.g. "open /x/y: No such file or directory".
Error ErrnoError(int code, std::string_view op, std::string_view path = {});
// The errno carried anywhere in the chain, or 0.
int ErrnoOf(const Error& err);
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace vorn::base

template <>
struct fmt::formatter<vorn::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vorn::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
