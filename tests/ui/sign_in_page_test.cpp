// The sign-in page against the file-service stand-in: what it sends, what it
// stores, and that a sign-in completes once, or not at all, with the reason
// on the page.
#include <condition_variable>
#include <mutex>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "qvnsync/platform/credential_store.h"
#include "qvnsync/product.h"
#include "qvnsync/storage/config.h"
#include "support/fake_clock.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/kit.h"
#include "ui/sign_in_page.h"

namespace qvn::ui {
namespace {

using test::FakeFiles;
using test::wait_until;
using Fault = FakeFiles::Fault;

// Works a SignInPage through its fields, buttons and poll(), with FakeFiles as the server and a
// fake clock for the code's expiry. A password sign-in is one "login" request; a browser sign-in
// is a "link_start" that brings a code, followed by "link_poll" queries until a final status. The
// cases call poll() themselves and do not wait for the page's timer. settle() lets all background
// jobs end, while a gate holds a request at the server so that a case can act during the wait.
// Outcomes are read from the signed_in count, the stored token and account, and the requests
// received.
class SignInPageTest : public test::UiTest {
 protected:
  void SetUp() override {
    files.add_account("ann", "s3cret", "Ann Example", "ann@example.org");
    // Set before the page is built, because the page fills its server field from the stored
    // setting.
    cfg->set("server", files.base_url());
    page = std::make_unique<SignInPage>(*cfg, clock);
    signed_in = std::make_unique<QSignalSpy>(page.get(), &SignInPage::signed_in);
    // The record of opened addresses is shared by the cases of one process, so the earlier ones
    // are cleared.
    test::clear_opened_urls();
  }
  void TearDown() override {
    test::UiTest::TearDown();
    page.reset();
  }

  // Waits until every job the page started (and what they started) is done.
  static void settle() { ASSERT_TRUE(wait_until([] { return jobs_pending() == 0; })); }

  // Returns when the answer has been dealt with, whether it was a success or a refusal. It cannot
  // be used while a gate holds some other request, as settle() would wait for that one too.
  void password_sign_in(const QString& login, const QString& pw) {
    page->login->setText(login);
    page->pw->setText(pw);
    page->pw_btn->click();
    settle();
  }

  // Starts a browser sign-in and waits for its code.
  void browser_sign_in() {
    page->browser_btn->click();
    settle();
    // Callers read *poll_id right after this. The ASSERT leaves only the helper, not the calling
    // case.
    ASSERT_TRUE(page->poll_id.has_value());
  }

  Json account() const { return cfg->get("account"); }

