// The XDG autostart entry: a desktop file in the user's autostart folder,
// which the desktop's session starts at sign-in.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "autostart/autostart.h"
#include "core/sys_error.h"
#include "dir/user_dirs.h"

namespace tavrin::autostart {

namespace {

class XdgEntry final : public Entry {
 public:
  XdgEntry(std::string folder, std::string program)
      : folder_(std::move(folder)),
        program_(std::move(program)),
        path_(folder_ + "/" + std::string(kDesktopFile)) {}

  core::Result<bool> Exists() override {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return core::Fail(core::SysError("open", path_, errno));
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return core::Fail(core::SysError("read", path_, err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return detail::DesktopEntryEnabled(text);
  }

  core::Result<void> Make() override {
    auto text = detail::DesktopEntryText(program_);
    if (!text) return core::Fail(text.error());
    if (auto made = makeFolders(folder_); !made) return made;
    // Written beside and renamed over: a session reading the folder at that
    // moment sees the old entry or the new one.
    const std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return core::Fail(core::SysError("open", tmp, errno));
    for (std::size_t done = 0; done < text->size();) {
      ssize_t n = ::write(fd, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return core::Fail(core::SysError("write", tmp, err));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return core::Fail(core::SysError("rename", path_, err));
    }
    return {};
  }

  core::Result<void> Remove() override {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      return core::Fail(core::SysError("remove", path_, errno));
    return {};
  }

 private:
  // The folder and those above it, private to the user where made here.
  static core::Result<void> makeFolders(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
      if (at != folder.size() && folder[at] != '/') continue;
      std::string part = folder.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        return core::Fail(core::SysError("mkdir", part, errno));
    }
    return {};
  }

  const std::string folder_, program_, path_;
};

}  // namespace

std::shared_ptr<Entry> NewXdgEntry(std::string folder, std::string program) {
  return std::make_shared<XdgEntry>(std::move(folder), std::move(program));
}

core::Result<std::shared_ptr<Entry>> ForThisProgram() {
  auto config = dir::UserConfigDir();
  if (!config) return core::Fail(core::Wrap("no autostart folder", config.error()));
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return core::Fail(core::SysError("readlink", "/proc/self/exe", errno));
  return NewXdgEntry(*config + "/autostart", std::string(self, static_cast<std::size_t>(n)));
}

}  // namespace tavrin::autostart
