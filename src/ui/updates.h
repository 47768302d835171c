#pragma once
// Updates on request: the check in the background, the offer, the download
// with its verification, the installer's start and the end of the program.
// Every step reports in a message line it is given; a "Cancel download"
// button it is given shows while a download runs.
//
// The offer's default answer is "No", so Return or Escape never starts an
// installer; the notes are shown as plain text. A download can be given up
// (cancel(), or the application quitting): the updater then removes what
// it wrote.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "qvnsync/core/json.h"
#include "qvnsync/service/updater.h"

class QLabel;
class QPushButton;
class QWidget;

namespace qvn::ui {

class UpdateFlow : public QObject {
  Q_OBJECT
 public:
  // `owner` parents the offer box and the flow; `msg` and `cancel_btn`
  // are the owner's and live as long as it.
  UpdateFlow(QWidget* owner, QLabel* msg, QPushButton* cancel_btn);

  // Where updates come from and how they are checked; tests give their
  // server, key and folder.
  updater::UpdateConfig where;
  // Ends the program once an installer has started.
  std::function<void()> quit_app;

  void check();
  // The check's answer: an update record to offer, or none.
  void got(const std::optional<Json>& latest);
  // Gives up every download under way; each removes its file.
  void cancel();
  // Starts the verified installer, then ends the program.
  void install(const std::string& path);

 private:
  void download(const Json& latest);

  QWidget* owner_;
  QLabel* msg_;
  QPushButton* cancel_btn_;
  // Downloads under way, each with its give-up flag.
  std::map<int, std::shared_ptr<std::atomic<bool>>> downloads_;
  int next_download_ = 0;
};

}  // namespace qvn::ui
