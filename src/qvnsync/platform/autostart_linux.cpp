// Sign-in entries on Linux and other free desktops: an XDG autostart
// desktop entry, written through a temporary file and an atomic rename.
#if !defined(_WIN32)
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/autostart.h"
#include "qvnsync/platform/fs.h"

namespace fs = std::filesystem;

namespace qvn::platform {

std::string running_executable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw_os_error(errno, "cannot find the running program (/proc/self/exe)");
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

void write_login_entry(const std::string& name, const std::vector<std::string>& command) {
  const std::string text = desktop_entry(command);  // refuses what no entry can hold
  const fs::path target = desktop_entry_path(name);
  const fs::path dir = target.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_os_error(ec.value(), "cannot create the folder " + dir.string());
  AtomicWriteOptions opt;
  opt.mode = 0644;
  opt.exclusive = true;  // never write through a link left at the temporary name
  write_file_atomic(target, dir / ("." + name + ".desktop.tmp"), text, opt);
}

void remove_login_entry(const std::string& name) {
  const fs::path target = desktop_entry_path(name);
  if (::unlink(target.c_str()) == 0) {
    fsync_dir(target.parent_path());
    return;
  }
  if (errno == ENOENT || errno == ENOTDIR) return;  // no entry there
  throw_os_error(errno, "cannot remove " + target.string());
}

}  // namespace qvn::platform
#endif
