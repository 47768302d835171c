// The Settings tab: speed limits, the weekly pause, the interval, start with
// the computer, and the update check.
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/main_window.h"

namespace qvn::ui {

void MainWindow::_settings_tab() {
  auto* page = new QWidget;
  new QVBoxLayout(page);
  tabs->addTab(page, "Settings");
}

// refresh_all's step for this tab: its widgets from the settings. Not
// built yet.
void MainWindow::_load_settings() {}

}  // namespace qvn::ui
