#include "ui/settings_tab.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "qvnsync/service/autostart.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/config.h"
#include "ui/kit.h"
#include "ui/updates.h"

namespace qvn::ui {

namespace {

constexpr int MAX_SPEED = 1000000;  // KiB/s the spin boxes go up to
constexpr const char* DAY_NAMES[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// The order the four settings are written in.
constexpr std::array<const char*, 4> SAVED_KEYS = {"speed", "schedule", "interval", "autostart"};

QSpinBox* speed_box() {
  auto* b = new QSpinBox;
  b->setRange(0, MAX_SPEED);
  b->setSuffix(" KB/s");
  b->setSpecialValueText("No limit");
  return b;
}

QTimeEdit* time_box() {
  auto* t = new QTimeEdit;
  t->setDisplayFormat("h:mm AP");
  return t;
}

// A setting as a spin box can show it: at the nearer bound when outside.
int within(std::int64_t v, const QSpinBox* box) {
  return static_cast<int>(std::clamp<std::int64_t>(v, box->minimum(), box->maximum()));
}

}  // namespace

SettingsTab::SettingsTab(Config& cfg, SyncControl& svc, QWidget* parent)
    : QWidget(parent), cfg_(cfg), svc_(svc) {
  auto* lay = new QVBoxLayout(this);

  auto* speed = new QGroupBox("Speed limits");
  auto* speed_form = new QFormLayout(speed);
  up = speed_box();
  down = speed_box();
  speed_form->addRow("Upload", up);
  speed_form->addRow("Download", down);
  lay->addWidget(speed);

  auto* sched = new QGroupBox("Schedule - pause syncing during these hours");
  auto* grid = new QGridLayout(sched);
  sch_on = new QCheckBox("Pause on these days between");
  t_start = time_box();
  t_end = time_box();
  grid->addWidget(sch_on, 0, 0, 1, 3);
  grid->addWidget(t_start, 0, 3, 1, 2);
  grid->addWidget(new QLabel("and"), 0, 5);
  grid->addWidget(t_end, 0, 6);
  days.clear();
  for (int i = 0; i < 7; ++i) {
    days.push_back(new QCheckBox(DAY_NAMES[i]));
    grid->addWidget(days.back(), 1, i);
  }
  lay->addWidget(sched);

  auto* computer = new QGroupBox("This computer");
  auto* computer_form = new QFormLayout(computer);
  auto_start = new QCheckBox("Start Quilvane Veltry when I sign in to this computer");
  computer_form->addRow(auto_start);
  interval = new QSpinBox;
  interval->setRange(15, 3600);
  interval->setSuffix(" seconds");
  computer_form->addRow("Check for changes in Quilvane Files every", interval);
  lay->addWidget(computer);

  auto* buttons = new QHBoxLayout;
  save_btn = new QPushButton("Save settings");
  save_btn->setEnabled(false);  // until the widgets hold the user's settings
  update_btn = flat(new QPushButton("Check for updates"));
  cancel_btn = flat(new QPushButton("Cancel download"));
  cancel_btn->hide();
  buttons->addWidget(save_btn);
  buttons->addWidget(update_btn);
  buttons->addWidget(cancel_btn);
  buttons->addStretch(1);
  lay->addLayout(buttons);

  set_msg = new QLabel;
  set_msg->setTextFormat(Qt::PlainText);  // it quotes system and server texts
  set_msg->setWordWrap(true);
  lay->addWidget(set_msg);
  lay->addStretch(1);

  updates = new UpdateFlow(this, set_msg, cancel_btn);
  connect(save_btn, &QPushButton::clicked, this,
          [this] { guarded("window: save settings", [this] { save(); }); });
  connect(update_btn, &QPushButton::clicked, this,
          [this] { guarded("window: check for updates", [this] { updates->check(); }); });
  connect(cancel_btn, &QPushButton::clicked, this,
          [this] { guarded("window: cancel update", [this] { updates->cancel(); }); });
}

// A schedule the service cannot use never pauses, so it shows as off; its
// readable fields still show.
void SettingsTab::load() {
  up->setValue(within(cfg_.up_kbps(), up));
  down->setValue(within(cfg_.down_kbps(), down));
  const Schedule s = cfg_.schedule();
  sch_on->setChecked(s.enabled && s.usable);
  for (int i = 0; i < 7; ++i) {
    days[i]->setChecked(std::find(s.days.begin(), s.days.end(), i) != s.days.end());
  }
  t_start->setTime(QTime::fromString(QString::fromStdString(s.start), "HH:mm"));
  t_end->setTime(QTime::fromString(QString::fromStdString(s.end), "HH:mm"));
  auto_start->setChecked(cfg_.autostart());
  interval->setValue(within(cfg_.interval(), interval));
  save_btn->setEnabled(true);
}

void SettingsTab::save() {
  // Widgets that never loaded hold their built-in defaults, which must not
  // go over the user's settings.
  if (!save_btn->isEnabled()) return;
  Json days_on = Json::array();
  for (int i = 0; i < 7; ++i) {
    if (days[i]->isChecked()) days_on.push_back(i);
  }
  const std::pair<const char*, Json> values[] = {
      {SAVED_KEYS[0], Json{{"up_kbps", up->value()}, {"down_kbps", down->value()}}},
      {SAVED_KEYS[1], Json{{"enabled", sch_on->isChecked()},
                           {"days", days_on},
                           {"start", t_start->time().toString("HH:mm").toStdString()},
                           {"end", t_end->time().toString("HH:mm").toStdString()}}},
      {SAVED_KEYS[2], interval->value()},
      {SAVED_KEYS[3], auto_start->isChecked()},
  };

  // A failed write keeps its value in memory, where the sync thread would
  // read it; put every value back, so what the tab says it did not save
  // is not used either.
  const auto before = cfg_.snapshot();
  try {
    for (const auto& [key, value] : values) cfg_.set(key, value);
  } catch (const std::exception& e) {
    for (auto it = SAVED_KEYS.rbegin(); it != SAVED_KEYS.rend(); ++it) {
      try {
        cfg_.set(*it, before->at(*it));
      } catch (const std::exception&) {
        // The old value is back in memory; the file could not follow.
      }
    }
    set_msg->setText(QString("Couldn't save the settings: ") + e.what());
    return;
  }

  try {
    autostart::set_enabled(cfg_.autostart());
    set_msg->setText("Saved.");
  } catch (const std::exception& e) {
    set_msg->setText(QString("Saved, but start-with-computer couldn't be changed: ") + e.what());
  }
  // The service reads the token from the keyring, which may wait.
  SyncControl& svc = svc_;
  bg_service(this, [&svc] { svc.apply_settings(); });
}

}  // namespace qvn::ui
