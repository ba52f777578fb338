// std::expected where the compiler can build it, else a small stand-in.
//
// libstdc++ 12 offers <expected> only to compilers with conditionally trivial
// special members, which clang gained in version 16; the fuzzing build uses
// Debian's clang 14. The stand-in keeps the part of the interface this code
// base uses, with the same meaning, so that no caller tells them apart.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace tavrin::core {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace tavrin::core

#else

#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin::core {

template <class E>
class Unexpected {
 public:
  // Takes anything E can be built from, except an Unexpected itself: without that exclusion this
  // template would compete with the copy and move constructors.
  template <class G = E>
  requires(!std::is_same_v<std::remove_cvref_t<G>, Unexpected> &&
           std::is_constructible_v<E, G>) constexpr explicit Unexpected(G&& e)
      : e_(std::forward<G>(e)) {}

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};

// Lets Unexpected(x) work out E from its argument; the constructor template alone cannot, as its G
// is not tied to E.
template <class E>
Unexpected(E) -> Unexpected<E>;

namespace detail {
template <class>
inline constexpr bool kIsUnexpected = false;
// Matches the bare type only, so const and references must be stripped before asking.
template <class E>
inline constexpr bool kIsUnexpected<Unexpected<E>> = true;
}  // namespace detail

// Holds a value at variant index 0 or an error at index 1. Access goes by index, not by type, so
// that T and E may be the same type, as in Expected<std::string, std::string>.
template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  constexpr Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}

  // Builds the value in place. The exclusions leave copies, in-place tags and Unexpected arguments
  // to other constructors, even when T could be built from them. It is implicit only where U
  // converts to T implicitly.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           !detail::kIsUnexpected<std::remove_cvref_t<U>> &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>)
      Expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  // Implicit when G converts to E, which is what lets a function returning an Expected simply
  // return an Unexpected.
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& u)
      : v_(std::in_place_index<1>, u.error()) {}

  // As above, but moves the error out of a temporary instead of copying it.
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& u)
      : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Requires has_value(): get_if gives null for the alternative not held, and dereferencing that
  // is undefined behaviour, not an exception.
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }

  // Requires !has_value(), for the same reason.
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    // On a temporary the value is moved out, so a T that can only be moved works too.
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class... A>
  constexpr T& emplace(A&&... args) {
    // Destroys the value or error held before building the new T, so args must not refer into it.
    return v_.template emplace<0>(std::forward<A>(args)...);
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value: monostate fills index 0, so the index tests stay the same as in the
// general template.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  constexpr Expected() noexcept : v_(std::in_place_index<0>) {}

  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& u)
      : v_(std::in_place_index<1>, u.error()) {}

  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& u)
      : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Does nothing and checks nothing; it lets generic code write *r for void as well.
  constexpr void operator*() const noexcept {}

  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  // Drops any error held and turns the result into a success.
  constexpr void emplace() noexcept { v_.template emplace<0>(); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace tavrin::core

#endif
