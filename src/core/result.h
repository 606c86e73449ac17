#pragma once
// Errors are values: every operation that can fail returns Result<T>.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelvane {

// What a caller may decide on; the message is only for people. Add a code only for a caller
// that branches on it.
enum class ErrorCode {
  none,
  not_found,          // a read found no row
  changed_on_server,  // a save found the remote file changed since it was read
  channel_refused,    // the server would not open a channel on a connection that stays up
};

// The bridge's name for a code; empty for none.
inline std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::none: return {};
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::changed_on_server: return "changed_on_server";
    case ErrorCode::channel_refused: return "channel_refused";
  }
  return {};
}

// Message is the user-facing text; a cause, when there is one, follows after ": ".
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::none;
};

inline Error wrap(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text += ": ";
  text += cause;
  return Error{std::move(text)};
}

// The cause's code stays: wrapping adds words, not a different failure.
inline Error wrap(std::string_view prefix, const Error& cause) {
  Error e = wrap(prefix, std::string_view(cause.message));
  e.code = cause.code;
  return e;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace kelvane
