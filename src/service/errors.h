// The runner's own error kinds. They travel as ordinary errors inside the
// runner's messages; only the one made by newCtx is ever raised, and callers
// can still find it through that wrapping:
//
//   if (core::Is(err, service::ErrContextAlready())) { /* a run is under way */ }
#pragma once

#include <string>

#include "core/error.h"

namespace tavrin::service {

// "<message>", or "<message>: <txt>" when txt is not empty.
core::Error baseServiceErr(std::string message, std::string txt = {});
// The wrapped error with its text unchanged.
core::Error skipServiceErr(core::Error base);
core::Error ContextAlreadyErr(core::Error skip);

// "context already exists": a start found a run context in place.
const core::Error& ErrContextAlready();

}  // namespace tavrin::service