  FakeFiles files;
  test::TempDir data;  // a data folder of its own, also when cases share a process
  // Needs data.path(), so data has to stay declared above it.
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  // The page is built with this clock, so it is declared before the page and outlives it.
  test::FakeClock clock;
  std::unique_ptr<SignInPage> page;
  std::unique_ptr<QSignalSpy> signed_in;
};

TEST_F(SignInPageTest, BuildsItsWidgetsIdleWithTheStoredServer) {
  EXPECT_EQ(page->objectName(), "page");
  EXPECT_EQ(page->server->text().toStdString(), files.base_url());
  // The page itself is never shown here, so plain isVisible() would be false for every child;
  // isVisibleTo() tells whether the label would appear along with the page.
  EXPECT_FALSE(page->code->isVisibleTo(page.get()));
  EXPECT_EQ(page->code->objectName(), "code");
  EXPECT_EQ(page->code_note->objectName(), "muted");
  EXPECT_EQ(page->pw->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(page->poll_timer->isActive());
  EXPECT_FALSE(page->poll_id.has_value());
  EXPECT_EQ(page->poll_until, 0);
  // Server text shown on the page is never taken for markup.
  for (QLabel* l : {page->code, page->code_note, page->msg}) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
  }
}

TEST_F(SignInPageTest, ServerFieldIsTrimmedStoredAndUsed) {
  struct Case {
    QString typed;
    std::string stored;
  };
  const Case cases[] = {
      {"  " + QString::fromStdString(files.base_url()) + "//  ", files.base_url()},
      {"\t" + QString::fromStdString(files.base_url()) + "/\n", files.base_url()},
      {"   ", files.base_url()},  // empty: the stored setting, written back
      {"", files.base_url()},
  };
  for (const auto& c : cases) {
    // Counts start afresh for each case, so the single login below belongs to this address.
    files.clear_requests();
    page->server->setText(c.typed);
    // A wrong password is enough: the address is stored although the sign-in fails, and no token
    // gets in the way of the next case.
    password_sign_in("ann", "wrong");
    EXPECT_EQ(cfg->get("server"), c.stored) << c.typed.toStdString();
    EXPECT_EQ(files.requests("login").size(), 1u) << c.typed.toStdString();
    EXPECT_EQ(page->server->text(), c.typed);  // the field keeps what was typed
  }
}

TEST_F(SignInPageTest, PasswordSignInStoresTokenAndAccount) {
  // Holds the answer back, so the button can be checked while the request is under way.
  auto gate = files.gate("login");
  page->login->setText("  ann  ");
  page->pw->setText(" s3cret");  // wrong as typed: blanks count in a password
  page->pw_btn->click();
  ASSERT_TRUE(gate->wait_arrived(1));
  EXPECT_FALSE(page->pw_btn->isEnabled());  // while the sign-in runs
  gate->release();
  settle();
  EXPECT_EQ(page->msg->text(), "Wrong user name or password.");
  EXPECT_TRUE(page->pw_btn->isEnabled());
  // A refused password stays in the field to be corrected; it is emptied only after a success, as
  // checked below.
  EXPECT_EQ(page->pw->text(), " s3cret");

  files.clear_requests();
  page->pw->setText("s3cret");
  page->pw_btn->click();
  settle();

  ASSERT_EQ(signed_in->count(), 1);
  const auto reqs = files.requests("login");
  ASSERT_EQ(reqs.size(), 1u);
  // The name goes out trimmed, while the field keeps its blanks.
  EXPECT_EQ(reqs[0].json(), (Json{{"login", "ann"}, {"password", "s3cret"},
                                  {"device_name", "TESTPC"}, {"platform", "linux"},
                                  {"app_version", APP_VERSION}}));
  EXPECT_FALSE(reqs[0].header("Authorization"));
  const auto token = cfg->get_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(files.token_valid(*token));
  EXPECT_EQ(account()["name"], "Ann Example");
  EXPECT_EQ(account()["email"], "ann@example.org");
  EXPECT_TRUE(account()["device_id"].is_number_integer());
  // Sorted keys would begin with device_id, so "name" in front shows that the written order is
  // kept.
  EXPECT_EQ(account().begin().key(), "name");
  EXPECT_TRUE(page->pw->text().isEmpty());
  EXPECT_EQ(page->login->text(), "  ann  ");
  EXPECT_TRUE(page->msg->text().isEmpty());
  EXPECT_TRUE(page->pw_btn->isEnabled());
}

TEST_F(SignInPageTest, AccountRecordFollowsTheAnswer) {
  struct Case {
    const char* answer;
    Json account;
  };
  // A device id is stored in the type it came in, here text; a missing one becomes null, while
  // missing names and addresses become empty text.
  const Case cases[] = {
      {R"({"ok":true,"token":"t1","device_id":"d-7"})",
       Json{{"name", ""}, {"email", ""}, {"device_id", "d-7"}}},
      {R"({"ok":true,"token":"t2","user":{"name":"Bo"}})",
       Json{{"name", "Bo"}, {"email", ""}, {"device_id", nullptr}}},
  };
  for (const auto& c : cases) {
    files.fault("login", Fault::answer(200, c.answer));
    password_sign_in("bo", "pw");
    EXPECT_EQ(account(), c.account) << c.answer;
    // Compares the written text, in which a different order of keys would show.
    EXPECT_EQ(account().dump(), c.account.dump()) << "key order";
  }
  EXPECT_EQ(signed_in->count(), 2);
}

TEST_F(SignInPageTest, AnswerWithoutATokenSignsNobodyIn) {
  // The three ways to lack a token: the field missing, empty, or not text.
  for (const char* answer : {R"({"ok":true,"user":{"name":"Ann"}})", R"({"ok":true,"token":""})",
                             R"({"ok":true,"token":17})"}) {
    files.fault("login", Fault::answer(200, answer));
    password_sign_in("ann", "s3cret");
    EXPECT_FALSE(page->msg->text().isEmpty()) << answer;
  }
  files.set_link_script({"approved"});
  // The start is answered as usual and gives a code; only the approval that follows comes without
  // its token.
  files.fault("link_poll", Fault::answer(200, R"({"ok":true,"status":"approved"})"));
  browser_sign_in();
  page->poll();
  settle();
  EXPECT_FALSE(page->msg->text().isEmpty());
  EXPECT_FALSE(page->poll_timer->isActive());
  EXPECT_EQ(signed_in->count(), 0);
  EXPECT_FALSE(cfg->get_token());
  // Checked after all four answers, so none of them left an account behind.
  EXPECT_EQ(account(), Json::object());
}

TEST_F(SignInPageTest, TokenThatCannotBeStoredIsReportedAndNothingSignedIn) {
  // The credential store fails in tests, so the token goes to token.dat:
  // a folder in its place makes that fail too.
  std::filesystem::create_directories(cfg->_token_file());
  password_sign_in("ann", "s3cret");
  EXPECT_TRUE(page->msg->text().startsWith("The sign-in could not be stored: "))
      << page->msg->text().toStdString();
  EXPECT_EQ(signed_in->count(), 0);
  // The account is not kept either, so a failed store does not leave a name without a token.
  EXPECT_EQ(account(), Json::object());
  EXPECT_TRUE(page->pw_btn->isEnabled());
}

TEST_F(SignInPageTest, BrowserSignInPendingThenApproved) {
  // One entry answers one query, in order, so the approval comes with the fourth poll().
  files.set_link_script({"pending", "", "thinking", "approved"});
  // Puts a fraction into the time, so that a deadline rounded to whole seconds would fail the
  // check below.
  clock.advance(0.25);
  browser_sign_in();
  // Copied now, because the approval empties poll_id and the last request is compared with it.
  const Id pid = *page->poll_id;
  const auto starts = files.requests("link_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].json(), (Json{{"device_name", "TESTPC"}, {"platform", "linux"},
                                    {"app_version", APP_VERSION}}));
  EXPECT_TRUE(page->code->isVisibleTo(page.get()));
  EXPECT_FALSE(page->code->text().isEmpty());
  EXPECT_TRUE(page->code_note->text().startsWith("Your browser is opening Quilvane Files."));
  EXPECT_DOUBLE_EQ(page->poll_until, clock.wall() + 600);  // fractions of now kept
  ASSERT_EQ(test::opened_urls().size(), 1u);
  EXPECT_EQ(test::opened_urls()[0].toString().toStdString(),
            files.base_url() + "/link.php?code=" + page->code->text().toStdString());
  EXPECT_TRUE(page->poll_timer->isActive());
  EXPECT_EQ(page->poll_timer->interval(), 2500);

