/*
 * Builds the folder form and turns a confirmed one into a link record. OK takes a snapshot of the
 * form, has check_folders run on it in a background job, and passes the outcome to checked(). From
 * there an edit writes its three fields into `link`, while an add builds a new record, after a
 * question for the whole account or after a job that makes the cloud folder. A failure leaves the
 * dialog open with a message. Every late result looks at closed_ first, which done() sets on each
 * way out.
 */
#include "ui/folder_dialog.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "qvnsync/api/files_api.h"
#include "qvnsync/paths.h"
#include "qvnsync/product.h"
#include "qvnsync/sides/cloud_tree.h"
#include "qvnsync/storage/config.h"
#include "ui/folder_checks.h"
#include "ui/folder_paths.h"
#include "ui/kit.h"
#include "ui/texts.h"

namespace qvn::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Empty when the current folder can't be read; the error_code overload reports that without
// throwing.
std::string current_folder() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : from_fs(cwd);
}

// Any job that needs the service fails this way without a client.
std::shared_ptr<FilesAPI> need(const std::shared_ptr<FilesAPI>& api) {
  if (!api) throw std::runtime_error("This computer is not signed in.");
  return api;
}

// Number and text ids are stored as different QVariant types so that item_id() can rebuild the
// same kind: 42 goes in as a qlonglong, "42" as a QString.
QVariant id_data(const Id& id) {
  if (id.is_int()) return QVariant(static_cast<qlonglong>(id.as_int()));
  return QVariant(q(id.as_text()));
}

// findData gives -1 for a value that no entry carries, and the box then shows its first entry:
// "cloud" for the target, "sync" for the mode. OK reads the box, so an accepted edit stores that
// entry.
void select_data(QComboBox* box, const std::string& value) {
  const int i = box->findData(q(value));
  box->setCurrentIndex(i < 0 ? 0 : i);
}

}  // namespace

// One object for the whole process, handed out by reference, so a replaced prompt stays in place
// for later dialogs too.
FolderPrompts& folder_prompts() {
  static FolderPrompts p{[](QWidget* parent, const QString& caption, const QString& dir) {
    return QFileDialog::getExistingDirectory(parent, caption, dir);
  }};
  return p;
}

