// Updates on request, from the Settings tab, against a small update server
// on loopback (RawResponder) that signs with a key made for the test.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "qvnsync/api/sha256.h"
#include "support/fake_sync.h"
#include "support/raw_responder.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "support/update_fixture.h"
#include "ui/bridge.h"
#include "ui/kit.h"
#include "ui/main_window.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
using test::RawResponder;
using test::wait_until;
using Script = RawResponder::Script;

// Runs the real update path of the Settings tab from button to installer. A test queues the
// server's answers and the reply to the dialog, clicks the button, then reads the message line,
// the requests made, the download folder and the quit count.
class UpdatesTest : public test::UiTest {
 protected:
  void SetUp() override {
    win = std::make_unique<MainWindow>(*cfg, svc, bridge, QIcon());
    // Set before a test can click: the updater asks the loopback server, checks against the test
    // signer's key and stores downloads in a folder the test can inspect.
    win->settings->updates->where.server = raw.base_url();
    win->settings->updates->where.key = signer.key();
    win->settings->updates->where.temp_root = downloads.path();
    // Counts the request to quit instead of ending the test program.
    win->quit_app = [this] { ++quits; };
  }
  void TearDown() override {
    raw.release();
    test::UiTest::TearDown();
    win.reset();
  }

  // The record carries the hash of `content`, so a download passes when serve() is given exactly
  // the same bytes.
  Json offer(const std::string& content) const {
    return signer.update_record(test::release("1.2.0", sha256_hex(content), "Setup.exe"),
                                "/dl/Setup.exe");
  }
  // Answers are used in the order they are queued, so this one goes before the serve() for the
  // download that follows the check.
  void answer_check(const Json& latest) {
    raw.push(Script().send(RawResponder::http(200, Json{{"ok", true}, {"latest", latest}}.dump())));
  }
  void serve(const std::string& content) {
    raw.push(Script().send(RawResponder::http(200, content, "application/octet-stream")));
  }
  QString msg() const { return win->settings->set_msg->text(); }
  // Presses "Check for updates" and answers the offer with `answer`.
  void check_and_answer(QMessageBox::StandardButton answer) {
    // Registered before the click, so the reply is ready whenever the box opens.
    modal.then([answer](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(answer)->click(); });
    win->settings->update_btn->click();
    // Waits for the first box of the test; tests that open several count from modal.seen().size()
    // instead.
    ASSERT_TRUE(modal.wait_seen(1));
  }
  bool nothing_downloaded() const { return fs::is_empty(downloads.path()); }

  test::TempDir data;
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  test::FakeSync svc;
  Bridge bridge;
  RawResponder raw;
  test::ReleaseSigner signer;
  test::TempDir downloads;
  int quits = 0;
  std::unique_ptr<MainWindow> win;
  test::ModalDriver modal;
};

TEST_F(UpdatesTest, NoNewerVersionOrAFailedCheckEndsInTheMessageLine) {
  Json same = offer("x");
  // The same version as the running program, so the offer is not newer and no question is asked.
  same["version"] = "1.0.0";
  struct Case {
    std::string answer;
    QString want;
    // For a reply that is not JSON the reason after the prefix is not fixed here; it just has to
    // be non-empty.
    bool prefix_only = false;
  } cases[] = {
      {Json{{"ok", true}, {"latest", same}}.dump(), "You have the newest version (1.0.0)."},
      {R"({"ok":true})", "You have the newest version (1.0.0)."},
      {R"({"ok":false,"message":"Down for maintenance"})",
       "Update check failed: Down for maintenance"},
      {"<html>oops</html>", "Update check failed: ", true},
  };
  for (const Case& c : cases) {
    raw.push(Script().send(RawResponder::http(200, c.answer)));
    win->settings->update_btn->click();
    // The click returns before the answer is handled, so this interim text can be seen and the
    // loop can wait for it to change.
    EXPECT_EQ(msg(), "Checking…");
    ASSERT_TRUE(wait_until([&] { return msg() != "Checking…"; })) << c.answer;
    if (c.prefix_only) {
      EXPECT_TRUE(msg().startsWith(c.want) && msg().size() > c.want.size()) << msg().toStdString();
    } else {
      EXPECT_EQ(msg(), c.want) << c.answer;
    }
  }
  EXPECT_TRUE(modal.seen().empty());
  // One request for each of the four cases: no retry and no download.
  EXPECT_EQ(raw.request_count(), 4u);
}

