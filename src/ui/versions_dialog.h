#pragma once
// The old versions dialog: lists the versions the file service keeps of one
// synced file, makes one of them the current version in the cloud
// ("Restore this version", then a sync so it comes here) or saves one as a
// separate file on this computer ("Save a copy…").
//
//   VersionsDialog dlg(window, svc, link, "/home/ann/Docs/report.docx");
//   dlg.exec();
//
// The file is found in the base of the link's cloud pair by its path key,
// with one single-row read. A file without a cloud id there (never synced)
// gets a message, disabled buttons and no request.
//
// A saved copy is downloaded into a ".qvndl-" temporary file beside the
// chosen path and renamed over it only once its checksum passed; a failure
// leaves a file already there untouched and removes the temporary file.
//
// The buttons act on the list's current item only while it is selected: a
// list that merely has keyboard focus acts on nothing. Neither button is a
// default button, so Return never restores.
//
// Threads: the GUI thread, except the requests, which run as background
// jobs (`bg`) that read the service's client when they start. A job runs to
// its end after the dialog has gone; its results are then dropped, except
// that a finished restore still asks the service for a sync.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QString>

#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"
#include "qvnsync/storage/state.h"
#include "ui/folder_paths.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace qvn {
class FilesAPI;
class SyncControl;
}  // namespace qvn

namespace qvn::ui {

// The file prompts of old versions: which file to ask about (the window's
// "Old versions…") and where to save a copy; tests put their own in their
// place. An empty result means the user cancelled.
struct VersionsPrompts {
  std::function<QString(QWidget* parent, const QString& caption, const QString& suggested)>
      save_file;
  std::function<QString(QWidget* parent, const QString& caption, const QString& start_dir)>
      open_file;
};
// The prompts in use (GUI thread only); QFileDialog's by default.
VersionsPrompts& versions_prompts();

// The "/"-separated path of `path` inside the folder `local`, both taken
// as absolute, normalised texts in `style`'s rules; nullopt when `path`
// does not lie inside `local`.
std::optional<std::string> path_inside(std::string_view path, std::string_view local,
                                       PathStyle style = NATIVE_STYLE);

// Downloads version `version_id` of file `fid` into a new ".qvndl-"
// temporary file beside `target`, checks it against `sha` (lower-case hex
// SHA-256; the server's header when empty), then renames it over `target`
// and syncs the folder. On any failure the temporary file is removed,
// `target` is as it was, and the failure reaches the caller.
void save_version_copy(FilesAPI& api, const Id& fid, const Id& version_id,
                       const std::string& sha, const std::filesystem::path& target);

class VersionsDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* NEVER_SYNCED =
      "This file hasn't been synced with Quilvane Files yet.";
  static constexpr const char* NO_VERSIONS =
      "No old versions yet. The server keeps the last 5 versions each time the file changes.";

  // `svc` must outlive the dialog's jobs (the service lives as long as the
  // program). `link` is the link record; `path` the file's absolute path
  // (UTF-8; names that are not valid UTF-8 are shown with replacement
  // characters).
  VersionsDialog(QWidget* parent, SyncControl& svc, const Json& link, std::string path);

  SyncControl& svc;
  const Json link;
  const std::string path;
  // The file's row in the base of the link's cloud pair; nullopt when none.
  std::optional<BaseRow> row;
  QLabel* title;  // the relative path, bold
  QListWidget* list;  // item data (Qt::UserRole): the version record as JSON text
  QPushButton* restore_btn;
  QPushButton* save_btn;
  QLabel* msg;  // plain text
  // The file's current record in the cloud; set by fill().
  std::optional<Json> cur;

  // Shows a versions answer (the success handler of the request).
  void fill(const Json& answer);
  // The version record of the current item while it is selected.
  std::optional<Json> _sel() const;
  void restore();
  void save();

 private:
  void load(const Id& rid);
};

}  // namespace qvn::ui
