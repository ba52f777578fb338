/*
 * Builds errors as shared, immutable nodes linked through their causes, and tests for a kind by
 * walking that chain and comparing node pointers, not texts.
 */
#include "core/error.h"

#include <optional>

namespace tavrin::core {

struct Error::Node {
  std::string message;
  std::optional<Error> cause;
};

const std::string& Error::Message() const {
  return node_->message;
}

const Error* Error::Cause() const {
  // Points into this error's node, so it is valid only while a handle keeps that node alive.
  return node_->cause ? &*node_->cause : nullptr;
}

Error NewError(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), std::nullopt}));
}

Error WithCause(std::string message, Error cause) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(message), std::move(cause)}));
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string text;
  // The 2 is for ": ", so "open x" around "EOF" reserves 6 + 2 + 3 = 11.
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return WithCause(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

const Error& Canceled() {
  // Made on the first call and kept: a new node per call would never match in Is().
  static const Error e = NewSentinel("context canceled");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e = NewSentinel("context deadline exceeded");
  return e;
}
const Error& Eof() {
  static const Error e = NewSentinel("EOF");
  return e;
}
const Error& Timeout() {
  static const Error e = NewSentinel("i/o timeout");
  return e;
}
const Error& FileClosed() {
  static const Error e = NewSentinel("file has already been closed");
  return e;
}

}  // namespace tavrin::core
