#include "service/types.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace tavrin::service {

namespace {

core::Error wrongType(std::string_view field, std::string_view want, const nlohmann::json& got) {
  return core::NewError(fmt::format("cannot decode ServiceStartReq.{}: want {}, got {}", field,
                                    want, got.type_name()));
}

// A JSON integer that fits a signed 64-bit number; fractions (even 1.0) and
// other types are refused, as the page only ever sends integers.
core::Result<void> readInteger(const nlohmann::json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_number_integer() && it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return core::Fail(core::NewError(
          fmt::format("cannot decode ServiceStartReq.{}: {} overflows a 64-bit integer", key, v)));
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return {};
  }
  return core::Fail(wrongType(key, "an integer", *it));
}

}  // namespace

core::Result<ServiceStartReq> DecodeServiceStartReq(const nlohmann::json& value) {
  ServiceStartReq req;
  if (value.is_null()) return req;
  if (!value.is_object())
    return core::Fail(core::NewError(
        fmt::format("cannot decode ServiceStartReq: want an object, got {}", value.type_name())));

  std::int64_t ipMode = 0;
  if (auto r = readInteger(value, "IpMode", ipMode); !r) return core::Fail(r.error());
  std::int64_t mode = 0;
  if (auto r = readInteger(value, "TavrinMode", mode); !r) return core::Fail(r.error());
  req.IpMode = static_cast<IPType>(ipMode);
  req.TavrinMode = static_cast<Mode>(mode);

  if (auto it = value.find("UpdateLink"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return core::Fail(wrongType("UpdateLink", "a string", *it));
    req.UpdateLink = it->get<std::string>();
  }
  return req;
}

}  // namespace tavrin::service