  for (int i = 0; i < 3; ++i) {  // pending, no status, an unknown status
    page->poll();
    settle();
    EXPECT_TRUE(page->poll_id.has_value());
    EXPECT_TRUE(page->poll_timer->isActive());
  }
  EXPECT_EQ(signed_in->count(), 0);
  page->poll();
  settle();
  EXPECT_EQ(signed_in->count(), 1);
  EXPECT_FALSE(page->poll_id.has_value());
  EXPECT_FALSE(page->poll_timer->isActive());
  const auto polls = files.requests("link_poll");
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(polls[3].json(), (Json{{"poll", pid.to_json()}}));
  EXPECT_FALSE(polls[3].header("Authorization"));
  ASSERT_TRUE(cfg->get_token());
  EXPECT_TRUE(files.token_valid(*cfg->get_token()));
  EXPECT_EQ(account()["name"], "Ann Example");
  EXPECT_TRUE(page->msg->text().isEmpty());
}

TEST_F(SignInPageTest, BrowserSignInEndsOnDeniedExpiredOrUsed) {
  const std::pair<const char*, const char*> cases[] = {
      {"denied", "Sign-in was denied in the browser."},
      {"expired", "That code expired. Try again."},
      {"used", "That code was already used. Try again."},
  };
  for (const auto& [status, note] : cases) {
    // Each round gets a new script and a new code, so the ended sign-in before it must not hinder
    // the next.
    files.set_link_script({status});
    browser_sign_in();
    page->poll();
    settle();
    EXPECT_EQ(page->code_note->text(), note);
    EXPECT_FALSE(page->poll_id.has_value()) << status;
    EXPECT_FALSE(page->poll_timer->isActive()) << status;
    EXPECT_TRUE(page->code->isVisibleTo(page.get())) << status;
    page->poll();  // ended: a tick asks nothing
    settle();
  }
  // Two calls of poll() in each of three rounds make six, yet only the first of each round reached
  // the server.
  EXPECT_EQ(files.requests("link_poll").size(), 3u);
  EXPECT_EQ(signed_in->count(), 0);
}

