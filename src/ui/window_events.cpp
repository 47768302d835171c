// What the service reports: the status line, and the two events the user
// must answer (a held deletion, a sign-out).
#include <algorithm>
#include <cstddef>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "qvnsync/product.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/config.h"
#include "ui/folder_paths.h"
#include "ui/kit.h"
#include "ui/main_window.h"
#include "ui/texts.h"

namespace qvn::ui {

namespace {

// Paths listed per side; the rest is counted on the more-line.
constexpr std::size_t LISTED = 10;

}  // namespace

void MainWindow::on_status(const QString& key, const QString& text) {
  status_lbl->setText(text);
  status_lbl->setStyleSheet("color:" + status_color(key));
  pause_btn->setText(svc.paused() ? "Resume" : "Pause");
}

void MainWindow::on_event(const QString& kind, const EventPayload& payload) {
  if (kind == "mass_delete") {
    if (const auto* held = std::get_if<HeldDeletion>(&payload)) held_deletion(*held);
  } else if (kind == "signed_out") {
    signed_out();
  }
}

HeldDeletionText held_deletion_text(const std::string& local, const MassDelete& held) {
  // Every line of the lists begins with a fixed heading, so no path stands
  // on the first line, where a message box looks for rich text.
  QStringList lines;
  auto list = [&](const char* heading, const std::vector<std::string>& paths) {
    if (paths.empty()) return std::size_t{0};
    lines << heading;
    const std::size_t listed = std::min(LISTED, paths.size());
    for (std::size_t i = 0; i < listed; ++i) lines << shown(paths[i]);
    return paths.size() - listed;
  };
  std::size_t more = list("On this computer:", held.here);
  more += list("In the other place:", held.there);

  HeldDeletionText t;
  t.text = "<b>" + QString::number(held.here.size() + held.there.size()) +
           " files would be deleted</b> in “" + shown(last_component(local)).toHtmlEscaped() +
           "”.<br>This usually means a folder was deleted or moved on purpose - or something "
           "went wrong.";
  t.informative = lines.join('\n');
  if (more > 0) t.informative += "\n…and " + QString::number(more) + " more";
  return t;
}

void MainWindow::held_deletion(const HeldDeletion& held) {
  show_normal();
  const HeldDeletionText t = held_deletion_text(text_of(held.link, "local"), held.held);

  QMessageBox box(this);
  box.setWindowTitle(QString::fromUtf8(APP_NAME));
  box.setIcon(QMessageBox::Warning);
  box.setText(t.text);
  box.setInformativeText(t.informative);
  // The lists are paths: never rich text, whatever they hold.
  if (auto* info = box.findChild<QLabel*>("qt_msgbox_informativelabel")) {
    info->setTextFormat(Qt::PlainText);
  }
  QPushButton* yes = box.addButton("Yes, delete them", QMessageBox::DestructiveRole);
  QPushButton* no = box.addButton("No, put them back", QMessageBox::RejectRole);
  // Return, Escape and closing the box all keep the files.
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  // Putting files back drops a base row per path: a service job, so the
  // window never waits on the database.
  SyncControl& service = svc;
  bg_service(
      this, [&service, pair = held.pair, ok = box.clickedButton() == yes] {
        service.approve(pair, ok);
      },
      [this] { refresh_all(); },
      [this](const QString& text) {
        refresh_all();
        QMessageBox failed(QMessageBox::Warning, QString::fromUtf8(APP_NAME),
                           "Your answer couldn't be recorded: " + text, QMessageBox::Ok, this);
        failed.setTextFormat(Qt::PlainText);
        failed.exec();
      });
}

void MainWindow::signed_out() {
  cfg.set("account", Json::object());
  refresh_all();
  show_normal();
  QMessageBox::information(this, QString::fromUtf8(APP_NAME),
                           "This computer was signed out of Quilvane Files. Sign in again to "
                           "keep syncing.");
  run_setup();
}

}  // namespace qvn::ui
