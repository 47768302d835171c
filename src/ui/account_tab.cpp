// The Account tab: who is signed in, where, on which computer; sign-out.
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/main_window.h"

namespace qvn::ui {

void MainWindow::_account_tab() {
  auto* page = new QWidget;
  new QVBoxLayout(page);
  tabs->addTab(page, "Account");
}

// refresh_all's last step: the Account text from the settings. Not built
// yet.
void MainWindow::_fill_account() {}

}  // namespace qvn::ui
