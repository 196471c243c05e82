// Errors as values.
//
// An Error is an immutable chain of messages built from the outside in:
// Wrap(err, "push {}", branch) reads "push agent/job_1: <cause>". Each link
// keeps its cause, so a sentinel made with Error::Sentinel can be recognised
// anywhere in the chain with Is(), and a typed detail attached with
// WithDetail() can be found with As<T>().
//
// Result<T> is a std::expected<T, Error> and Status a Result<void>; both are
// [[nodiscard]], so a dropped error does not compile quietly. A call whose
// outcome is truly of no interest says so with (void). A line that only
// passes an error on is one macro (see the end of this file):
//
//   Status SaveAll(const Config& c) {
//     VORN_RETURN_IF_ERROR(MkdirAll(dir));
//     VORN_ASSIGN_OR_RETURN(std::string bytes, Encode(c));
//     return WriteFileAtomic(path, bytes);
//   }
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

// Everything std::expected<T, Error> offers, plus [[nodiscard]]. A plain
// std::expected<T, Error> converts to it. Two Results do not compare with ==
// (an Error has no equality); compare values instead.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(Base base) : Base(std::move(base)) {}
};
using Status = Result<void>;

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

// Passing errors on.
//
// VORN_RETURN_IF_ERROR(expr): evaluates expr, a Status or any Result<T>, once;
// when it failed, returns its Error unchanged (same chain, so Is and As still
// find what the callee put there) from the enclosing function, which returns
// a Status or any Result<U>. Otherwise the value, if any, is dropped.
//
//   VORN_RETURN_IF_ERROR(MkdirAll(dir, 0700));
//
// VORN_ASSIGN_OR_RETURN(lhs, expr): evaluates expr, a Result<T>, once; when it
// failed, returns its Error unchanged as above, else moves the value into lhs,
// which may declare a variable or name an existing one:
//
//   VORN_ASSIGN_OR_RETURN(std::string bytes, ReadFile(path));
//   VORN_ASSIGN_OR_RETURN(auto job, LoadJob(id));
//   VORN_ASSIGN_OR_RETURN(config.repos, ReadRepos(path));
//
// VORN_ASSIGN_OR_RETURN expands to several statements: use it as a statement
// of its own in a block, never as the body of an unbraced if or loop. lhs must
// not contain an unparenthesised comma (write a structured binding on a line
// of its own); expr may contain commas. Where the error needs context, write
// the Wrap out instead: these macros only pass errors on.
#define VORN_RETURN_IF_ERROR(...)                                                   \
  do {                                                                              \
    if (auto vorn_status_ = (__VA_ARGS__); !vorn_status_.has_value()) [[unlikely]] \
      return ::vorn::base::Fail(std::move(vorn_status_).error());                   \
  } while (false)

#define VORN_ASSIGN_OR_RETURN(lhs, ...) \
  VORN_ASSIGN_OR_RETURN_IMPL_(VORN_ERROR_CONCAT_(vorn_result_, __COUNTER__), lhs, __VA_ARGS__)

#define VORN_ERROR_CONCAT_INNER_(a, b) a##b
#define VORN_ERROR_CONCAT_(a, b) VORN_ERROR_CONCAT_INNER_(a, b)
#define VORN_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...)                                        \
  auto result = (__VA_ARGS__);                                                              \
  if (!result.has_value()) [[unlikely]] return ::vorn::base::Fail(std::move(result).error()); \
  lhs = *std::move(result)

template <>
struct fmt::formatter<vorn::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vorn::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
