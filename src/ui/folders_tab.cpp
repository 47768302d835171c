// The Folders tab: a row per link and the five folder buttons; the
// buttons' actions are in folder_actions.cpp.
#include "ui/folders_tab.h"

#include <filesystem>
#include <system_error>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/config.h"
#include "ui/folder_paths.h"
#include "ui/kit.h"
#include "ui/texts.h"

namespace qvn::ui {

namespace {

// A target outside the three known ones is shown as its own text instead of failing the row.
QString target_name(const std::string& target) {
  if (target == "cloud") return "Quilvane Files";
  if (target == "nas") return "NAS";
  if (target == "both") return "Quilvane Files + NAS";
  return shown(target);
}

bool is_folder(const std::string& local) {
  std::error_code ec;
  // With the error code this overload reports a failed query as false, so an unreachable folder
  // reads as missing instead of throwing.
  return std::filesystem::is_directory(to_fs(local), ec);
}

// The row of a readable record; raises (Json::exception) on a record it
// cannot read.
FolderRow read_row(const Json& link, const std::vector<std::string>& pending_keys) {
  // at() raises for an absent field and get() for a wrong type; folder_row catches both, so one
  // bad record costs only its own row.
  const auto id = link.at("id").get<std::string>();
  const auto local = link.at("local").get<std::string>();
  const auto target = link.at("target").get<std::string>();
  const auto mode = link.at("mode").get<std::string>();

  FolderRow row;
  row.local = shown(local);
  row.target = target_name(target);
  if (target == "cloud" || target == "both") {
    // The field must exist for a cloud target, but null is allowed and, like an empty name, stands
    // for the top, "My Files".
    const Json& name = link.at("remote_name");
    const std::string n = name.is_null() ? std::string() : name.get<std::string>();
    row.target += " › " + (n.empty() ? QString("My Files") : shown(n));
  }
  if (target == "nas" || target == "both") {
    std::string nas;
    // Unlike remote_name this field may be absent; absent or null leaves the text between the
    // brackets empty, while another type than text still raises.
    if (auto it = link.find("nas_path"); it != link.end() && !it->is_null()) {
      nas = it->get<std::string>();
    }
    row.target += "  [" + shown(nas) + "]";
  }
  // Any mode other than "sync" is shown as a backup.
  row.how = mode == "sync" ? "Two-way sync" : "Backup only";

  // The colon ends the id, so the link "1" does not claim a key such as "12:x".
  const std::string prefix = id + ":";
  bool waiting = false;
  for (const auto& k : pending_keys) {
    if (k.starts_with(prefix)) {
      waiting = true;
      break;
    }
  }
  // A held key outranks the folder check: the disk is asked only when nothing waits, and a missing
  // folder with a held key still shows "Waiting for you".
  row.status = waiting ? "Waiting for you" : is_folder(local) ? "On" : "Folder missing!";
  return row;
}

}  // namespace

FolderRow folder_row(const Json& link, const std::vector<std::string>& pending_keys) {
  try {
    // Only Json exceptions become a placeholder row; anything else passes on to the caller.
    return read_row(link, pending_keys);
  } catch (const Json::exception&) {
    const QString local = shown_text(link, "local");
    return {local.isEmpty() ? QString("Unknown folder") : local, "—", "—",
            "Can't read this folder's settings"};
  }
}

// Builds the widgets and their connections only; the table has no rows until refresh() is called.
// The widgets are created without a parent and pass to the tab through its layout.
FoldersTab::FoldersTab(Config& cfg, SyncControl& svc, QWidget* parent)
    : QWidget(parent), cfg_(cfg), svc_(svc) {
  auto* lay = new QVBoxLayout(this);

  table = new QTableWidget(0, 4);
  table->setHorizontalHeaderLabels({"On this computer", "Syncs with", "How", "Status"});
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->verticalHeader()->setVisible(false);
  // A long path keeps its start and the folder's own name; the whole text
  // is each cell's tooltip.
  table->setTextElideMode(Qt::ElideMiddle);
  table->setWordWrap(false);  // a wrapped cell would cut its last line at the end
  lay->addWidget(table);

  auto* buttons = new QHBoxLayout;
  add_btn = new QPushButton("Add folder…");
  edit_btn = flat(new QPushButton("Change…"));
  open_btn = flat(new QPushButton("Open folder"));
  versions_btn = flat(new QPushButton("Old versions…"));
  remove_btn = flat(new QPushButton("Stop syncing"));
  const std::pair<QPushButton*, void (FoldersTab::*)()> actions[] = {
      {add_btn, &FoldersTab::add_folder},     {edit_btn, &FoldersTab::edit_folder},
      {open_btn, &FoldersTab::open_folder},   {versions_btn, &FoldersTab::versions},
      {remove_btn, &FoldersTab::remove_folder},
  };
  for (const auto& [btn, action] : actions) {
    buttons->addWidget(btn);
    // The action is captured by value because the array ends with the constructor. With the tab as
    // context, the connection goes when the tab does.
    connect(btn, &QPushButton::clicked, this,
            [this, action] { guarded("window: folder action", [&] { (this->*action)(); }); });
  }
  buttons->addStretch(1);
  lay->addLayout(buttons);
}

void FoldersTab::refresh() {
  // Dropping all rows deletes their items and with them the selection, so an id needed afterwards
  // has to be read before refresh().
  table->setRowCount(0);
  // Fetched once, before the loop, so that every row is judged against the same set of held keys.
  const std::vector<std::string> pending = svc_.pending_keys();
  const Json links = cfg_.links();
  for (const Json& link : links) {
    const FolderRow row = folder_row(link, pending);
    const QString id = shown_text(link, "id");
    const int r = table->rowCount();
    table->insertRow(r);
    const QString texts[] = {row.local, row.target, row.how, row.status};
    for (int c = 0; c < 4; ++c) {
      // setItem hands the item to the table, which deletes it when its row goes.
      auto* item = new QTableWidgetItem(texts[c]);
      item->setToolTip(texts[c]);
      item->setData(Qt::UserRole, id);
      table->setItem(r, c, item);
    }
  }
}

}  // namespace qvn::ui
