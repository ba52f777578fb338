/*
 * Turns what the framework hands its log handler into entries of the program's logger. Handle
 * gathers time, pc and attributes into one field list, in that order, and logs them in a single
 * call. WithAttrs and WithGroup change nothing in the handler they are called on: they return a
 * new one with more bound fields or a longer prefix, so handlers derived from one parent do not
 * affect each other.
 */
#include "client/slog_handler.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "core/gofmt.h"

namespace tavrin::client {

namespace {

// A time as Go prints one: "2026-12-15 05:23:52.1234 +0000 UTC", trailing
// zeros of the fraction dropped.
std::string timeText(std::chrono::system_clock::time_point t) {
  // Rounding down, not toward zero, keeps the fraction positive before 1970 too: half a second
  // before the epoch is second -1 plus 500000000 ns.
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::string out = fmt::format("{:%Y-%m-%d %H:%M:%S}", secs);
  if (auto frac = (ns - secs).count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // "123400000" has its last non-zero digit at index 3, so erasing from 4 leaves "1234". A zero
    // fraction never gets here, so a digit is always found.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

log::FieldValue plain(const loomview::AttrValue& value) {
  return std::visit(
      [](const auto& v) -> log::FieldValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          return timeText(v);
        } else {
          return v;
        }
      },
      value);
}

std::string prefixed(const std::string& group, const std::string& key) {
  return group.empty() ? key : group + "." + key;
}

// A later field of the same key replaces the earlier one.
void put(log::Fields& fields, std::string key, log::FieldValue value) {
  // A replaced value keeps the earlier field's place. An ungrouped attribute "time" therefore
  // overwrites the record's own time, while one in group asset is stored as "asset.time" beside
  // it.
  auto same = std::find_if(fields.begin(), fields.end(),
                           [&](const log::Field& f) { return f.first == key; });
  if (same != fields.end()) {
    same->second = std::move(value);
  } else {
    fields.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace

log::Level levelFor(int level) {
  // Levels match exactly, not by range: 5 gives info, not warning.
  switch (level) {
    case loomview::LevelDebug:
      return log::Level::DEBUG_LEVEL;
    case loomview::LevelWarn:
      return log::Level::WARNING_LEVEL;
    case loomview::LevelError:
      return log::Level::ERROR_LEVEL;
    default:
      return log::Level::INFO_LEVEL;
  }
}

std::string joinGroup(const std::string& group, const std::string& name) {
  return group.empty() ? name : group + "." + name;
}

log::Entry SLogHandler::getLogger() const {
  // A bound entry already carries the fields of earlier WithAttrs calls.
  return ll ? *ll : log::GetLogger(logger, "loomview", "");
}

bool SLogHandler::Enabled(const core::Context& /*ctx*/, int level) const {
  return logger.IsLevelEnabled(levelFor(level));
}

core::Result<void> SLogHandler::Handle(const core::Context& ctx, const loomview::Record& record) {
  log::Entry entry = getLogger();
  log::Fields fields;
  // The epoch, a default-made time point, counts as no time given.
  if (record.Time != std::chrono::system_clock::time_point{})
    put(fields, "time", timeText(record.Time));
  if (record.PC != 0) put(fields, "pc", static_cast<std::uint64_t>(record.PC));
  for (const auto& attr : record.Attrs) {
    // Only an attribute with neither key nor value is dropped; a nil value under a key is logged
    // as "<nil>".
    if (attr.Key.empty() && std::holds_alternative<std::monostate>(attr.Value)) continue;
    put(fields, prefixed(group, attr.Key), plain(attr.Value));
  }
  entry.WithFields(std::move(fields)).WithContext(ctx).Log(levelFor(record.Level), record.Message);
  return {};
}

std::shared_ptr<loomview::Handler> SLogHandler::WithAttrs(
    const std::vector<loomview::Attr>& attrs) const {
  log::Fields fields;
  for (const auto& attr : attrs) put(fields, prefixed(group, attr.Key), plain(attr.Value));
  // The bound fields already have their prefix, so a group opened later does not rename them.
  return std::make_shared<SLogHandler>(logger, getLogger().WithFields(std::move(fields)), group);
}

std::shared_ptr<loomview::Handler> SLogHandler::WithGroup(const std::string& name) const {
  return std::make_shared<SLogHandler>(logger, ll, joinGroup(group, name));
}

}  // namespace tavrin::client
