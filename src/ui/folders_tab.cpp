// The Folders tab: a row per link, the five folder buttons, and the window's
// one reload, refresh_all.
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
#include "ui/main_window.h"

namespace qvn::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString target_name(const std::string& target) {
  if (target == "cloud") return "Quilvane Files";
  if (target == "nas") return "NAS";
  if (target == "both") return "Quilvane Files + NAS";
  return qs(target);
}

bool is_folder(const std::string& local) {
  std::error_code ec;
  return std::filesystem::is_directory(to_fs(local), ec);
}

}  // namespace

FolderRow folder_row(const Json& link, const std::vector<std::string>& pending_keys) {
  const auto id = link.at("id").get<std::string>();
  const auto local = link.at("local").get<std::string>();
  const auto target = link.at("target").get<std::string>();
  const auto mode = link.at("mode").get<std::string>();

  FolderRow row;
  row.local = qs(local);
  row.target = target_name(target);
  if (target == "cloud" || target == "both") {
    const Json& name = link.at("remote_name");
    const std::string n = name.is_null() ? std::string() : name.get<std::string>();
    row.target += " › " + (n.empty() ? QString("My Files") : qs(n));
  }
  if (target == "nas" || target == "both") {
    std::string nas;
    if (auto it = link.find("nas_path"); it != link.end() && !it->is_null()) {
      nas = it->get<std::string>();
    }
    row.target += "  [" + qs(nas) + "]";
  }
  row.how = mode == "sync" ? "Two-way sync" : "Backup only";

  const std::string prefix = id + ":";
  bool waiting = false;
  for (const auto& k : pending_keys) {
    if (k.starts_with(prefix)) {
      waiting = true;
      break;
    }
  }
  row.status = waiting ? "Waiting for you" : is_folder(local) ? "On" : "Folder missing!";
  return row;
}

void MainWindow::_folders_tab() {
  auto* page = new QWidget;
  auto* lay = new QVBoxLayout(page);

  table = new QTableWidget(0, 4);
  table->setHorizontalHeaderLabels({"On this computer", "Syncs with", "How", "Status"});
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->verticalHeader()->setVisible(false);
  lay->addWidget(table);

  auto* buttons = new QHBoxLayout;
  add_btn = new QPushButton("Add folder…");
  edit_btn = flat(new QPushButton("Change…"));
  open_btn = flat(new QPushButton("Open folder"));
  versions_btn = flat(new QPushButton("Old versions…"));
  remove_btn = flat(new QPushButton("Stop syncing"));
  const std::pair<QPushButton*, void (MainWindow::*)()> actions[] = {
      {add_btn, &MainWindow::add_folder},     {edit_btn, &MainWindow::edit_folder},
      {open_btn, &MainWindow::open_folder},   {versions_btn, &MainWindow::versions},
      {remove_btn, &MainWindow::remove_folder},
  };
  for (const auto& [btn, action] : actions) {
    buttons->addWidget(btn);
    connect(btn, &QPushButton::clicked, this,
            [this, action] { guarded("window: folder action", [&] { (this->*action)(); }); });
  }
  buttons->addStretch(1);
  lay->addLayout(buttons);

  tabs->addTab(page, "Folders");
}

void MainWindow::refresh_all() {
  table->setRowCount(0);
  const std::vector<std::string> pending = svc.pending_keys();
  const Json links = cfg.links();
  for (const Json& link : links) {
    const FolderRow row = folder_row(link, pending);
    const QString id = qs(link.at("id").get<std::string>());
    const int r = table->rowCount();
    table->insertRow(r);
    const QString texts[] = {row.local, row.target, row.how, row.status};
    for (int c = 0; c < 4; ++c) {
      auto* item = new QTableWidgetItem(texts[c]);
      item->setData(Qt::UserRole, id);
      table->setItem(r, c, item);
    }
  }
  _load_settings();
  _fill_account();
}

}  // namespace qvn::ui
