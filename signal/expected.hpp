#pragma once
// A value or an error, for failures returned as values (C++23's std::expected is not available to us).
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>

namespace molvex_signal {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// An I/O failure: its kind (for callers that branch on it) and the text that goes into log lines.
struct IoError {
  boost::system::error_code code;
  std::string text;
};

template <class T>
using IoResult = Expected<T, IoError>;

}  // namespace molvex_signal
