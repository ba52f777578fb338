/*
 * Builds the "context already exists" error as a base wrapped twice, with the same text at each
 * layer and the inner error kept as the cause.
 */
#include "service/errors.h"

namespace tavrin::service {

core::Error baseServiceErr(std::string message, std::string txt) {
  if (txt.empty()) return core::NewError(std::move(message));
  return core::NewError(message + ": " + txt);
}

core::Error skipServiceErr(core::Error base) {
  // Copied out first, because base is moved away in the next statement.
  std::string text = base.Message();
  return core::WithCause(std::move(text), std::move(base));
}

core::Error ContextAlreadyErr(core::Error skip) {
  std::string text = skip.Message();
  return core::WithCause(std::move(text), std::move(skip));
}

const core::Error& ErrContextAlready() {
  static const core::Error e =
      ContextAlreadyErr(skipServiceErr(baseServiceErr("context already exists")));
  return e;
}

}  // namespace tavrin::service
