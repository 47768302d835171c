/*
 * Carries an update from the question to the installer's start as a chain of steps: check() asks
 * in a background job, got() makes the offer, download() fetches and verifies in a second job, and
 * install() launches the file and then calls quit_app. The jobs work on copies of the settings and
 * on shared atomics, not on the flow's members. Cancelling is cooperative: cancel() raises flags,
 * and a download leaves the map only when its success or failure handler runs.
 */
#include "ui/updates.h"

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
#include "ui/texts.h"

namespace qvn::ui {

namespace {

// Removes a downloaded installer and the private folder made for it.
void discard_installer(const std::string& path) {
  namespace fs = std::filesystem;
  // Going through u8string makes the path read as UTF-8 on every platform, not in the system's
  // narrow encoding.
  const fs::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(p.parent_path(), ec);  // only when empty
}

}  // namespace

UpdateFlow::UpdateFlow(QWidget* owner, QLabel* msg, QPushButton* cancel_btn)
    : QObject(owner), owner_(owner), msg_(msg), cancel_btn_(cancel_btn) {
  quit_app = [] { QCoreApplication::quit(); };
  // An update download under way is given up, so it leaves no file.
  connect(qApp, &QCoreApplication::aboutToQuit, this,
          [this] { guarded("updates: quit", [this] { cancel(); }); });
}

void UpdateFlow::check() {
  msg_->setText("Checking…");
  const updater::UpdateConfig at = where;
  bg(
      this, [at] { return updater::check(at); },
      [this](std::optional<Json> latest) { got(latest); },
      [this](const QString& text) { msg_->setText("Update check failed: " + text); });
}

void UpdateFlow::got(const std::optional<Json>& latest) {
  if (!latest) {
    msg_->setText(QString("You have the newest version (") + APP_VERSION + ").");
    return;
  }
  const QString text = "Version " + shown_value(*latest, "version") + " is available.\n\n" +
                       shown_text(*latest, "notes") + "\n\nDownload and install it now?";
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(APP_NAME), text,
                  QMessageBox::Yes | QMessageBox::No, owner_->window());
  box.setTextFormat(Qt::PlainText);  // the notes are the server's text
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;
  download(*latest);
}

void UpdateFlow::download(const Json& latest) {
  msg_->setText("Downloading the update…");
  const int id = next_download_++;
  // Each download has its own flag, shared with its job, so a cancel does not touch a download
  // started later.
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  downloads_[id] = give_up;
  cancel_btn_->show();

  // The job counts the bytes; the line shows the count through one queued
  // call at a time, on the GUI thread, while the download is still listed.
  auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
  auto posted = std::make_shared<std::atomic<bool>>(false);
  QPointer<UpdateFlow> self(this);
  // Runs in the job and adds each count to the total. If 100, 200 and 300 bytes arrive before the
  // GUI thread is free, only the first posts a call, which then shows 600. The call goes to the
  // application object because the flow may be gone by then; self is tested when it runs.
  ProgressFn progress = [self, id, moved, posted](std::int64_t n) {
    *moved += n;
    if (posted->exchange(true)) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, id, moved, posted] {
          // Cleared before the total is read: bytes added after the read then post a new call
          // instead of going unshown.
          posted->store(false);
          if (self && self->downloads_.count(id)) {
            self->msg_->setText("Downloading the update… " +
                                   human(static_cast<double>(moved->load())));
          }
        },
        Qt::QueuedConnection);
  };

  auto done = [this, id] {
    downloads_.erase(id);
    // With two downloads listed, the first to end leaves the button up for the other.
    if (downloads_.empty()) cancel_btn_->hide();
  };
  const updater::UpdateConfig at = where;
  bg(
      this,
      [latest, progress, at, give_up] {
        return updater::download_and_verify(latest, progress, at,
                                            [give_up] { return give_up->load(); });
      },
      [this, done, give_up](std::string path) {
        done();
        if (give_up->load()) {  // finished before it saw the cancel
          discard_installer(path);
          msg_->setText("The update download was cancelled.");
          return;
        }
        install(path);
      },
      [this, done, give_up](const QString& text) {
        done();
        msg_->setText(give_up->load() ? QString("The update download was cancelled.") : text);
      });
}

void UpdateFlow::cancel() {
  if (downloads_.empty()) return;
  // The entries stay listed until their jobs end, so a second cancel before then just raises the
  // same flags again.
  for (auto& [id, flag] : downloads_) flag->store(true);
  cancel_btn_->hide();
  msg_->setText("Cancelling the download…");
}

void UpdateFlow::install(const std::string& path) {
  try {
    // If this throws, the file is removed and the program keeps running; after a start the file
    // stays for the installer.
    updater::run_installer(path);
  } catch (const std::exception& e) {
    discard_installer(path);
    msg_->setText(QString("Couldn't start the update's installer: ") + e.what());
    return;
  }
  msg_->setText("Starting the installer…");
  quit_app();
}

}  // namespace qvn::ui
