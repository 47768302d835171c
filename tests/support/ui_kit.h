#pragma once
// The window test kit. UI test programs run with the offscreen platform, a
// sandboxed home (ui_main.cpp), LC_ALL=C and no session bus.
//
//   class MyTest : public qvn::test::UiTest {};     // drains jobs on tear-down
//   TEST_F(MyTest, Box) {
//     auto cfg = qvn::test::ui_config();            // never reaches a keyring
//     qvn::test::ModalDriver modal;                  // answers modal windows
//     modal.then([](QWidget* w) { ... });            // ...the next one like this
//     ...start something that opens a box...
//     ASSERT_TRUE(modal.wait_seen(1));
//     EXPECT_EQ(modal.seen()[0].text, "...");
//     EXPECT_EQ(qvn::test::opened_urls().size(), 0u);  // nothing went to a browser
//   }
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include "qvnsync/storage/config.h"

class QWidget;

namespace qvn::test {

// Processes events until `cond` holds or `timeout_ms` (real time) passed.
bool wait_until(const std::function<bool()>& cond, int timeout_ms = 10000);

// Waits until every background job of the window kit has been handled;
// fails the test when some are still running after `timeout_ms`.
void drain_jobs(int timeout_ms = 20000);

// A test whose tear-down drains the background jobs, so no handler runs
// after the objects it refers to are gone.
class UiTest : public ::testing::Test {
 protected:
  void TearDown() override { drain_jobs(); }
};

// Settings whose credential store always fails, so a token goes to
// token.dat and the real keyring is never reached. `dir` is the data
// folder; empty means the process's (sandboxed) one.
ConfigOptions failing_store_options(const std::filesystem::path& dir = {});
std::unique_ptr<Config> ui_config(const std::filesystem::path& dir = {});

// Answers modal windows instead of a user. While it lives it polls
// QApplication::activeModalWidget() (also inside a modal's own event loop),
// records each new one and answers it with the next function given to
// then(), or, when none is queued, closes it: the escape button of a
// message box, reject() of a dialog, close() otherwise.
class ModalDriver : public QObject {
 public:
  struct Seen {
    QString class_name;
    QString title;
    QString text;          // a message box's text
    int text_format = -1;  // a message box's Qt::TextFormat
    bool has_parent = false;
  };
  using Answer = std::function<void(QWidget*)>;

  ModalDriver();
  ~ModalDriver() override;
  void then(Answer a);
  const std::vector<Seen>& seen() const { return seen_; }
  // Processes events until n modal windows have been seen.
  bool wait_seen(std::size_t n, int timeout_ms = 10000);

 private:
  void tick();
  QTimer timer_;
  std::deque<Answer> answers_;
  std::vector<Seen> seen_;
  QPointer<QWidget> last_;
};

// Every URL the program asked QDesktopServices to open (http, https,
// javascript, file and a few others are caught), in order. The UI test
// main installs the recorder, so no test ever starts a browser.
std::vector<QUrl> opened_urls();
void clear_opened_urls();
void install_url_recorder();
// Unregisters the recorder (before QApplication goes).
void remove_url_recorder();

}  // namespace qvn::test
