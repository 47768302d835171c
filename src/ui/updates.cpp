// Updates on request, from the Settings tab: the check in the background,
// the offer, the download with its verification, the installer's start and
// the end of the program. Every step reports in the tab's message line.
//
// The offer's default answer is "No", so Return or Escape never starts an
// installer; the notes are shown as plain text. A download can be given
// up ("Cancel download", or quitting): the updater then removes what it
// wrote.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>

#include "qvnsync/product.h"
#include "qvnsync/service/updater.h"
#include "ui/kit.h"
#include "ui/main_window.h"

namespace qvn::ui {

namespace {

QString text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

// Removes a downloaded installer and the private folder made for it.
void discard_installer(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(p.parent_path(), ec);  // only when empty
}

}  // namespace

void MainWindow::check_updates() {
  set_msg->setText("Checking…");
  const updater::UpdateConfig where = updates;
  bg(
      this, [where] { return updater::check(where); },
      [this](std::optional<Json> latest) { got(latest); },
      [this](const QString& text) { set_msg->setText("Update check failed: " + text); });
}

void MainWindow::got(const std::optional<Json>& latest) {
  if (!latest) {
    set_msg->setText(QString("You have the newest version (") + APP_VERSION + ").");
    return;
  }
  const QString text = "Version " + text_of(*latest, "version") + " is available.\n\n" +
                       text_of(*latest, "notes") + "\n\nDownload and install it now?";
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(APP_NAME), text,
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);  // the notes are the server's text
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;
  _download(*latest);
}

void MainWindow::_download(const Json& latest) {
  set_msg->setText("Downloading the update…");
  const int id = _next_download++;
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  _downloads[id] = give_up;
  cancel_btn->show();

  // The job counts the bytes; the line shows the count through one queued
  // call at a time, on the GUI thread, while the download is still listed.
  auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
  auto posted = std::make_shared<std::atomic<bool>>(false);
  QPointer<MainWindow> self(this);
  ProgressFn progress = [self, id, moved, posted](std::int64_t n) {
    *moved += n;
    if (posted->exchange(true)) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, id, moved, posted] {
          posted->store(false);
          if (self && self->_downloads.count(id)) {
            self->set_msg->setText("Downloading the update… " +
                                   human(static_cast<double>(moved->load())));
          }
        },
        Qt::QueuedConnection);
  };

  auto done = [this, id] {
    _downloads.erase(id);
    if (_downloads.empty()) cancel_btn->hide();
  };
  const updater::UpdateConfig where = updates;
  bg(
      this,
      [latest, progress, where, give_up] {
        return updater::download_and_verify(latest, progress, where,
                                            [give_up] { return give_up->load(); });
      },
      [this, done, give_up](std::string path) {
        done();
        if (give_up->load()) {  // finished before it saw the cancel
          discard_installer(path);
          set_msg->setText("The update download was cancelled.");
          return;
        }
        _install(path);
      },
      [this, done, give_up](const QString& text) {
        done();
        set_msg->setText(give_up->load() ? QString("The update download was cancelled.") : text);
      });
}

void MainWindow::cancel_update() {
  if (_downloads.empty()) return;
  for (auto& [id, flag] : _downloads) flag->store(true);
  cancel_btn->hide();
  set_msg->setText("Cancelling the download…");
}

void MainWindow::_install(const std::string& path) {
  try {
    updater::run_installer(path);
  } catch (const std::exception& e) {
    discard_installer(path);
    set_msg->setText(QString("Couldn't start the update's installer: ") + e.what());
    return;
  }
  set_msg->setText("Starting the installer…");
  quit_app();
}

}  // namespace qvn::ui
