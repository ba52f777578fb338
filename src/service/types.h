// What the runner and its sub-services share: the start request the page
// sends, its enumerations, and the sub-service contract.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "config/config.h"
#include "config/remote_config.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::service {

// Any value is accepted, not only the named ones: the page decides.
enum class Mode : std::int64_t {
  FREE_MODE = 0,
  PRO_MODE = 1,
};

enum class IPType : std::int64_t {
  STATIC_IP_TYPE = 0,
  DYNAMIC_IP_TYPE = 1,
};

// The outcome of one link update.
enum class UpdateStatus : std::int64_t {
  OUT_OF_RANGE_STATUS = 0,
  IN_RANGE_STATUS = 1,
  INVALID_STATUS = 2,
  SUCCESS_STATUS = 3,
  ERROR_STATUS = 4,
};

// The start request, as the page sends it:
//   {"IpMode": 1, "TavrinMode": 1, "UpdateLink": "https://..."}
struct ServiceStartReq {
  IPType IpMode = IPType::STATIC_IP_TYPE;
  Mode TavrinMode = Mode::FREE_MODE;
  std::string UpdateLink;
};

// Reads the keys IpMode, TavrinMode (integers) and UpdateLink (a string). A
// missing or null key leaves its field at 0 or empty and other keys are
// ignored; a value of another JSON type is an error that names the field.
core::Result<ServiceStartReq> DecodeServiceStartReq(const nlohmann::json& value);

// One sub-service of a run.
class IService {
 public:
  virtual ~IService() = default;
  // The type name; the runner logs it in the field "service".
  virtual std::string Name() const = 0;
  // Does the work until ctx ends or the work fails. No error means the
  // sub-service ended normally, whether its work was done or ctx ended.
  virtual core::Result<void> Start(const core::Context& ctx) = 0;
};

// Where a sub-service reads the remote configuration: the application's
// config::RemoteConfig, a fixed record in tests. Waits for the first load and
// gives up with ctx, or with the fetch.
using RemoteConfigSource =
    std::function<core::Result<const config::RemoteConfigType*>(const core::Context& ctx)>;

// Builds one sub-service for one run; it may acquire what the sub-service
// needs (a connection, for instance).
using ServiceFactoryType = std::function<core::Result<std::shared_ptr<IService>>(
    const config::StaticConfigType&, const ServiceStartReq&)>;

template <class T>
concept ServiceEnum =
    std::same_as<T, Mode> || std::same_as<T, IPType> || std::same_as<T, UpdateStatus>;

}  // namespace tavrin::service

// The enumerations print as their bare numbers: "bad update status: 2".
template <tavrin::service::ServiceEnum E, class Char>
struct fmt::formatter<E, Char> : fmt::formatter<std::int64_t, Char> {
  template <class FormatContext>
  auto format(E value, FormatContext& ctx) const {
    return fmt::formatter<std::int64_t, Char>::format(std::to_underlying(value), ctx);
  }
};
