#pragma once
// The Account tab: who is signed in, at which server, from which computer;
// the service's web pages; sign-out.
#include <functional>
#include <string>

#include <QWidget>

class QLabel;
class QPushButton;

namespace qvn {
class Config;
class SyncControl;
}  // namespace qvn

namespace qvn::ui {

class AccountTab : public QWidget {
  Q_OBJECT
 public:
  // `cfg` and `svc` are shared and must outlive the tab.
  AccountTab(Config& cfg, SyncControl& svc, QWidget* parent = nullptr);

  QLabel* acct;  // rich text, every value escaped
  QPushButton* files_btn;
  QPushButton* devices_btn;
  QPushButton* sign_out_btn;
  QLabel* about;

  // Runs once a sign-out has been applied: the window reloads its tabs.
  std::function<void()> signed_out;

  // The account text from the settings.
  void refresh();
  // Asks, then signs this computer out: the server is told in the
  // background, the token and the account record are cleared here, and
  // nothing else (links, sync state, files) is touched.
  void sign_out();

 private:
  void open_page(const std::string& suffix);

  Config& cfg_;
  SyncControl& svc_;
};

}  // namespace qvn::ui
