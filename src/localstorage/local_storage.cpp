#include "localstorage/local_storage.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/file.h"
#include "core/json_stream.h"
#include "dir/user_dirs.h"

namespace tavrin::localstorage {

namespace {

using json = nlohmann::json;

core::Error cannotRead(const json& v, std::string_view into) {
  return core::NewError(
      fmt::format("cannot unmarshal {} into a value of type {}", core::JsonTypeName(v), into));
}

std::string inHome(const std::string& home) {
#ifdef _WIN32
  return home + "\\" + kFileName;
#else
  return home + "/" + kFileName;
#endif
}

// Replaced whole, so that it holds the old content or the new; readable by
// its owner alone (it holds a credential). Users who keep their dotfiles in a
// managed folder link the store there, and the link stays a link.
core::Result<void> replaceStore(const std::string& path, std::string_view bytes) {
  core::file::ReplaceOptions options;
  options.mode = 0600;
  options.followLinks = true;
  return core::file::Replace(path, bytes, options);
}

}  // namespace

Store::Store(std::string home) : home_(std::move(home)) {}

core::Result<std::string> Store::ensureFileExists() {
  auto path = getFilePath();
  if (!path) return path;
  auto exists = core::file::Stat(*path);
  if (!exists) return core::Fail(core::Wrap("checking file existence", exists.error()));
  if (*exists) return path;
  if (auto made = replaceStore(*path, "{}"); !made)
    return core::Fail(core::Wrap("creating file", made.error()));
  return path;
}

namespace detail {

// The file's JSON: a parse failure, or the value (null for "null").
core::Result<json> parseStore(const std::string& text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    return core::Fail(blank ? "unexpected end of JSON input" : "invalid JSON");
  }
  if (!value.is_null() && !value.is_object()) return core::Fail(cannotRead(value, "map"));
  return value;
}

// Two-space indent, one member per line, keys in byte order, no final line
// feed; texts that are not UTF-8 are kept readable rather than refused.
std::string writtenForm(const json& object) {
  return object.dump(2, ' ', false, json::error_handler_t::replace);
}

core::Result<void> decodeValue(const json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return core::Fail(cannotRead(v, "string"));
  out = v.get<std::string>();
  return {};
}

core::Result<void> decodeValue(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto d = decodeValue(v, text); !d) return d;
  out = std::move(text);
  return {};
}

core::Result<void> decodeValue(const json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return core::Fail(cannotRead(v, "bool"));
  out = v.get<bool>();
  return {};
}

core::Result<void> decodeValue(const json& v, std::int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return core::Fail(cannotRead(v, "int64"));
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return core::Fail("number out of range of int64");
  out = v.get<std::int64_t>();
  return {};
}

core::Result<void> decodeValue(const json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return core::Fail(cannotRead(v, "float64"));
  out = v.get<double>();
  return {};
}

core::Result<void> decodeValue(const json& v, json& out) {
  out = v;
  return {};
}

}  // namespace detail

core::Result<std::string> Store::getFilePath() {
  std::lock_guard lock(pathMu_);
  if (!path_) {
    if (!home_.empty()) {
      path_ = inHome(home_);
    } else {
      auto home = dir::UserHomeDir();
      if (!home) return core::Fail(core::Wrap("getting user home directory", home.error()));
      path_ = inHome(*home);
    }
  }
  return *path_;
}

core::Result<std::optional<json>> Store::loadRaw(const std::string& key) {
  std::lock_guard lock(mu_);
  auto path = ensureFileExists();
  if (!path) return core::Fail(path.error());
  auto text = core::file::ReadWhole(*path);
  if (!text) return core::Fail(core::Wrap("reading file", text.error()));
  // Unlike a save, a load takes an empty file for the fault it is.
  auto store = detail::parseStore(*text);
  if (!store) return core::Fail(core::Wrap("unmarshaling", store.error()));
  if (store->is_null()) return std::optional<json>{};
  auto found = store->find(key);
  if (found == store->end()) return std::optional<json>{};
  return std::optional<json>{*found};
}

core::Result<void> Store::SaveData(const core::Context& /*ctx*/, const std::string& key,
                                   const json& value) {
  std::lock_guard lock(mu_);
  auto path = ensureFileExists();
  if (!path) return core::Fail(path.error());
  auto text = core::file::ReadWhole(*path);
  if (!text) return core::Fail(core::Wrap("reading file", text.error()));
  json store = json::object();
  // An empty file (a write cut short by an older version) is repaired here.
  if (!text->empty()) {
    auto parsed = detail::parseStore(*text);
    if (!parsed) return core::Fail(core::Wrap("unmarshaling", parsed.error()));
    if (parsed->is_object()) store = std::move(*parsed);
  }
  store[key] = value;
  if (auto written = replaceStore(*path, detail::writtenForm(store)); !written)
    return core::Fail(core::Wrap("writing file", written.error()));
  return {};
}

core::Result<void> Store::ClearData(const core::Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  auto path = ensureFileExists();
  if (!path) return core::Fail(path.error());
  if (auto written = replaceStore(*path, "{}"); !written)
    return core::Fail(core::Wrap("writing file", written.error()));
  return {};
}

}  // namespace tavrin::localstorage
