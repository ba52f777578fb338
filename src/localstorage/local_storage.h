// A small persistent map from text keys to JSON values: the page's settings
// between runs (in practice, the user's update link). One file in the user's
// home directory, read whole by every operation and replaced whole by every
// change, so the file is the single truth:
//
//   localstorage::Store store;  // the user's home, found on first use
//   store.SaveData(ctx, "UpdateLink", "https://...");
//   auto link = store.LoadData<std::optional<std::string>>(ctx, "UpdateLink", {""});
//   if (link.error) ...;  // link.value is then the default
//
// The file is written as "<home>/.tavrin-DataStore.json", mode 0600 (it holds
// a credential), two-space indented with sorted keys, "{}" when empty. Each
// change goes to a temporary file that is flushed and renamed over the old
// one, so a crash leaves either the old content or the new.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::localstorage {

inline constexpr const char* kFileName = ".tavrin-DataStore.json";

// A value and the error beside it: a failed load still gives the default.
template <class T>
struct Loaded {
  T value;
  std::optional<core::Error> error;
};

namespace detail {

// The store file's text read as null or an object; any other JSON, or none,
// is an error.
core::Result<nlohmann::json> parseStore(const std::string& text);
// What a save writes for the store object.
std::string writtenForm(const nlohmann::json& object);

// JSON to the types LoadData serves. A null leaves strings empty and
// optionals without a value; another JSON type is an error.
core::Result<void> decodeValue(const nlohmann::json& v, std::string& out);
core::Result<void> decodeValue(const nlohmann::json& v, std::optional<std::string>& out);
core::Result<void> decodeValue(const nlohmann::json& v, bool& out);
core::Result<void> decodeValue(const nlohmann::json& v, std::int64_t& out);
core::Result<void> decodeValue(const nlohmann::json& v, double& out);
core::Result<void> decodeValue(const nlohmann::json& v, nlohmann::json& out);

template <class T>
T returnWithDefault(std::initializer_list<T> defaults) {
  return defaults.size() == 0 ? T{} : *defaults.begin();
}

}  // namespace detail

// The store of one run of the program. Its operations run one at a time,
// each from its first step to its last; contexts are for the callers'
// tracing only.
class Store {
 public:
  // The file in the user's home directory, found on first use; or in home
  // when one is given (tests: Wine's profile folder cannot be moved from
  // inside a running prefix).
  explicit Store(std::string home = {});

  // Stores value under key; other keys stay.
  core::Result<void> SaveData(const core::Context& ctx, const std::string& key,
                              const nlohmann::json& value);

  // Empties the store: the file holds exactly "{}".
  core::Result<void> ClearData(const core::Context& ctx);

  // The value stored under key as T. When the key is absent, or on any error,
  // the value is the first default (or T's empty value). A stored null is no
  // error and gives T's empty value, not the default.
  template <class T>
  Loaded<T> LoadData(const core::Context& /*ctx*/, const std::string& key,
                     std::initializer_list<T> defaults = {}) {
    auto raw = loadRaw(key);
    if (!raw) return {detail::returnWithDefault(defaults), raw.error()};
    if (!raw->has_value()) return {detail::returnWithDefault(defaults), std::nullopt};
    T value{};
    if (auto decoded = detail::decodeValue(**raw, value); !decoded)
      return {detail::returnWithDefault(defaults),
              core::Wrap("unmarshaling value", decoded.error())};
    return {std::move(value), std::nullopt};
  }

  // The store file's path, worked out on first use and kept;
  // "getting user home directory: <cause>" when there is no home.
  core::Result<std::string> getFilePath();

 private:
  // The stored JSON of key, nullopt when absent; LoadData's errors.
  core::Result<std::optional<nlohmann::json>> loadRaw(const std::string& key);
  // Under mu_: the path of a file that exists.
  core::Result<std::string> ensureFileExists();

  std::mutex mu_;  // every operation, from its first step to its last
  const std::string home_;
  std::mutex pathMu_;
  std::optional<std::string> path_;
};

}  // namespace tavrin::localstorage
