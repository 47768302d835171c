#if !defined(_WIN32)
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QString>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/trash.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

// The home Trash as QFile::moveToTrash finds it ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash); empty when that is no absolute path, which the
// move would take from the working folder.
fs::path home_trash() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const fs::path p = QFile::encodeName(data).toStdString();
  return p.is_absolute() ? p / "Trash" : fs::path();
}

struct stat status_of(const fs::path& p, const std::string& what) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) throw_os_error(errno, what);
  return st;
}

// Makes the folder `dir` and every missing folder above it, each for this
// user alone (0700), as the Trash's own rules ask. Where one is missing the
// move would otherwise not fail but put the file in "files" and "info"
// below the working folder.
void make_private_dirs(const fs::path& dir, const std::string& what) {
  std::vector<fs::path> missing;
  for (fs::path p = dir;; p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) throw_os_error(errno, what);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno, what);
  if (!S_ISDIR(status_of(dir, what).st_mode)) throw_os_error(ENOTDIR, what);
}

bool same_folder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    const std::string what = "cannot move " + p.string() + " to the Trash";
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) throw_os_error(errno, what);
    const fs::path trash = home_trash();
    if (trash.empty()) throw_os_error(ENOENT, what + ": no data folder");
    make_private_dirs(trash / "files", what);
    make_private_dirs(trash / "info", what);
    const struct stat files = status_of(trash / "files", what);
    // A file on another volume would go to that volume's own trash folder,
    // which lands inside a linked folder that is the top of a volume (or of
    // a bind mount), where the next scan would find the deleted file again.
    // Such files are refused here, so they go to the keep folder. The home
    // Trash must also be on the file's device, or the move would have to
    // copy.
    const QString path = QString::fromStdString(p.string());
    if (st.st_dev != files.st_dev || !on_home_mount(path))
      throw_os_error(EXDEV, what + ": it is not on the Trash's volume");
    // QFile::moveToTrash writes the .trashinfo record and moves the file
    // into the home Trash.
    QString moved_to;
    if (!QFile::moveToTrash(path, &moved_to)) throw_os_error(EIO, what);
    check_arrived(p, QFile::encodeName(moved_to).toStdString(), files, what);
  }

 private:
  // The file must now be in the home Trash's "files" folder. Anywhere else
  // it is put back where it was, the record written for it removed, and
  // the move is a failure (the keep folder takes the file).
  static void check_arrived(const fs::path& p, const fs::path& at, const struct stat& files,
                            const std::string& what) {
    struct stat st{}, parent{};
    const bool there = !at.empty() && ::lstat(at.c_str(), &st) == 0;
    if (there && ::stat(at.parent_path().c_str(), &parent) == 0 && same_folder(parent, files)) return;
    if (!there) throw_os_error(EIO, what);
    if (::link(at.c_str(), p.c_str()) != 0)
      throw_os_error(errno, what + ": it went to " + at.string() + " instead");
    ::unlink(at.c_str());
    const fs::path folder = at.parent_path();
    if (folder.filename() == "files")
      ::unlink((folder.parent_path() / "info" / (at.filename().string() + ".trashinfo")).c_str());
    throw_os_error(EIO, what + ": it did not reach the Trash");
  }
};

}  // namespace

Trash& system_trash() {
  static FreedesktopTrash trash;
  return trash;
}

}  // namespace qvn::platform
#endif
