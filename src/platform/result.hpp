#pragma once

// The result type of every operation that can fail: a value or one message.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// A failure with exactly one human-readable message, written where the
// failure happens as the final text a client will read.
struct Error {
  std::string message;
};

inline Error makeError(std::string message) { return Error{std::move(message)}; }

// The value of an operation that can fail, or its Error. GCC 12 has no
// std::expected, so this is the small subset we need.
template <typename T> class [[nodiscard]] Result {
public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  const std::string &error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }
  T &operator*() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T &operator*() const {
    assert(ok());
    return std::get<0>(state_);
  }
  T *operator->() { return &**this; }
  const T *operator->() const { return &**this; }

private:
  std::variant<T, Error> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  const std::string &error() const {
    assert(!ok());
    return error_;
  }

private:
  std::string error_;
  bool failed_ = false;
};

} // namespace platform
