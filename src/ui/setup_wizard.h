#pragma once
// The first-run setup: signs this computer in (the sign-in page), then
// offers to link a first folder (the folder dialog) or to skip. It writes
// the server, token and account through its sign-in page, at most one new
// link appended to `links`, and `setup_done` when it finishes.
//
//   SetupWizard w(cfg);
//   if (w.exec() == QDialog::Accepted) { ...setup_done is true... }
//   // Rejected: closed before finishing; what the sign-in stored stays.
//
// It opens on the folder page when a token is stored (only its presence
// counts; the service is not asked), else on the sign-in page. A token
// that cannot be read (token.dat unreadable) counts as none: the sign-in
// page opens and says why. Reading the
// token may wait on the keyring's unlock prompt, so it runs in a background
// job and the sign-in page stays disabled until it has answered.
//
// Threads: the GUI thread; the token reads run in background jobs.
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QString>

#include "qvnsync/core/clock.h"

class QPushButton;
class QStackedWidget;

namespace qvn {
class Config;
class FilesAPI;
}  // namespace qvn

namespace qvn::ui {

class SignInPage;

// The sign-in page's message when the stored token could not be read.
QString unreadable_sign_in_text(const QString& reason);

class SetupWizard : public QDialog {
  Q_OBJECT
 public:
  static constexpr int SIGN_IN_PAGE = 0;
  static constexpr int FOLDER_PAGE = 1;

  // `cfg` is shared and must outlive the wizard and its jobs. The clock
  // goes to the sign-in page (its code expiry).
  explicit SetupWizard(Config& cfg, Clock& clock = real_clock());

  Config& cfg;
  QStackedWidget* stack;
  SignInPage* sign_in;
  QPushButton* add_btn;
  QPushButton* skip_btn;

  // True once the first token read has answered and the first page is
  // chosen.
  bool ready() const { return ready_; }

  void go(int i);
  // Opens the folder dialog with a client for the stored server and
  // token; an accepted new link is appended to `links` and setup finishes.
  void add_folder();
  // Marks setup as done and accepts.
  void finish();

  void done(int r) override;

 private:
  void run_folder_dialog(const std::string& server, const std::optional<std::string>& token);

  bool ready_ = false;
  bool closed_ = false;  // accepted or rejected
};

}  // namespace qvn::ui
