#pragma once
// The Settings tab: speed limits, the weekly pause, start with the
// computer, the interval, and the update check (UpdateFlow). The widgets
// load through the settings object's readers, the same ones the service
// uses, so the tab shows what the service goes by.
#include <vector>

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimeEdit;

namespace qvn {
class Config;
class SyncControl;
}  // namespace qvn

namespace qvn::ui {

class UpdateFlow;

class SettingsTab : public QWidget {
  Q_OBJECT
 public:
  // `cfg` and `svc` are shared and must outlive the tab.
  SettingsTab(Config& cfg, SyncControl& svc, QWidget* parent = nullptr);

  QSpinBox* up;  // KiB/s, 0: "No limit"
  QSpinBox* down;
  QCheckBox* sch_on;
  std::vector<QCheckBox*> days;  // Monday (0) to Sunday (6)
  QTimeEdit* t_start;
  QTimeEdit* t_end;
  QCheckBox* auto_start;
  QSpinBox* interval;  // seconds
  QPushButton* save_btn;
  QPushButton* update_btn;
  QPushButton* cancel_btn;  // shown while an update downloads
  QLabel* set_msg;          // the tab's message line
  UpdateFlow* updates;

  // The widgets from the settings.
  void load();
  // Writes the four settings, then the start-with-the-computer entry, then
  // applies them to the service. A settings write that fails puts every
  // value back and applies nothing.
  void save();

 private:
  Config& cfg_;
  SyncControl& svc_;
};

}  // namespace qvn::ui
