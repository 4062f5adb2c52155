/*
 * A Result holds either a value or an error in one variant, and `Err` marks which side is meant.
 * So returning `Err{e}` picks the error side even when `T` and `E` are the same type.
 */
#pragma once
// Failures are values: an operation returns either its value or its error.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvalin {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Accepts any `Err<F>` whose payload can build an `E`, so an `Err` deduced from a narrower type
  // still converts.
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The asserts catch misuse in debug builds; with them off, `std::get` throws
  // `bad_variant_access` when the wrong side is read.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F> e) : err_(E(std::move(e.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return err_; }
  E&& error() && { assert(failed_); return std::move(err_); }

 private:
  // `E` must be default-constructible, because a successful `Result<void, E>` still holds an
  // unused `E`.
  E err_{};
  bool failed_ = false;
};

}  // namespace korvalin
