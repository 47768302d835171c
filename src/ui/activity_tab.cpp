// The Activity tab: what the service did lately and which names the last
// round skipped; tick also writes the transfer rate under the status line.
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/main_window.h"

namespace qvn::ui {

void MainWindow::_activity_tab() {
  auto* page = new QWidget;
  new QVBoxLayout(page);
  tabs->addTab(page, "Activity");
}

// Runs every 3 seconds, also while the window is hidden. Not built yet.
void MainWindow::tick() {}

}  // namespace qvn::ui
