// The local store's file as a load reads it and a save rewrites it, and the
// stored values as the page's types.
//
// Properties: a readable file is null or an object; what a save writes reads
// back as the same store and is written again byte for byte; a value decodes
// to a type exactly when its JSON type fits, and to the same value.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "localstorage/local_storage.h"

namespace {

using json = nlohmann::json;
using tavrin::fuzz::Check;
namespace detail = tavrin::localstorage::detail;

void checkValue(const json& v) {
  auto shown = [&] { return v.dump(); };
  json asJson;
  Check(detail::decodeValue(v, asJson).has_value() && asJson == v, "any value loads as JSON",
        shown);

  std::string text = "before";
  const bool textOk = detail::decodeValue(v, text).has_value();
  Check(textOk == (v.is_string() || v.is_null()), "a value loads as text exactly when it is one",
        shown);
  if (textOk) Check(text == (v.is_null() ? "before" : v.get<std::string>()), "text loads", shown);

  std::optional<std::string> maybe = "before";
  const bool maybeOk = detail::decodeValue(v, maybe).has_value();
  Check(maybeOk == textOk, "optional text loads as text does", shown);
  if (maybeOk) Check(v.is_null() ? !maybe : maybe == text, "optional text loads", shown);

  bool flag = true;
  const bool flagOk = detail::decodeValue(v, flag).has_value();
  Check(flagOk == (v.is_boolean() || v.is_null()),
        "a value loads as a boolean exactly when it is one", shown);
  if (flagOk && v.is_boolean()) Check(flag == v.get<bool>(), "a boolean loads", shown);

  std::int64_t whole = 7;
  const bool wholeOk = detail::decodeValue(v, whole).has_value();
  const bool fitsInt64 =
      v.is_number_integer() &&
      (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  Check(wholeOk == (fitsInt64 || v.is_null()), "a value loads as int64 exactly when it fits",
        shown);
  if (wholeOk && !v.is_null()) Check(json(whole) == v, "an int64 loads", shown);

  double real = 0.5;
  const bool realOk = detail::decodeValue(v, real).has_value();
  Check(realOk == (v.is_number() || v.is_null()),
        "a value loads as float64 exactly when it is a number", shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto store = detail::parseStore(text);
  if (!store) return 0;
  Check(store->is_null() || store->is_object(), "a readable store is null or an object", text);
  if (store->is_null()) return 0;

  const std::string written = detail::writtenForm(*store);
  auto reread = detail::parseStore(written);
  Check(reread.has_value() && *reread == *store, "a saved store reads back the same", written);
  Check(detail::writtenForm(*reread) == written, "a saved store is written again byte for byte",
        written);

  int values = 0;
  for (const auto& [key, value] : store->items()) {
    if (++values > 16) break;
    checkValue(value);
  }
  return 0;
}
