#if !defined(_WIN32)
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QString>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/trash.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

// The folder that holds the home Trash ($XDG_DATA_HOME, else
// ~/.local/share), or its nearest existing parent: its device is the one the
// home Trash lives on.
bool home_trash_device(dev_t* dev) {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
    base = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    base = fs::path(h) / ".local" / "share";
  else
    return false;
  for (fs::path p = base; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      *dev = st.st_dev;
      return true;
    }
    if (p == p.parent_path()) break;
  }
  return false;
}

// Whether QFile::moveToTrash would use the home Trash for `path`: it takes
// a file for "outside the home volume" when its mount (QStorageInfo: the
// device and the mount point) differs from the home folder's, and then uses
// a trash folder at the top of the file's mount (".Trash-<uid>"). Volumes
// are told apart exactly as it does, so a bind mount of the home device (the
// same device, another mount point) counts as another volume too.
bool on_home_mount(const QString& path) {
  const QStorageInfo file(QFileInfo(path).absoluteFilePath());
  const QStorageInfo home(QDir::home());
  return file.isValid() && home.isValid() && file == home;
}

class FreedesktopTrash final : public Trash {
 public:
  void move_to_trash(const fs::path& p) override {
    // A file on another volume would go to that volume's own trash folder,
    // which lands inside a linked folder that is the top of a volume (or of
    // a bind mount), where the next scan would find the deleted file again.
    // Such files are refused here, so they go to the keep folder. The home
    // Trash must also be on the file's device, or the move would have to
    // copy.
    struct stat st{};
    dev_t home{};
    if (::lstat(p.c_str(), &st) != 0)
      throw_os_error(errno, "cannot move " + p.string() + " to the Trash");
    const QString path = QString::fromStdString(p.string());
    if (!home_trash_device(&home) || st.st_dev != home || !on_home_mount(path))
      throw_os_error(EXDEV, "cannot move " + p.string() +
                                " to the Trash: it is not on the Trash's volume");
    // QFile::moveToTrash writes the .trashinfo record and moves the file
    // into $XDG_DATA_HOME/Trash.
    if (!QFile::moveToTrash(path))
      throw_os_error(EIO, "cannot move " + p.string() + " to the Trash");
  }
};

}  // namespace

Trash& system_trash() {
  static FreedesktopTrash trash;
  return trash;
}

}  // namespace qvn::platform
#endif