TEST_F(SignInPageTest, CodeExpiresHereByTheClockYetALateApprovalStillCounts) {
  // With the deadline 30 seconds after the answer, a poll at exactly 30 still asks, and one at
  // 30.001 finds the code expired.
  files.set_link_expires_in(30);
  files.set_link_script({"pending", "approved"});
  browser_sign_in();
  clock.advance(30);  // at the deadline: still asks
  page->poll();
  settle();
  EXPECT_EQ(files.requests("link_poll").size(), 1u);

  auto gate = files.gate("link_poll");
  page->poll();  // in flight across the deadline
  ASSERT_TRUE(gate->wait_arrived(1));
  // Moves just past the deadline while the second query is still held at the server.
  clock.advance(0.001);
  page->poll();
  EXPECT_FALSE(page->poll_timer->isActive());
  EXPECT_EQ(page->code_note->text(), "That code expired. Press Sign in with browser again.");
  // The id outlives the expiry on purpose: the query under way can still bring an approval, and
  // that one is accepted below.
  EXPECT_TRUE(page->poll_id.has_value());
  EXPECT_TRUE(page->code->isVisibleTo(page.get()));
  EXPECT_EQ(gate->arrived(), 1);  // the expired tick asked nothing

  gate->release();
  settle();
  EXPECT_EQ(signed_in->count(), 1);
  EXPECT_TRUE(cfg->get_token());
}