TEST_F(UpdatesTest, TheOfferShowsItsNotesAsPlainTextAndReturnAnswersNo) {
  Json with_notes = offer("x");
  with_notes["notes"] = "<b>Faster</b> uploads\n<a href=\"file:///\">more</a>";
  Json without = offer("x");
  // Missing notes count as empty text, so the blank lines before and after them meet as four
  // newlines in a row.
  without.erase("notes");
  const std::pair<Json, QString> cases[] = {
      {with_notes,
       "Version 1.2.0 is available.\n\n<b>Faster</b> uploads\n<a href=\"file:///\">more</a>"
       "\n\nDownload and install it now?"},
      {without, "Version 1.2.0 is available.\n\n\n\nDownload and install it now?"},
  };
  for (const auto& [latest, text] : cases) {
    answer_check(latest);
    modal.then([](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_TRUE(box);
      // With No as both the default and the escape button, neither Return nor Escape can start an
      // install by accident.
      EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
      EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::No));
      QTest::keyClick(box, Qt::Key_Return);
    });
    // Seen boxes add up over the loop: the first case waits for 1, the second for 2.
    const std::size_t before = modal.seen().size();
    win->settings->update_btn->click();
    ASSERT_TRUE(modal.wait_seen(before + 1));
    const auto& seen = modal.seen().back();
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.text_format, Qt::PlainText);
    EXPECT_EQ(seen.title, "Quilvane Veltry");
    EXPECT_TRUE(seen.has_parent);
  }
  // Lets pending work finish first, so a download started in spite of No would show in the request
  // count.
  test::drain_jobs();
  EXPECT_EQ(msg(), "Checking…");
  EXPECT_EQ(raw.request_count(), 2u);  // the two checks; nothing downloaded
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdatesTest, YesDownloadsVerifiesAndStartsTheInstallerWithItsSwitchesThenQuits) {
  test::TempDir out;
  // A shell script plays the installer. It writes its arguments one per line to args.tmp and then
  // renames that to args, so once args exists it is complete.
  const std::string stub = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                           (out / "args.tmp").string() + "' && mv '" +
                           (out / "args.tmp").string() + "' '" + (out / "args").string() + "'\n";
  answer_check(offer(stub));
  serve(stub);
  check_and_answer(QMessageBox::Yes);
  ASSERT_TRUE(wait_until([&] { return quits == 1; })) << msg().toStdString();
  EXPECT_EQ(msg(), "Starting the installer…");
  // The installer is a process of its own and may still be writing when the quit is counted.
  ASSERT_TRUE(wait_until([&] { return fs::exists(out / "args"); }));
  EXPECT_EQ(test::read_file(out / "args"), "/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n");
  const auto reqs = raw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Request 0 was the check; request 1 must ask for the path named in the offer.
  EXPECT_EQ(reqs[1].target, "/dl/Setup.exe");
}

TEST_F(UpdatesTest, RefusalsAndAnInstallerThatCannotStartAreShownAndTheProgramGoesOn) {
  const std::string exe = "MZ not really a program";
  Json tampered = offer(exe);
  // Changed after signing, so the record is refused before any download.
  tampered["sha256"] = sha256_hex("something else");
  struct Case {
    Json latest;
    std::string served;  // empty: no download is asked for
    QString want;
    bool prefix_only = false;
  } cases[] = {
      {tampered, "", "The update's signed record doesn't match this program. Not installing it."},
      {offer(exe), exe + "!", "The downloaded update didn't match its signature. Not installing it."},
      {offer(exe), exe, "Couldn't start the update's installer: ", true},
  };
  // Running total over the cases: 1 after the refused record, then 3 and 5, as the others also
  // download.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    answer_check(c.latest);
    ++requests;
    if (!c.served.empty()) {
      serve(c.served);
      ++requests;
    }
    const std::size_t before = modal.seen().size();
    modal.then([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
    win->settings->update_btn->click();
    ASSERT_TRUE(modal.wait_seen(before + 1));
    test::drain_jobs();
    if (c.prefix_only) {
      EXPECT_TRUE(msg().startsWith(c.want) && msg().size() > c.want.size()) << msg().toStdString();
    } else {
      EXPECT_EQ(msg(), c.want);
    }
    EXPECT_EQ(raw.request_count(), requests);
    // Holds even for the two cases whose file was fetched: it is removed after the failure.
    EXPECT_TRUE(nothing_downloaded());
  }
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdatesTest, ACancelledDownloadShowsItsProgressAndLeavesNoFile) {
  std::string exe(300000, 'x');
  answer_check(offer(exe));
  // Promises 300000 bytes, sends 1000 and stalls, which holds the download open until it is
  // cancelled.
  raw.push(Script()
               .send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + exe.substr(0, 1000))
               .stall());
  check_and_answer(QMessageBox::Yes);
  // Progress counts the body bytes received, without the headers, and is worded by the same
  // human() the test calls.
  const QString progress = "Downloading the update… " + human(1000);
  ASSERT_TRUE(wait_until([&] { return msg() == progress; })) << msg().toStdString();
  EXPECT_FALSE(win->settings->cancel_btn->isHidden());
  // The partial file exists at this point, which gives the empty folder checked at the end its
  // meaning.
  EXPECT_FALSE(nothing_downloaded());

  win->settings->cancel_btn->click();
  // The button hides within the click itself, while the message comes later and has to be waited
  // for.
  EXPECT_TRUE(win->settings->cancel_btn->isHidden());
  ASSERT_TRUE(wait_until([&] { return msg() == "The update download was cancelled."; }))
      << msg().toStdString();
  // Checked without a wait: the partial file must be gone by the time the message appears.
  EXPECT_TRUE(nothing_downloaded());
  EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace qvn::ui
