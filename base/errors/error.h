// Error values for the whole program.
//
// An `Error` is either empty (success) or refers to an immutable error
// object. Errors compose the way the program's messages are written: a step
// that adds context formats a new message around its cause and either keeps
// the cause reachable (wrapping, `errors::W(cause)` as a format argument) or
// keeps only its text (the cause passed as a plain format argument).
//
// Sentinels are made once with `New` and recognised by identity through the
// chain of wrapped errors with `Is`; typed errors are found with `As`.
// Operations that return a value use `Result<T>`.
#ifndef KELTO_BASE_ERRORS_ERROR_H_
#define KELTO_BASE_ERRORS_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelto::errors {

class Error;

// The interface every error object implements. Error objects are immutable
// once built and may be shared between threads.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The error's full text.
  virtual std::string Message() const = 0;
  // The errors this one wraps, searched depth first in order by `Is`/`As`.
  virtual std::vector<Error> Unwrapped() const;
  // Lets an error claim identity with another error (used by `Is`).
  virtual bool IsTarget(const Error& target) const;
};

// A possibly empty reference to an error object; empty means success.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> object)
      : object_(std::move(object)) {}

  // True for success.
  bool ok() const { return object_ == nullptr; }
  // The message; empty for success.
  std::string Message() const { return object_ ? object_->Message() : ""; }
  // The errors wrapped by this one (none for success).
  std::vector<Error> Unwrapped() const {
    return object_ ? object_->Unwrapped() : std::vector<Error>{};
  }
  const ErrorObject* get() const { return object_.get(); }
  const std::shared_ptr<const ErrorObject>& shared() const { return object_; }

  // Identity comparison: the same error object.
  friend bool operator==(const Error& a, const Error& b) {
    return a.object_ == b.object_;
  }

  // Explicitly drops an error that needs no handling.
  void IgnoreError() const {}

 private:
  std::shared_ptr<const ErrorObject> object_;
};

// The success value, for readability at return sites.
inline Error OK() { return Error(); }

// A plain error with exactly `text` as its message. Every call makes a
// distinct value: sentinels are recognised by identity, not by text.
Error New(std::string text);

// The first wrapped error of `err` when it wraps exactly one, else empty.
Error Unwrap(const Error& err);

// Whether `target` is reachable from `err` (itself included) through the
// chain of wrapped errors, depth first.
bool Is(const Error& err, const Error& target);

// The first error object of type T reachable from `err`, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (err.ok()) return nullptr;
  if (const T* t = dynamic_cast<const T*>(err.get())) return t;
  for (const Error& inner : err.Unwrapped()) {
    if (const T* t = As<T>(inner)) return t;
  }
  return nullptr;
}

// Marks a format argument as wrapped: it prints as its message and stays
// reachable through `Unwrap`/`Is`/`As` of the formatted error.
struct Wrapped {
  Error err;
};
inline Wrapped W(Error err) { return Wrapped{std::move(err)}; }

namespace internal {

// A formatted message with the errors it wraps.
class FormattedError : public ErrorObject {
 public:
  FormattedError(std::string message, std::vector<Error> wrapped)
      : message_(std::move(message)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrapped() const override { return wrapped_; }

 private:
  std::string message_;
  std::vector<Error> wrapped_;
};

template <typename T>
void CollectWrapped(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Wrapped>) {
    if (!arg.err.ok()) out.push_back(arg.err);
  }
}

}  // namespace internal

// Formats an error message with {fmt} syntax. An argument given as
// `W(err)` is wrapped: its text goes into the message and `err` stays
// reachable as a cause (`Is`, `As`). An `Error` passed plainly contributes
// its text only, and `Is`/`As` do not see past the new error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> wrapped;
  (internal::CollectWrapped(wrapped, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return Error(std::make_shared<internal::FormattedError>(std::move(message),
                                                          std::move(wrapped)));
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit on purpose

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kelto::errors

template <>
struct fmt::formatter<kelto::errors::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const kelto::errors::Error& err, FormatContext& ctx) const {
    std::string text = err.ok() ? "<nil>" : err.Message();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

template <>
struct fmt::formatter<kelto::errors::Wrapped>
    : fmt::formatter<kelto::errors::Error> {
  template <typename FormatContext>
  auto format(const kelto::errors::Wrapped& w, FormatContext& ctx) const {
    return fmt::formatter<kelto::errors::Error>::format(w.err, ctx);
  }
};

// These macros expand to several statements; use them only as whole
// statements in functions returning `Error` or `Result<U>`.
#define KELTO_ERR_CONCAT_INNER(a, b) a##b
#define KELTO_ERR_CONCAT(a, b) KELTO_ERR_CONCAT_INNER(a, b)

// Returns the error of `expr` (an `Error` or `Result<T>`) when it failed.
#define RETURN_IF_ERROR(expr)                                   \
  do {                                                          \
    auto&& kelto_status_ = (expr);                              \
    if (!kelto_status_.ok())                                    \
      return ::kelto::errors::internal::ErrorOf(kelto_status_); \
  } while (0)

// Evaluates `rexpr` (a `Result<T>`); on failure returns its error, else
// moves the value into `lhs` (which may be a declaration).
#define ASSIGN_OR_RETURN(lhs, rexpr)                          \
  auto KELTO_ERR_CONCAT(kelto_result_, __LINE__) = (rexpr);   \
  if (!KELTO_ERR_CONCAT(kelto_result_, __LINE__).ok())        \
    return KELTO_ERR_CONCAT(kelto_result_, __LINE__).error(); \
  lhs = std::move(KELTO_ERR_CONCAT(kelto_result_, __LINE__)).value()

namespace kelto::errors::internal {
inline const Error& ErrorOf(const Error& e) { return e; }
template <typename T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace kelto::errors::internal

#endif  // KELTO_BASE_ERRORS_ERROR_H_