TEST_F(SignInPageTest, ExpiryIsCountedFromTheAnswerInWholeSeconds) {
  // Pairs an answer with the seconds it should give: none named gives 600, 42.9 is cut to 42,
  // 1e300 and the largest unsigned 64-bit number end at 86400, and negative values at 0.
  const std::pair<const char*, double> cases[] = {
      {R"({"ok":true,"poll":5,"code":"AB-CD","url":"https://x.example/a"})", 600},
      {R"({"ok":true,"poll":5,"code":"AB-CD","url":"https://x.example/a","expires_in":42.9})", 42},
      // Kept within 0 and a day, whatever the server says.
      {R"({"ok":true,"poll":5,"code":"AB-CD","url":"https://x.example/a","expires_in":1e300})",
       86400},
      {R"({"ok":true,"poll":5,"code":"AB-CD","url":"https://x.example/a",)"
       R"("expires_in":18446744073709551615})",
       86400},
      {R"({"ok":true,"poll":5,"code":"AB-CD","url":"https://x.example/a","expires_in":-1e300})", 0},
      {R"({"ok":true,"poll":5,"code":"AB-CD","url":"https://x.example/a","expires_in":-5})", 0},
  };
  for (const auto& [answer, seconds] : cases) {
    files.fault("link_start", Fault::answer(200, answer));
    auto gate = files.gate("link_start");
    page->browser_btn->click();
    ASSERT_TRUE(gate->wait_arrived(1));
    // A deadline counted from the press would come out 100 seconds too early.
    clock.advance(100);  // the answer comes later than the press
    gate->release();
    settle();
    EXPECT_DOUBLE_EQ(page->poll_until, clock.wall() + seconds) << answer;
    EXPECT_EQ(page->poll_id, Id(5));
  }
}

TEST_F(SignInPageTest, OneStatusQueryAtATimeAndTheApprovalSignsInOnce) {
  files.set_link_script({"approved"});
  browser_sign_in();
  // Holding the first query keeps it unanswered while the two further ticks come.
  auto gate = files.gate("link_poll");
  page->poll();
  ASSERT_TRUE(gate->wait_arrived(1));
  page->poll();  // ticks while the first waits ask nothing
  page->poll();
  gate->release();
  settle();
  EXPECT_EQ(signed_in->count(), 1);
  // One query for three ticks; a second one could have brought the same approval again.
  EXPECT_EQ(files.requests("link_poll").size(), 1u);
  ASSERT_TRUE(cfg->get_token());
  EXPECT_TRUE(files.token_valid(*cfg->get_token()));
}

TEST_F(SignInPageTest, APasswordSignInGoesThroughWhileTheServerIgnoresStatusQueries) {
  browser_sign_in();
  auto gate = files.gate("link_poll");  // never answered until the end
  // At the page's interval of 2500 ms, 24 ticks are one minute of an unanswered query.
  for (int i = 0; i < 24; ++i) {
    page->poll();
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(gate->wait_arrived(1));
  // Done by hand and not with password_sign_in(), whose settle() would wait for the held query and
  // never see the jobs end.
  page->login->setText("ann");
  page->pw->setText("s3cret");
  page->pw_btn->click();
  EXPECT_TRUE(wait_until([&] { return signed_in->count() == 1; }));
  // The 24 ticks added no further queries behind the one that hangs.
  EXPECT_EQ(gate->arrived(), 1);
  gate->release();
  settle();
}

TEST_F(SignInPageTest, ABrowserThatCannotOpenIsSaidWithTheAddressToOpenByHand) {
  test::remove_url_recorder();  // offscreen: nothing opens web addresses
  browser_sign_in();
  // Put back before the checks, so that later cases do not try to open real addresses.
  test::install_url_recorder();
  const std::string url = files.base_url() + "/link.php?code=" + page->code->text().toStdString();
  const std::string note = page->code_note->text().toStdString();
  EXPECT_NE(note.find("Your browser could not be opened."), std::string::npos) << note;
  EXPECT_NE(note.find(url), std::string::npos) << note;
  // The address is there to be copied, so the text has to be selectable with the mouse.
  EXPECT_TRUE(page->code_note->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(page->poll_timer->isActive());  // approving in the browser still signs in
}

TEST_F(SignInPageTest, PressingTheBrowserButtonAgainFollowsTheLatestAnswer) {
  browser_sign_in();
  // Copied, because the second press overwrites poll_id.
  const auto first = *page->poll_id;
  browser_sign_in();
  EXPECT_NE(*page->poll_id, first);
  page->poll();
  settle();
  const auto polls = files.requests("link_poll");
  ASSERT_EQ(polls.size(), 1u);
  // If the answer had ended the sign-in, poll_id would be empty and must not be read; the
  // comparison is then with null and fails plainly.
  EXPECT_EQ(polls[0].json()["poll"], page->poll_id ? page->poll_id->to_json() : Json());
  EXPECT_EQ(test::opened_urls().size(), 2u);
}

TEST_F(SignInPageTest, OnlyWebAddressesGoToTheBrowser) {
  for (const char* url : {"javascript:alert(document.cookie)", "file:///etc/passwd",
                          "http://", "https:///path-only", "vbscript:x", "", "ftp://x.example/"}) {
    files.fault("link_start",
                Fault::answer(200, Json{{"ok", true}, {"poll", 9}, {"code", "AB-CD"}, {"url", url}}
                                       .dump()));
    page->browser_btn->click();
    settle();
    EXPECT_EQ(page->msg->text(),
              "The sign-in address the server sent can't be opened in a browser: it is not a "
              "web address.")
        << url;
    EXPECT_TRUE(page->poll_timer->isActive()) << url;  // polling goes on
    EXPECT_EQ(page->code->text(), "AB-CD");
  }
  EXPECT_TRUE(test::opened_urls().empty());
}

TEST_F(SignInPageTest, FailuresShowTheServiceMessage) {
  // Repeats until clear_faults() below. The tags in the message have to appear as typed, since the
  // labels show plain text.
  files.fault("link_start", Fault::error(503, "maintenance", "<i>Back soon</i>").repeat(-1));
  page->browser_btn->click();
  settle();
  EXPECT_EQ(page->msg->text(), "<i>Back soon</i>");
  EXPECT_FALSE(page->poll_timer->isActive());

  files.clear_faults();
  files.fault("link_poll", Fault::error(500, "server", "Broken."));
  browser_sign_in();
  page->poll();  // a failed status query shows nothing and polling goes on
  settle();
  // Empty again as well: the message of the failed start went away with the new attempt.
  EXPECT_TRUE(page->msg->text().isEmpty());
  EXPECT_TRUE(page->poll_timer->isActive());
  EXPECT_TRUE(page->poll_id.has_value());
}

TEST_F(SignInPageTest, ReturnInThePasswordFieldSignsInOnceAndStartsNoBrowser) {
  // In a QDialog, Return can press a push button that counts as the default, which here could
  // start a browser sign-in as well.
  QDialog dlg;  // inside a dialog, as in the wizard: no default button may fire
  auto* lay = new QVBoxLayout(&dlg);
  page->setParent(&dlg);
  lay->addWidget(page.get());
  dlg.show();
  page->login->setText("ann");
  page->pw->setText("s3cret");
  page->pw->setFocus();
  QTest::keyClick(page->pw, Qt::Key_Return);
  settle();
  EXPECT_EQ(files.requests("login").size(), 1u);
  EXPECT_EQ(files.requests("link_start").size(), 0u);
  EXPECT_EQ(signed_in->count(), 1);
  // Return did not close the dialog around the page either.
  EXPECT_TRUE(dlg.isVisible());
  // The page belongs to the unique_ptr of the fixture. Left as a child, it would be deleted by dlg
  // at the end of the case and again in TearDown().
  page->setParent(nullptr);
}

TEST_F(SignInPageTest, AnApprovalFromAServerTheUserLeftIsDropped) {
  FakeFiles other;
  other.add_account("bo", "pw2");
  files.set_link_script({"approved"});
  browser_sign_in();
  auto gate = files.gate("link_poll");
  page->poll();  // the approval is on its way...
  ASSERT_TRUE(gate->wait_arrived(1));
  // ...when the user signs in to another server with a password.
  page->server->setText(QString::fromStdString(other.base_url()));
  page->login->setText("bo");
  // The wrong password keeps the second sign-in from storing a token, so a token found below could
  // only come from the dropped approval.
  page->pw->setText("wrong");
  page->pw_btn->click();
  EXPECT_FALSE(page->poll_timer->isActive());  // the browser sign-in has ended
  EXPECT_FALSE(page->poll_id.has_value());
  // settle() cannot be used yet, as the held query is still a pending job; the refusal showing up
  // in the message is the sign that the login has ended.
  ASSERT_TRUE(wait_until([&] { return !page->msg->text().isEmpty(); }));
  gate->release();
  settle();

  EXPECT_EQ(signed_in->count(), 0);
  EXPECT_FALSE(cfg->get_token());  // nothing stored for the server now set
  EXPECT_EQ(account(), Json::object());
  page->poll();  // and no server is asked about that code again
  settle();
  EXPECT_EQ(files.requests("link_poll").size(), 1u);
  EXPECT_EQ(other.requests("link_poll").size(), 0u);
}

TEST_F(SignInPageTest, APasswordAnswerFromAServerTheUserLeftIsDropped) {
  FakeFiles other;
  other.add_account("bo", "pw2");
  // The other server approves at the first query, which is made only near the end of the case.
  other.set_link_script({"approved"});
  auto gate = files.gate("login");
  page->login->setText("ann");
  page->pw->setText("s3cret");
  page->pw_btn->click();
  ASSERT_TRUE(gate->wait_arrived(1));
  // The user turns to the browser sign-in of another server meanwhile.
  page->server->setText(QString::fromStdString(other.base_url()));
  page->browser_btn->click();
  // Waits for the code alone, because the login held at the first server keeps a job pending.
  ASSERT_TRUE(wait_until([&] { return page->poll_id.has_value(); }));
  // The first server now answers with a valid sign-in, but the config already names the other one;
  // storing that token would pair it with the wrong address.
  gate->release();
  settle();
  EXPECT_EQ(signed_in->count(), 0);
  EXPECT_FALSE(cfg->get_token());
  // The button was disabled for the login and has to come back even though its answer is dropped.
  EXPECT_TRUE(page->pw_btn->isEnabled());
  EXPECT_TRUE(page->poll_timer->isActive());  // the other server's sign-in goes on

  page->poll();
  settle();
  EXPECT_EQ(signed_in->count(), 1);
  const auto token = cfg->get_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(other.token_valid(*token));
  EXPECT_EQ(cfg->server(), other.base_url());
}

TEST_F(SignInPageTest, NoSignInStartsWhileATokenIsBeingStored) {
  // A keyring that takes its time (an unlock prompt), then fails.
  struct Slow {
    // Guards open and waiting, which the case and the opening of the store touch from different
    // threads.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
  };
  auto slow = std::make_shared<Slow>();
  // Uses the same data folder as cfg, so the new config finds the server address that SetUp()
  // stored.
  ConfigOptions o = test::failing_store_options(data.path());
  o.open_store = [slow]() -> std::unique_ptr<platform::CredentialStore> {
    std::unique_lock lk(slow->m);
    // Tells the case that the store is being opened, so it acts in the middle of the storing and
    // not before it.
    ++slow->waiting;
    // Waits on the flag and not on the bare signal, so it neither wakes too early nor hangs if the
    // flag was set first.
    slow->cv.wait(lk, [&] { return slow->open; });
    throw platform::CredentialError("no credential store in tests");
  };
  Config slow_cfg(o);
  SignInPage p(slow_cfg, clock);
  QSignalSpy done(&p, &SignInPage::signed_in);
  p.login->setText("ann");
  p.pw->setText("s3cret");
  p.pw_btn->click();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(slow->m);
    return slow->waiting > 0;
  }));
  EXPECT_FALSE(p.isEnabled());
  // A changed address that must not reach the settings while the token for the first server is on
  // its way.
  p.server->setText("https://elsewhere.example");
  p.start_browser();  // even called directly, nothing starts
  p.do_password();
  EXPECT_EQ(slow_cfg.server(), files.base_url());
  {
    std::lock_guard lk(slow->m);
    slow->open = true;
  }
  slow->cv.notify_all();
  settle();
  // The failing store does not undo the sign-in: it completes, and once only, despite the two
  // further calls.
  EXPECT_EQ(done.count(), 1);
  EXPECT_TRUE(p.isEnabled());
  EXPECT_EQ(files.requests("login").size(), 1u);
  EXPECT_EQ(files.requests("link_start").size(), 0u);
}

TEST_F(SignInPageTest, AnswersForAClosedPageAreDropped) {
  auto gate = files.gate("login");
  page->login->setText("ann");
  page->pw->setText("s3cret");
  page->pw_btn->click();
  ASSERT_TRUE(gate->wait_arrived(1));
  signed_in.reset();
  // Destroyed while its login is held at the server, so the answer comes back to a page that no
  // longer exists.
  page.reset();
  gate->release();
  // The job outlives the page and still has to end before the config is checked.
  settle();
  EXPECT_FALSE(cfg->get_token());
  EXPECT_EQ(account(), Json::object());
}

}  // namespace
}  // namespace qvn::ui
