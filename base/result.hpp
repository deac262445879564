#pragma once
// Errors travel as values. `Error` is either a cliError record (code, message and exit status
// shown to the user as they are) or a plain failure whose text is reported as "operational".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace folivane {

// The one error record the user sees.
struct cliError {
  std::string Code;
  std::string Message;
  int Exit = 1;
};

class Error {
 public:
  Error(cliError record) : record_(std::move(record)), cli_(true) {}  // NOLINT(implicit)

  // A failure that is not a cliError: reported with code "operational" and exit status 1.
  static Error plain(std::string text) {
    Error e(cliError{"operational", std::move(text), 1});
    e.cli_ = false;
    return e;
  }

  bool isCli() const { return cli_; }
  // The record as the user sees it: the cliError itself, or "operational" with the text.
  const cliError& record() const { return record_; }
  const std::string& code() const { return record_.Code; }
  const std::string& text() const { return record_.Message; }
  int exit() const { return record_.Exit; }

 private:
  cliError record_;
  bool cli_;
};

// Builds a cliError (the code, the message for the user and the exit status).
inline Error problem(std::string_view code, std::string message, int exit) {
  return Error(cliError{std::string(code), std::move(message), exit});
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  Result(cliError error) : v_(std::in_place_index<1>, Error(std::move(error))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}            // NOLINT(implicit)
  Result(cliError error) : e_(Error(std::move(error))) {}  // NOLINT(implicit)

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace folivane
