#include "localstorage/local_storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/json_stream.h"
#include "core/sys_error.h"
#include "dir/user_dirs.h"

namespace tavrin::localstorage {

namespace {

using json = nlohmann::json;

// Every operation holds it from its first step to its last.
std::mutex& storeMutex() {
  static std::mutex mu;
  return mu;
}

core::Error cannotRead(const json& v, std::string_view into) {
  return core::NewError(
      fmt::format("cannot unmarshal {} into a value of type {}", core::JsonTypeName(v), into));
}

// The file that path names once symbolic links are followed: users who keep
// their dotfiles in a managed folder link the store there, and the link must
// stay a link.
core::Result<std::string> linkTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return core::Fail(core::SysError("readlink", path, errno));
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target.front() != '/')
      target = path.substr(0, path.rfind('/') + 1) + target;
    path = std::move(target);
  }
  return core::Fail(core::SysError("readlink", path, ELOOP));
}

// Writes bytes to the file path names through a flushed temporary file
// renamed over it, so that it holds the old content or the new, never a part
// of either.
core::Result<void> replaceFile(const std::string& name, std::string_view bytes) {
  auto resolved = linkTarget(name);
  if (!resolved) return core::Fail(resolved.error());
  const std::string& path = *resolved;
  const std::string tmp = path + ".tmp";
  // No link followed: a link planted at the fixed name could redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(core::SysError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(core::SysError(op, tmp, err));
  };
  // A leftover temporary file may carry other bits.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(core::SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(
        core::NewError(fmt::format("rename {} {}: {}", tmp, path, core::SysReason(err))));
  }
  // The rename itself survives a power cut only once the folder is flushed.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  if (int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

core::Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(core::SysError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

core::Result<std::string> ensureFileExists() {
  auto path = detail::getFilePath();
  if (!path) return path;
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return path;
  if (errno != ENOENT)
    return core::Fail(core::Wrap("checking file existence", core::SysError("stat", *path, errno)));
  if (auto made = replaceFile(*path, "{}"); !made)
    return core::Fail(core::Wrap("creating file", made.error()));
  return path;
}

}  // namespace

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

core::Result<std::string> getFilePath() {
  static std::mutex mu;
  static std::optional<std::string> path;
  std::lock_guard lock(mu);
  if (!path) {
    auto home = dir::UserHomeDir();
    if (!home) return core::Fail(core::Wrap("getting user home directory", home.error()));
    path = *home + "/" + kFileName;
  }
  return *path;
}

core::Result<std::optional<json>> loadRaw(const std::string& key) {
  std::lock_guard lock(storeMutex());
  auto path = ensureFileExists();
  if (!path) return core::Fail(path.error());
  auto text = readWhole(*path);
  if (!text) return core::Fail(core::Wrap("reading file", text.error()));
  // Unlike a save, a load takes an empty file for the fault it is.
  auto store = parseStore(*text);
  if (!store) return core::Fail(core::Wrap("unmarshaling", store.error()));
  if (store->is_null()) return std::optional<json>{};
  auto found = store->find(key);
  if (found == store->end()) return std::optional<json>{};
  return std::optional<json>{*found};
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

core::Result<void> SaveData(const core::Context& /*ctx*/, const std::string& key,
                            const json& value) {
  std::lock_guard lock(storeMutex());
  auto path = ensureFileExists();
  if (!path) return core::Fail(path.error());
  auto text = readWhole(*path);
  if (!text) return core::Fail(core::Wrap("reading file", text.error()));
  json store = json::object();
  // An empty file (a write cut short by an older version) is repaired here.
  if (!text->empty()) {
    auto parsed = detail::parseStore(*text);
    if (!parsed) return core::Fail(core::Wrap("unmarshaling", parsed.error()));
    if (parsed->is_object()) store = std::move(*parsed);
  }
  store[key] = value;
  if (auto written = replaceFile(*path, detail::writtenForm(store)); !written)
    return core::Fail(core::Wrap("writing file", written.error()));
  return {};
}

core::Result<void> ClearData(const core::Context& /*ctx*/) {
  std::lock_guard lock(storeMutex());
  auto path = ensureFileExists();
  if (!path) return core::Fail(path.error());
  if (auto written = replaceFile(*path, "{}"); !written)
    return core::Fail(core::Wrap("writing file", written.error()));
  return {};
}

}  // namespace tavrin::localstorage
