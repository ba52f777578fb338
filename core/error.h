// Errors as values.
//
// An Error is an immutable message with an optional wrapped cause. Wrapping
// keeps the cause reachable, so callers can test what went wrong through any
// number of layers:
//
//   core::Result<void> r = Dial(...);
//   if (!r) return core::Fail(core::Wrap("error creating service", r.error()));
//   ...
//   if (core::Is(err, core::Canceled())) { /* the user stopped it */ }
//
// Identity, not text, decides Is(): every Error made by NewError() or
// NewSentinel() is distinct, and wrapping never changes the identity of the
// errors below it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace tavrin::core {

class Error {
 public:
  // The full text, causes included ("error creating service: open x: no such file").
  const std::string& Message() const;
  // The wrapped error, or nullptr for a leaf.
  const Error* Cause() const;

  // True when both handles name the same error object.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  friend Error NewError(std::string message);
  friend Error WithCause(std::string message, Error cause);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = Expected<T, Error>;

// A new leaf error with this text.
Error NewError(std::string message);
// Alias that reads better for package-level error values compared with Is().
inline Error NewSentinel(std::string message) {
  return NewError(std::move(message));
}
// An error whose whole text is `message` and whose cause is `cause`; for texts
// where the cause is not simply appended ("open <path>: <cause>" is).
Error WithCause(std::string message, Error cause);
// "prefix: <cause text>", wrapping cause.
Error Wrap(std::string_view prefix, Error cause);

// True when err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

// Helpers for the common early return.
inline Unexpected<Error> Fail(Error e) {
  return Unexpected<Error>(std::move(e));
}
inline Unexpected<Error> Fail(std::string message) {
  return Unexpected<Error>(NewError(std::move(message)));
}

// The error kinds that cross module borders. Functions rather than globals so
// that they are usable during static initialisation of other files.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& Eof();               // "EOF"
const Error& Timeout();           // "i/o timeout"
const Error& FileClosed();        // "file has already been closed"

}  // namespace tavrin::core
