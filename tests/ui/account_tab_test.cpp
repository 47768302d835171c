// The Account tab over a fake service: the account text, the two web
// pages, and sign-out against the file-service stand-in.
#include <filesystem>
#include <memory>
#include <string>

#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "qvnsync/api/files_api.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/storage/config.h"
#include "support/fake_files.h"
#include "support/fake_sync.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/app.h"
#include "ui/bridge.h"
#include "ui/kit.h"
#include "ui/main_window.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

// Builds a main window over temporary settings and a fake service. The window is made by make()
// and not in SetUp(), so a test or a derived fixture can fill the settings first.
class AccountTabTest : public test::UiTest {
 protected:
  void SetUp() override { test::clear_opened_urls(); }
  void TearDown() override {
    // Jobs are drained while the window still exists, since their handlers may refer to it.
    test::UiTest::TearDown();
    win.reset();
  }
  MainWindow& make() {
    win = std::make_unique<MainWindow>(*cfg, svc, bridge, QIcon());
    return *win;
  }

  // The order of these members matters: cfg is initialised from data.path(), and win comes last so
  // that it is destroyed before the settings, service and bridge it was built with.
  test::TempDir data;
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  test::FakeSync svc;
  Bridge bridge;
  std::unique_ptr<MainWindow> win;
};

// Name, email and server each carry markup in the second case: "<i>&b" must come out as
// "&lt;i&gt;&amp;b". The third shows that an empty name alone gives "Not signed in", with the
// email still shown; the last has no account values and so no email text before the first <br>.
TEST_F(AccountTabTest, TheAccountTextEscapesEveryValue) {
  struct Case {
    Json account;
    std::string server;
    QString want;
  } cases[] = {
      {{{"name", "Ann Example"}, {"email", "ann@example.org"}, {"device_id", 7}},
       "https://files.example.org",
       "<h3>Ann Example</h3>ann@example.org<br>Server: https://files.example.org"
       "<br>This computer: TESTPC"},
      {{{"name", "<b>Eve</b> & co"}, {"email", "<img src=x>"}},
       "https://x.example/?a=<i>&b",
       "<h3>&lt;b&gt;Eve&lt;/b&gt; &amp; co</h3>&lt;img src=x&gt;<br>Server: "
       "https://x.example/?a=&lt;i&gt;&amp;b<br>This computer: TESTPC"},
      {{{"name", ""}, {"email", "ann@example.org"}},
       "https://files.example.org",
       "<h3>Not signed in</h3>ann@example.org<br>Server: https://files.example.org"
       "<br>This computer: TESTPC"},
      {Json::object(), "http://127.0.0.1:8080",
       "<h3>Not signed in</h3><br>Server: http://127.0.0.1:8080<br>This computer: TESTPC"},
  };
  make();
  for (const Case& c : cases) {
    cfg->set("account", c.account);
    cfg->set("server", c.server);
    // The window was made once, before the loop, so each case relies on this call to bring the
    // changed settings into the label.
    win->refresh_all();
    EXPECT_EQ(win->account->acct->text(), c.want);
  }
  EXPECT_EQ(win->account->about->text(), "Quilvane Veltry 1.0.0 · © Quilvane. All rights reserved.");
  for (auto* b : {win->account->files_btn, win->account->devices_btn, win->account->sign_out_btn}) EXPECT_TRUE(b->isFlat());
}

TEST_F(AccountTabTest, OnlyWebAddressesGoToTheBrowser) {
  make();
  // Read at the click, used as stored: a final "/" gives two.
  cfg->set("server", "https://files.example.org/");
  win->account->files_btn->click();
  win->account->devices_btn->click();
  ASSERT_EQ(test::opened_urls().size(), 2u);
  EXPECT_EQ(test::opened_urls()[0].toString(), "https://files.example.org/");
  EXPECT_EQ(test::opened_urls()[1].toString(), "https://files.example.org//sync-devices.php");

  test::clear_opened_urls();
  for (const char* server : {"javascript:alert(1)", "file:///etc", "files.example.org"}) {
    cfg->set("server", server);
    // A new driver for each address starts with an empty list, so one box is expected every time.
    // The size is checked right after click() without waiting: the box has opened and been closed
    // by then.
    test::ModalDriver modal;
    win->account->devices_btn->click();
    ASSERT_EQ(modal.seen().size(), 1u) << server;
    EXPECT_EQ(modal.seen()[0].text,
              "The server address in the settings can't be opened in a browser: it is not a "
              "web address.");
  }
  EXPECT_TRUE(test::opened_urls().empty());
}