// Widgets are created without a parent; adding them to a layout that is installed on a group box
// or the dialog gives them one, and the dialog deletes them with itself. The signals are connected
// only once all widgets exist.
FolderDialog::FolderDialog(QWidget* parent, Config& cfg_, std::shared_ptr<FilesAPI> api_,
                           std::optional<Json> link_)
    : QDialog(parent), cfg(cfg_), api(std::move(api_)), link(std::move(link_)) {
  edit_ = link.has_value();
  if (edit_ && !link->is_object()) throw std::invalid_argument("a link record must be an object");
  // Kept apart because an accepted edit overwrites nas_path in `link`, and nas_path_changed()
  // needs the earlier text to compare with.
  if (edit_) old_nas_ = text_of(*link, "nas_path");
  setWindowTitle(edit_ ? "Edit folder" : "Add a folder to sync");
  setMinimumWidth(620);
  auto* lay = new QVBoxLayout(this);

  auto* here = new QGroupBox("On this computer");
  auto* hl = new QHBoxLayout(here);
  local = new QLineEdit(edit_ ? q(text_of(*link, "local")) : QString());
  local->setPlaceholderText("Choose the folder on this computer…");
  local_btn = flat(new QPushButton("Choose…"));
  hl->addWidget(local);
  hl->addWidget(local_btn);
  lay->addWidget(here);

  auto* where = new QGroupBox("Keep it in sync with");
  auto* form = new QFormLayout(where);
  target = new QComboBox;
  target->addItem("Quilvane Files (cloud)", "cloud");
  target->addItem("A NAS share", "nas");
  target->addItem("Both: cloud and NAS", "both");
  form->addRow("Where", target);
  // Both radio buttons end up with the same parent, the group box, which is what makes Qt treat
  // them as exclusive: checking one clears the other.
  new_remote = new QRadioButton("A new folder in My Files with the same name");
  new_remote->setChecked(true);
  old_remote = new QRadioButton("This folder in Quilvane Files:");
  form->addRow(new_remote);
  form->addRow(old_remote);
  tree = new QTreeWidget;
  tree->setHeaderHidden(true);
  tree->setColumnCount(1);
  tree->setMinimumHeight(170);
  form->addRow(tree);
  nas_row = new QWidget;
  auto* nl = new QHBoxLayout(nas_row);
  nl->setContentsMargins(0, 0, 0, 0);
  nas = new QLineEdit(edit_ ? q(old_nas_) : QString());
  nas->setPlaceholderText("\\\\mynas\\share\\folder   or   /Volumes/share/folder");
  nas_btn = flat(new QPushButton("Choose…"));
  nl->addWidget(nas);
  nl->addWidget(nas_btn);
  form->addRow("NAS folder", nas_row);
  lay->addWidget(where);

  auto* how = new QGroupBox("How");
  auto* wl = new QVBoxLayout(how);
  mode = new QComboBox;
  mode->addItem("Two-way sync - changes on either side are copied to the other", "sync");
  mode->addItem("Backup only - copies from this computer; never deletes or downloads", "backup");
  wl->addWidget(mode);
  lay->addWidget(how);

  msg = new QLabel;
  msg->setTextFormat(Qt::PlainText);  // paths and the service's texts, never markup
  msg->setStyleSheet("color:#ffb6c0");
  msg->setWordWrap(true);
  lay->addWidget(msg);
  buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  lay->addWidget(buttons);

  connect(local_btn, &QPushButton::clicked, this,
          [this] { guarded("folder dialog: choose local", [this] { pick_local(); }); });
  connect(nas_btn, &QPushButton::clicked, this,
          [this] { guarded("folder dialog: choose NAS", [this] { pick_nas(); }); });
  // OK leads to accept_it(), not to accept(): the dialog must stay open until the background
  // checks have passed.
  connect(buttons, &QDialogButtonBox::accepted, this,
          [this] { guarded("folder dialog: OK", [this] { accept_it(); }); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Any click on an item, the whole account's included, picks that folder.
  connect(tree, &QTreeWidget::itemClicked, this, [this] { old_remote->setChecked(true); });

  // An edit can't move either end of the link's cloud pair, so both are shown but locked. The
  // account's tree is hidden and never loaded, which is why an edit works without a client.
  if (edit_) {
    local->setEnabled(false);
    new_remote->setEnabled(false);
    old_remote->setChecked(true);
    old_remote->setText("Quilvane Files folder: " + q(text_of(*link, "remote_name")) +
                        " (remove and add again to change)");
    tree->hide();
    select_data(target, text_of(*link, "target"));
    select_data(mode, text_of(*link, "mode"));
  } else {
    load_tree();
  }
  connect(target, &QComboBox::currentIndexChanged, this,
          [this] { guarded("folder dialog: rows", [this] { update_rows(); }); });
  // Called by hand because the boxes were filled before the signal was connected, and in add mode
  // the target hasn't changed at all.
  update_rows();
}

// Compares text, not folders: "/mnt/a" changed to "/mnt/a/" counts as a change, while switching
// the target to "cloud" with the NAS text left alone does not.
bool FolderDialog::nas_path_changed() const {
  return edit_ && result() == QDialog::Accepted && link &&
         text_of(*link, "nas_path") != old_nas_;
}

// "both" enables the NAS row and, when adding, the cloud rows; "nas" enables the NAS row only.
// Disabled fields keep their content, and accept_it() still reads it.
void FolderDialog::update_rows() {
  const QString t = target->currentData().toString();
  nas_row->setEnabled(t == "nas" || t == "both");
  const bool cloud = !edit_ && (t == "cloud" || t == "both");
  new_remote->setEnabled(cloud);
  old_remote->setEnabled(cloud);
  tree->setEnabled(cloud);
}

void FolderDialog::load_tree() {
  // Until the folders arrive; it can never be picked.
  tree->clear();
  auto* waiting = new QTreeWidgetItem(QStringList{LOADING});
  waiting->setFlags(Qt::NoItemFlags);
  tree->addTopLevelItem(waiting);
  // The job holds its own copy of the client pointer and touches no widget; only the two callbacks
  // do.
  bg(
      this,
      [client = api] {
        CloudTree t(need(client));
        t.refresh();
        return order_folders(t.folders);
      },
      [this](std::vector<PlacedFolder> folders) {
        if (!closed_) build(folders);
      },
      [this](const QString& text) {
        if (closed_) return;
        tree->clear();
        msg->setText("Couldn't load your Quilvane Files folders: " + text);
      });
}

// A parent must come before its children in `folders`, since items.at() throws for one not placed
// yet. The top item gets no id, and that absence is what marks the whole account.
void FolderDialog::build(const std::vector<PlacedFolder>& folders) {
  tree->clear();
  auto* top = new QTreeWidgetItem(QStringList{WHOLE_ACCOUNT});
  tree->addTopLevelItem(top);
  std::unordered_map<Id, QTreeWidgetItem*> items;
  for (const PlacedFolder& f : folders) {
    QTreeWidgetItem* parent = f.parent ? items.at(*f.parent) : top;
    auto* it = new QTreeWidgetItem(parent, QStringList{q(f.name)});
    it->setData(0, Qt::UserRole, id_data(f.id));
    items[f.id] = it;
  }
  top->setExpanded(true);
}

// A null item gives nullopt as well, so a caller must first know that an item was picked before
// reading nullopt as the whole account.
std::optional<Id> FolderDialog::item_id(const QTreeWidgetItem* item) {
  const QVariant v = item ? item->data(0, Qt::UserRole) : QVariant();
  if (!v.isValid()) return std::nullopt;
  if (v.typeId() == QMetaType::QString) return Id(v.toString().toStdString());
  return Id(static_cast<std::int64_t>(v.toLongLong()));
}

void FolderDialog::pick_local() {
  const QString d = folder_prompts().existing_folder(this, "Folder on this computer",
                                                     QDir::homePath());
  if (!d.isEmpty()) local->setText(d);
}

void FolderDialog::pick_nas() {
  const QString start = nas->text().isEmpty() ? QDir::homePath() : nas->text();
  const QString d = folder_prompts().existing_folder(this, "Folder on the NAS share", start);
  if (!d.isEmpty()) nas->setText(d);
}

void FolderDialog::accept_it() {
  Form f;
  // An edit keeps the link's own folder: that is the one to check.
  const QString typed = edit_ ? q(text_of(*link, "local")) : local->text();
  // An empty field stays empty instead of being resolved against the current folder, so that
  // check_folders answers "Choose a folder on this computer."
  const std::string trimmed = typed.trimmed().toStdString();
  f.local = trimmed.empty() ? std::string() : absolute_form(trimmed, current_folder());
  f.target = target->currentData().toString().toStdString();
  f.mode = mode->currentData().toString().toStdString();
  f.nas = nas->text().trimmed().toStdString();
  f.new_remote = new_remote->isChecked();
  // Only a folder counts: "Loading…" is no choice (least of all the
  // whole account, which an item without an id stands for).
  if (QTreeWidgetItem* it = tree->currentItem(); it && (it->flags() & Qt::ItemIsSelectable)) {
    f.has_item = true;
    f.item_id = item_id(it);
    f.item_text = it->text(0).toStdString();
  }

  FolderChoice c;
  c.local = f.local;
  c.target = f.target;
  c.nas = f.nas;
  c.links = cfg.links();
  // Without its id the edited link would be compared with itself and refused as an overlap.
  if (edit_ && link->contains("id")) c.editing_id = (*link)["id"];
  // The job works on its own copy of the choice, mutable so that it can fill in the two folders
  // there.
  bg(
      this,
      [c]() mutable {
        c.home = from_fs(home_dir());
        c.data = from_fs(data_dir());
        return check_folders(c);
      },
      [this, f](FolderCheck r) { checked(f, r.problem, r.canonical_local); },
      [this](const QString& text) {
        if (!closed_) msg->setText(text);
      });
}

// Back on the dialog with the outcome of the checks. The order of the cases matters: an edit never
// reaches the cloud choices, and a NAS-only link ignores whatever the radio buttons and tree hold.
void FolderDialog::checked(const Form& f, const std::string& problem,
                           const std::string& canonical_local) {
  if (closed_) return;
  if (!problem.empty()) {
    msg->setText(q(problem));
    return;
  }
  if (edit_) {
    (*link)["mode"] = f.mode;
    (*link)["target"] = f.target;
    (*link)["nas_path"] = f.nas;
    accept();
    return;
  }
  if (f.target == "nas") {
    finish_add(new_link(f.local, std::nullopt, "", f.mode, f.target, f.nas));
    return;
  }
  if (f.new_remote) {
    // The name comes from the canonical path, links followed: if /home/u/docs is a link to
    // /data/Papers, the cloud folder is called "Papers", while the record is still built with the
    // path as given.
    make_cloud_folder(f, last_component(canonical_local));
    return;
  }
  if (!f.has_item) {
    msg->setText("Pick a folder in Quilvane Files, or choose a new folder.");
    return;
  }
  if (!f.item_id) {
    const auto answer = QMessageBox::question(
        this, APP_NAME,
        "Sync your WHOLE Quilvane Files account into this folder? That can be a lot of data.");
    // The question runs its own event loop, in which the dialog may have been closed, so closed_
    // is looked at again.
    if (answer != QMessageBox::Yes || closed_) return;
  }
  finish_add(new_link(f.local, f.item_id, f.item_text, f.mode, f.target, f.nas));
}

// The folder has to exist before the record can be built, because the record needs the id from the
// service's answer. On failure the dialog stays open and no record is set.
void FolderDialog::make_cloud_folder(const Form& f, const std::string& name) {
  bg(
      this,
      [client = api, name] { return record_id(need(client)->mkdir(std::nullopt, name), "folder"); },
      [this, f, name](Id id) {
        // made: the record carries the name asked for, not the answer's.
        if (!closed_) finish_add(new_link(f.local, id, name, f.mode, f.target, f.nas));
      },
      [this](const QString& text) {
        if (!closed_) msg->setText(text);
      });
}

void FolderDialog::finish_add(Json record) {
  // Set before accept(), since the caller reads it as soon as exec() returns.
  result_link = std::move(record);
  accept();
}

// QDialog sends accept(), reject() and closing the window through here, so one override catches
// them all.
void FolderDialog::done(int r) {
  closed_ = true;
  QDialog::done(r);
}

}  // namespace qvn::ui
