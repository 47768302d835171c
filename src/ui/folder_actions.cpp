// The Folders tab's buttons: add, change, open, old versions, stop syncing.
// Each finds the selected link itself when it runs.
#include <QTableWidget>
#include <QTableWidgetItem>

#include "qvnsync/storage/config.h"
#include "ui/main_window.h"

namespace qvn::ui {

std::optional<Json> MainWindow::_sel_link() {
  const int row = table->currentRow();
  if (row < 0) return std::nullopt;
  const QTableWidgetItem* cell = table->item(row, 0);
  if (!cell) return std::nullopt;
  const std::string id = cell->data(Qt::UserRole).toString().toStdString();
  for (const Json& link : cfg.links()) {
    if (link.is_object() && link.contains("id") && link["id"] == id) return link;
  }
  return std::nullopt;
}

// Not built yet; the buttons are in place and do nothing so far.
void MainWindow::add_folder() {}
void MainWindow::edit_folder() {}
void MainWindow::remove_folder() {}
void MainWindow::open_folder() {}
void MainWindow::versions() {}

}  // namespace qvn::ui