// Signed in to the stand-in, with a link, its base and a synced file.
class SignOutTest : public AccountTabTest {
 protected:
  void SetUp() override {
    AccountTabTest::SetUp();
    files.add_account("ann", "pw", "Ann", "ann@example.org");
    token = files.issue_token("ann");
    cfg->set("server", files.base_url());
    cfg->set_token(token);
    cfg->set("account", Json{{"name", "Ann"}, {"email", "ann@example.org"}, {"device_id", 3}});
    test::write_file(local / "a.txt", "kept");
    cfg->set("links", Json::array({new_link(local.string(), Id(1), "Docs")}));
    cfg->set("setup_done", true);
    // The link's id is read back from the settings, and the base is stored under it with ":cloud"
    // added. The tests look the base up by the same string.
    pair = cfg->links()[0]["id"].get<std::string>() + ":cloud";
    // The size 4 is the length of "kept", the text written to a.txt above.
    svc.state().set_base(pair, key("a.txt"), "a.txt", std::string(64, 'a'), 4, Id(9));
    svc.client = std::make_shared<FilesAPI>(files.base_url(), token);
  }
  // Answers the question with `answer` and waits until it was handled.
  void sign_out(QMessageBox::StandardButton answer) {
    test::ModalDriver modal;
    modal.then([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      // A failure here leaves just the lambda, not the test; the checks after the click still run.
      ASSERT_TRUE(box);
      box->button(answer)->click();
    });
    win->account->sign_out_btn->click();
    ASSERT_EQ(modal.seen().size(), 1u);
    EXPECT_EQ(modal.seen()[0].title, "Quilvane Veltry");
    EXPECT_EQ(modal.seen()[0].text,
              "Sign out of Quilvane Files on this computer? Syncing stops; files stay.");
    EXPECT_TRUE(modal.seen()[0].has_parent);
  }
  bool token_stored() {
    // Opens a second Config on the same folder, so the answer comes from what was stored and not
    // from the memory of cfg. A missing token and an empty one both count as not stored.
    auto t = Config(test::failing_store_options(data.path())).get_token();
    return t && !t->empty();
  }

  test::FakeFiles files;
  std::string token;
  test::TempDir home;
  fs::path local = home / "Docs";
  std::string pair;
};

// Holds the server's answer to the logout back with a gate, to show that the local sign-out
// doesn't wait for it. The link, the sync base and the user's file must all survive.
TEST_F(SignOutTest, TellsTheServerInTheBackgroundAndForgetsNothingOnDisk) {
  make();
  const Json links = cfg->links();
  // Set before the click, or the logout could be answered before the checks below are made.
  auto gate = files.gate("logout");
  sign_out(QMessageBox::Yes);
  ASSERT_TRUE(gate->wait_arrived(1));
  // Signed out here while the server has not answered yet.
  ASSERT_TRUE(wait_until([&] { return svc.apply_calls == 1; }));
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 1; }));  // the logout alone
  EXPECT_FALSE(token_stored());
  EXPECT_FALSE(fs::exists(cfg->_token_file()));
  // Read afresh from the folder, so these checks cover what was saved; the links are compared with
  // the copy taken before signing out.
  const Config after(test::failing_store_options(data.path()));
  EXPECT_EQ(after.get("account"), Json::object());
  EXPECT_EQ(after.links(), links);
  EXPECT_TRUE(after.setup_done());
  EXPECT_TRUE(needs_setup(after));  // the next start runs the wizard
  EXPECT_EQ(svc.state().base(pair).size(), 1u);
  EXPECT_EQ(test::read_file(local / "a.txt"), "kept");
  EXPECT_TRUE(win->account->acct->text().startsWith("<h3>Not signed in</h3><br>Server: "));

  // Until this, the logout job stays pending and the drain at tear-down would run into its
  // time-out.
  gate->release();
  ASSERT_TRUE(wait_until([&] { return !files.token_valid(token); }));
  ASSERT_EQ(files.requests("logout").size(), 1u);
}

TEST_F(SignOutTest, NoKeepsEverythingAndWithoutAClientNothingIsSent) {
  make();
  sign_out(QMessageBox::No);
  // Drained first, so that a job started by mistake would have had its effect before the checks.
  test::drain_jobs();
  EXPECT_TRUE(token_stored());
  EXPECT_EQ(cfg->account()["name"], "Ann");
  EXPECT_EQ(svc.apply_calls, 0);
  EXPECT_TRUE(win->account->acct->text().startsWith("<h3>Ann</h3>"));

  // Without a client the local sign-out still runs in full, but the server isn't told, so the
  // token stays valid there.
  svc.client.reset();
  sign_out(QMessageBox::Yes);
  ASSERT_TRUE(wait_until([&] { return svc.apply_calls == 1; }));
  test::drain_jobs();  // no client: no logout job
  EXPECT_FALSE(token_stored());
  EXPECT_EQ(cfg->account(), Json::object());
  EXPECT_TRUE(files.requests("logout").empty());
  EXPECT_TRUE(files.token_valid(token));
}

TEST_F(SignOutTest, AFailedLogoutIsIgnoredAndAFailedAccountWriteStillApplies) {
  make();
  files.fault("logout", test::FakeFiles::Fault::answer(500, "down", "text/plain"));
  // A file below settings.tmp makes that name a directory, so it can't be written as a file.
  test::write_file(data / "settings.tmp" / "x", "");  // the settings can't be saved
  // sign_out() isn't used here: it expects a single box, and its driver is gone when it returns.
  // This one stays for the second box, which finds no queued answer and is closed by default.
  test::ModalDriver modal;
  modal.then([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  win->account->sign_out_btn->click();
  ASSERT_TRUE(wait_until([&] { return svc.apply_calls == 1; }));
  ASSERT_TRUE(modal.wait_seen(2));
  EXPECT_TRUE(
      modal.seen()[1].text.startsWith("Signed out, but the settings couldn't be saved: "))
      << modal.seen()[1].text.toStdString();
  // The token is stored apart from the settings, so it is gone although they couldn't be saved.
  EXPECT_FALSE(token_stored());
  EXPECT_EQ(cfg->account(), Json::object());  // in memory
  test::drain_jobs();
  // Checked after the drain, when the logout answered with 500 has been handled: the question and
  // the settings message remain the only boxes.
  EXPECT_EQ(modal.seen().size(), 2u);  // nothing about the logout
}

}  // namespace
}  // namespace qvn::ui
