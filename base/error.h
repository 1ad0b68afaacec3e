// Errors as values: Error carries a message and keeps its cause; Result<T> holds a
// value or an Error. Context is put in front of the cause ("open x: <cause>").
// Plain values; safe to copy between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose message is context + cause's message, keeping the cause.
  static Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + cause.message());
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }
  // The system's text for errno, as strerror gives it.
  static Error fromErrno(int err);
  // "<op> <path>: <system text>", the form file operations report.
  static Error pathError(std::string_view op, std::string_view path, int err);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation with no value: empty on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::make_shared<Error>(std::move(err))) {}
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

}  // namespace qk
