#include "ui/account_tab.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "qvnsync/api/files_api.h"
#include "qvnsync/paths.h"
#include "qvnsync/product.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/config.h"
#include "ui/kit.h"
#include "ui/texts.h"

namespace qvn::ui {

namespace {

QString app_name() { return QString::fromUtf8(APP_NAME); }

}  // namespace

AccountTab::AccountTab(Config& cfg, SyncControl& svc, QWidget* parent)
    : QWidget(parent), cfg_(cfg), svc_(svc) {
  auto* lay = new QVBoxLayout(this);

  acct = new QLabel;
  acct->setTextFormat(Qt::RichText);
  acct->setWordWrap(true);
  lay->addWidget(acct);

  auto* buttons = new QHBoxLayout;
  files_btn = flat(new QPushButton("Open Quilvane Files"));
  devices_btn = flat(new QPushButton("Manage computers (Sync Devices)"));
  sign_out_btn = flat(new QPushButton("Sign out"));
  buttons->addWidget(files_btn);
  buttons->addWidget(devices_btn);
  buttons->addWidget(sign_out_btn);
  buttons->addStretch(1);
  lay->addLayout(buttons);

  lay->addStretch(1);
  about = new QLabel(app_name() + " " + APP_VERSION + " · © Quilvane. All rights reserved.");
  about->setObjectName("muted");
  about->setTextFormat(Qt::PlainText);
  lay->addWidget(about);

  connect(files_btn, &QPushButton::clicked, this,
          [this] { guarded("window: open Quilvane Files", [this] { open_page(""); }); });
  connect(devices_btn, &QPushButton::clicked, this, [this] {
    guarded("window: manage computers", [this] { open_page("/sync-devices.php"); });
  });
  connect(sign_out_btn, &QPushButton::clicked, this,
          [this] { guarded("window: sign out", [this] { sign_out(); }); });
}

// Every value is escaped: the names come from the server and the settings
// file, and the label is rich text.
void AccountTab::refresh() {
  const Json account = cfg_.account();
  const QString name = shown_text(account, "name");
  const QString text = "<h3>" + (name.isEmpty() ? QString("Not signed in") : name.toHtmlEscaped()) +
                       "</h3>" + shown_text(account, "email").toHtmlEscaped() +
                       "<br>Server: " + QString::fromStdString(cfg_.server()).toHtmlEscaped() +
                       "<br>This computer: " +
                       QString::fromStdString(computer_name()).toHtmlEscaped();
  acct->setText(text);
}

// The server's address (read now, used as stored) followed by `suffix`,
// in the browser; only a web address leaves the program.
void AccountTab::open_page(const std::string& suffix) {
  const QUrl url(QString::fromStdString(cfg_.server() + suffix), QUrl::StrictMode);
  if (is_web_address(url)) {
    QDesktopServices::openUrl(url);
    return;
  }
  QMessageBox box(QMessageBox::Warning, app_name(),
                  "The server address in the settings can't be opened in a browser: it is not "
                  "a web address.",
                  QMessageBox::Ok, window());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void AccountTab::sign_out() {
  if (QMessageBox::question(
          window(), app_name(),
          "Sign out of Quilvane Files on this computer? Syncing stops; files stay.") !=
      QMessageBox::Yes) {
    return;
  }
  // The server forgets the token in the background, through the client
  // that holds it; its outcome changes nothing here.
  if (std::shared_ptr<FilesAPI> api = svc_.api()) {
    bg(this, [api] { return api->logout(); }, nullptr, [](const QString&) {});
  }
  // The token store may wait on the keyring, so it is cleared off the GUI
  // thread; the rest follows on it, whatever the store did.
  auto finish = [this](const QString& token_failure) {
    QString failure = token_failure.isEmpty()
                          ? QString()
                          : "The sign-in couldn't be removed from this computer: " + token_failure;
    try {
      cfg_.set("account", Json::object());
    } catch (const std::exception& e) {
      // The empty record stays in memory; the next save writes it.
      if (failure.isEmpty()) {
        failure = QString("Signed out, but the settings couldn't be saved: ") + e.what();
      }
    }
    auto after = [this, failure] {
      guarded("window: refresh after sign-out", [this] {
        refresh();
        if (signed_out) signed_out();
      });
      if (!failure.isEmpty()) {
        QMessageBox box(QMessageBox::Warning, app_name(), failure, QMessageBox::Ok, window());
        box.setTextFormat(Qt::PlainText);
        box.exec();
      }
    };
    // The service reads the (now cleared) token from the keyring.
    SyncControl& svc = svc_;
    bg_service(this, [&svc] { svc.apply_settings(); }, after,
               [after](const QString&) { after(); });
  };
  Config& settings = cfg_;
  bg(this, [&settings] { settings.set_token(std::nullopt); }, [finish] { finish({}); },
     [finish](const QString& text) { finish(text.isEmpty() ? QString("unknown failure") : text); });
}

}  // namespace qvn::ui
