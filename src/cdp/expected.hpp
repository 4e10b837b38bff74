/*
 * Holds either a value of T or an error of E in a std::variant, index 0 for the value and 1 for
 * the error, while the void case keeps only an optional error. Callers test ok() or the bool
 * conversion before reading, because value() and error() only assert the matching side.
 * unexpected() wraps an error so it converts into any Expected whose error side it can build.
 */
#pragma once
// A value or an error: the result type of every fallible operation below the service.
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace dalu {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Builds the error side from an Unexpected of another type, e.g. unexpected(std::string(...))
  // into Expected<void, std::string>.
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  // Default construction means success: no error is stored.
  Expected() = default;
  Expected(E error) : e_(std::move(error)) {}
  template <class G>
  Expected(Unexpected<G> u) : e_(std::move(u.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace dalu
