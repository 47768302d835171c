#pragma once
// The folder dialog: adds a folder link, or changes how an existing one
// syncs. It collects the folder on this computer, where it syncs to (the
// cloud, a NAS share or both), which cloud folder (a new one named like the
// local folder, one picked in the account's tree, or the whole account),
// the NAS folder and the mode, checks them on OK and hands back the link
// record. It stores nothing itself.
//
// Adding (the caller appends the record and saves):
//   FolderDialog dlg(window, cfg, svc.api());
//   if (dlg.exec() == QDialog::Accepted && dlg.result_link) {
//     Json links = cfg.links();  links.push_back(*dlg.result_link);
//     cfg.set("links", links);
//   }
// Editing (a copy of the record; the caller puts it in place of the link
// with the same id, and forgets the link's NAS pair when its NAS folder
// changed, so the old folder's base never meets the new one):
//   FolderDialog dlg(window, cfg, svc.api(), link);
//   if (dlg.exec() == QDialog::Accepted) {
//     if (dlg.nas_path_changed()) state.forget_link(id + ":nas");
//     ...replace the record with *dlg.link...
//   }
//
// Threads: the GUI thread, except the background jobs: the cloud tree's
// fetch, the checks on OK (they ask the disk, and a NAS share may be slow
// to answer) and the making of a new cloud folder. Their results are
// dropped once the dialog has closed (or is gone).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"
#include "ui/folder_tree.h"

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qvn {
class Config;
class FilesAPI;
}  // namespace qvn

namespace qvn::ui {

// The folder pickers' prompt; tests put their own in its place. An empty
// result means the user cancelled.
struct FolderPrompts {
  std::function<QString(QWidget* parent, const QString& caption, const QString& start_dir)>
      existing_folder;
};
// The prompts in use (GUI thread only); QFileDialog's by default.
FolderPrompts& folder_prompts();

class FolderDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* WHOLE_ACCOUNT = "My Files (everything in your account)";
  // The tree's one item while the account's folders load.
  static constexpr const char* LOADING = "Loading…";

  // Add mode without `link`, edit mode with the record to change. `api`
  // may be null only for an edit (an edit never asks the service). `cfg`
  // is shared and must outlive the dialog; the dialog only reads `links`.
  FolderDialog(QWidget* parent, Config& cfg, std::shared_ptr<FilesAPI> api,
               std::optional<Json> link = std::nullopt);

  Config& cfg;
  const std::shared_ptr<FilesAPI> api;
  // Edit mode: the record being changed; after an accepted edit it holds
  // the new mode, target and nas_path, everything else as given.
  std::optional<Json> link;

  QLineEdit* local;
  QPushButton* local_btn;
  QComboBox* target;      // item data: the link's `target`
  QRadioButton* new_remote;
  QRadioButton* old_remote;
  QTreeWidget* tree;      // item data (Qt::UserRole): the folder id
  QLineEdit* nas;
  QPushButton* nas_btn;
  QWidget* nas_row;
  QComboBox* mode;        // item data: the link's `mode`
  QLabel* msg;            // the last failure, plain text
  QDialogButtonBox* buttons;

  // Add mode: the new link record, set just before an add is accepted.
  std::optional<Json> result_link;

  bool editing() const { return edit_; }
  // After an accepted edit: the link's NAS folder text changed.
  bool nas_path_changed() const;

  void update_rows();
  // Starts the background fetch of the account's folders (add mode).
  void load_tree();
  void pick_local();
  void pick_nas();
  // The OK handler: reads the form, checks it in the background, then
  // accepts (or asks, or makes the cloud folder first).
  void accept_it();

  // The folder id an item stands for; nullopt for the whole account.
  static std::optional<Id> item_id(const QTreeWidgetItem* item);

  void done(int r) override;

 private:
  // What OK read from the form; the record is built from these values even
  // when the form changes while the checks or the new folder run.
  struct Form {
    std::string local;  // absolute form; empty when the field was
    std::string target;
    std::string mode;
    std::string nas;
    bool new_remote = false;
    bool has_item = false;  // a tree item was current
    std::optional<Id> item_id;
    std::string item_text;
  };

  void build(const std::vector<PlacedFolder>& folders);
  void checked(const Form& f, const std::string& problem, const std::string& canonical_local);
  void make_cloud_folder(const Form& f, const std::string& name);
  void finish_add(Json record);

  bool edit_ = false;
  bool closed_ = false;  // accepted or rejected: late results are dropped
  std::string old_nas_;
};

}  // namespace qvn::ui
