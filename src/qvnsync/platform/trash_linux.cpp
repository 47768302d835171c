#if !defined(_WIN32)
#include <QFile>
#include <QString>

#include <cerrno>
#include <system_error>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/trash.h"

namespace qvn::platform {
namespace {

class FreedesktopTrash final : public Trash {
 public:
  void move_to_trash(const std::filesystem::path& p) override {
    const QString path = QString::fromStdString(p.string());
    // QFile::moveToTrash writes the .trashinfo record and moves the file
    // into $XDG_DATA_HOME/Trash (or the volume's own trash).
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
