/*
 * Defines two file error kinds, each built once so that core::Is() can match them.
 */
#include "core/file.h"

namespace tavrin::core::file {

const Error& NotAFolder() {
  static const Error err = NewSentinel("not a folder");
  return err;
}

const Error& Held() {
  static const Error err = NewSentinel("held by another program");
  return err;
}

}  // namespace tavrin::core::file
