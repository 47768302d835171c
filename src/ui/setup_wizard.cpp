#include "ui/setup_wizard.h"

#include <utility>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "qvnsync/api/files_api.h"
#include "qvnsync/product.h"
#include "qvnsync/storage/config.h"
#include "ui/folder_dialog.h"
#include "ui/kit.h"
#include "ui/sign_in_page.h"

namespace qvn::ui {

namespace {

// The server setting and the token stored for it, read together.
struct Stored {
  std::string server;
  std::optional<std::string> token;
};

}  // namespace

SetupWizard::SetupWizard(Config& cfg_, Clock& clock) : QDialog(nullptr), cfg(cfg_) {
  setWindowTitle(QString::fromUtf8(APP_NAME) + " - setup");
  setMinimumSize(640, 720);
  auto* lay = new QVBoxLayout(this);
  stack = new QStackedWidget;
  lay->addWidget(stack);

  sign_in = new SignInPage(cfg, clock);

  auto* folder_page = new QWidget;
  folder_page->setObjectName("page");
  auto* fl = new QVBoxLayout(folder_page);
  fl->addWidget(logo_label(120));
  auto* title = new QLabel("<h2>Choose a folder to sync</h2>");
  title->setTextFormat(Qt::RichText);
  fl->addWidget(title);
  auto* note = new QLabel(
      "Pick a folder on this computer and where it should sync to. You can add more folders "
      "later.");
  note->setWordWrap(true);
  fl->addWidget(note);
  add_btn = new QPushButton("Choose folder…");
  skip_btn = flat(new QPushButton("Skip for now"));
  fl->addWidget(add_btn);
  fl->addWidget(skip_btn);
  fl->addStretch(1);

  stack->addWidget(sign_in);
  stack->addWidget(folder_page);

  connect(sign_in, &SignInPage::signed_in, this, [this] { go(FOLDER_PAGE); });
  connect(add_btn, &QPushButton::clicked, this,
          [this] { guarded("setup: choose folder", [this] { add_folder(); }); });
  connect(skip_btn, &QPushButton::clicked, this,
          [this] { guarded("setup: skip", [this] { finish(); }); });

  // The first page: the folder page when a token is stored. The keyring
  // may take its time (an unlock prompt): nothing on the sign-in page
  // starts until it has answered.
  go(SIGN_IN_PAGE);
  sign_in->setEnabled(false);
  Config* c = &cfg;
  auto chosen = [this](bool has_token) {
    ready_ = true;
    sign_in->setEnabled(true);
    if (has_token) go(FOLDER_PAGE);
  };
  bg(
      this,
      [c] {
        const auto t = c->get_token();
        return t.has_value() && !t->empty();
      },
      chosen,
      // An unreadable token file: nobody is signed in as far as we know,
      // and the page says why a sign-in is asked for again.
      [this, chosen](const QString& text) {
        chosen(false);
        sign_in->msg->setText(unreadable_sign_in_text(text));
      });
}

QString unreadable_sign_in_text(const QString& reason) {
  return "You are signed out: the sign-in stored on this computer could not be read (" + reason +
         "). Sign in again.";
}

void SetupWizard::go(int i) { stack->setCurrentIndex(i); }

void SetupWizard::add_folder() {
  add_btn->setEnabled(false);  // one folder dialog at a time
  Config* c = &cfg;
  bg(
      this,
      [c] {
        Stored s;
        s.server = c->server();
        s.token = c->get_token();
        return s;
      },
      [this](Stored s) {
        // Opened from the event loop, not from inside the job's report.
        QMetaObject::invokeMethod(
            this,
            [this, s = std::move(s)] {
              guarded("setup: folder dialog", [&] { run_folder_dialog(s.server, s.token); });
              add_btn->setEnabled(true);
            },
            Qt::QueuedConnection);
      },
      [this](const QString& text) {
        add_btn->setEnabled(true);
        QMessageBox box(QMessageBox::Warning, QString::fromUtf8(APP_NAME), text,
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
      });
}

void SetupWizard::run_folder_dialog(const std::string& server,
                                    const std::optional<std::string>& token) {
  if (closed_) return;  // the wizard has closed meanwhile
  std::optional<std::string> t = token;
  if (t && t->empty()) t.reset();
  auto client = std::make_shared<FilesAPI>(server, t);
  FolderDialog dlg(this, cfg, client);
  if (dlg.exec() != QDialog::Accepted || !dlg.result_link) return;
  Json links = cfg.links();
  links.push_back(*dlg.result_link);
  cfg.set("links", links);
  finish();
}

void SetupWizard::done(int r) {
  closed_ = true;
  QDialog::done(r);
}

void SetupWizard::finish() {
  cfg.set("setup_done", true);
  accept();
}

}  // namespace qvn::ui
