// The first-run setup against the file-service stand-in: which page it
// opens on, what it writes when it finishes, and that closing it early
// keeps the sign-in but finishes nothing.
#include <filesystem>
#include <memory>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include "qvnsync/storage/config.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/folder_dialog.h"
#include "ui/kit.h"
#include "ui/setup_wizard.h"
#include "ui/sign_in_page.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
using test::FakeFiles;
using test::wait_until;

// Drives a real SetupWizard against a FakeFiles server and a Config in a temporary folder, then
// judges it by its page index, its dialog result and what the config holds. A case puts its token
// and links into the config first and builds the wizard afterwards, because the opening page
// depends on what is stored at that moment. Most cases build it with make(), which also waits for
// ready(). From there they press the wizard's own buttons, or pass the sign-in page with
// sign_in().
class SetupWizardTest : public test::UiTest {
 protected:
  void SetUp() override {
    files.add_account("ann", "s3cret", "Ann Example", "ann@example.org");
    cfg->set("server", files.base_url());
    fs::create_directories(root / "Photos");
  }
  void TearDown() override {
    test::UiTest::TearDown();
    // wiz is built on *cfg, so it has to go before the config does. The members' order gives the
    // same result, as wiz is declared last and so destroyed first.
    wiz.reset();
  }

  // Can be called again within a case: the new wizard is built before the assignment destroys the
  // old one. A wizard that never gets ready is reported, but the case goes on.
  SetupWizard& make() {
    wiz = std::make_unique<SetupWizard>(*cfg);
    EXPECT_TRUE(wait_until([&] { return wiz->ready(); }));
    return *wiz;
  }
  // Needs a wizard standing on its sign-in page. The ASSERT leaves only this helper, so a failed
  // sign-in is recorded and the calling case still continues.
  void sign_in() {
    wiz->sign_in->login->setText("ann");
    wiz->sign_in->pw->setText("s3cret");
    wiz->sign_in->pw_btn->click();
    ASSERT_TRUE(wait_until([&] { return wiz->stack->currentIndex() == 1; }));
  }
  std::string settings_text() const { return test::read_file(cfg->path()); }

  FakeFiles files;
  test::TempDir data;
  // Built from data.path(), so data has to stay declared above it.
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  test::TempDir tmp;
  // Links in the temporary path are resolved here, so that the path typed into the dialog can be
  // compared as text with the one stored.
  const fs::path root = fs::weakly_canonical(tmp.path());
  const Json existing = new_link("/elsewhere", Id(3), "Old");
  std::unique_ptr<SetupWizard> wiz;
};

TEST_F(SetupWizardTest, WithoutATokenItSignsInFirstThenOffersAFolder) {
  // Built without make(), whose wait would already be over before the disabled state could be
  // seen.
  wiz = std::make_unique<SetupWizard>(*cfg);
  EXPECT_FALSE(wiz->sign_in->isEnabled());  // until the keyring has answered
  ASSERT_TRUE(wait_until([&] { return wiz->ready(); }));
  EXPECT_EQ(wiz->windowTitle(), "Quilvane Veltry - setup");
  EXPECT_EQ(wiz->minimumSize(), QSize(640, 720));
  EXPECT_EQ(wiz->stack->currentIndex(), SetupWizard::SIGN_IN_PAGE);
  EXPECT_TRUE(wiz->sign_in->isEnabled());
  sign_in();
  EXPECT_EQ(wiz->stack->currentWidget()->objectName(), "page");
  EXPECT_EQ(wiz->result(), 0);  // still open
}

TEST_F(SetupWizardTest, AnUnreadableSignInOpensTheSignInPageSayingWhy) {
  const fs::path file = cfg->_token_file();
  // A folder in its place; a link to itself (every open fails).
  for (const bool as_folder : {true, false}) {
    // Clears what the round before left; on a path that does not exist it does nothing.
    fs::remove_all(file);
    if (as_folder) {
      fs::create_directories(file);
    } else {
      // The target is the bare file name, which is resolved in the link's own folder and so leads
      // back to the link.
      fs::create_symlink(file.filename(), file);
    }
    make();
    EXPECT_EQ(wiz->stack->currentIndex(), SetupWizard::SIGN_IN_PAGE) << as_folder;
    EXPECT_TRUE(wiz->sign_in->isEnabled());
    const std::string shown = wiz->sign_in->msg->text().toStdString();
    EXPECT_NE(shown.find("You are signed out"), std::string::npos) << shown;
    EXPECT_NE(shown.find("token.dat"), std::string::npos) << shown;
  }
}

TEST_F(SetupWizardTest, AStoredTokenOpensOnTheFolderPageWithoutAsking) {
  cfg->set_token(files.issue_token("ann"));
  make();
  EXPECT_EQ(wiz->stack->currentIndex(), SetupWizard::FOLDER_PAGE);
  // The stored token is taken as it is: opening the page does not ask the server whether it still
  // holds.
  EXPECT_EQ(files.request_count(), 0u);
}

TEST_F(SetupWizardTest, SkipFinishesWithTheLinksAsTheyWere) {
  cfg->set_token(files.issue_token("ann"));
  // One link is already there, so that a skip which emptied or rewrote the list would show.
  cfg->set("links", Json::array({existing}));
  make();
  wiz->skip_btn->click();
  EXPECT_EQ(wiz->result(), QDialog::Accepted);
  EXPECT_TRUE(cfg->setup_done());
  EXPECT_EQ(cfg->links(), Json::array({existing}));
}

TEST_F(SetupWizardTest, AChosenFolderIsAppendedAndSetupFinishes) {
  const std::string token = files.issue_token("ann");
  cfg->set_token(token);
  cfg->set("links", Json::array({existing}));
  make();
  // Has to exist before the press, so that the handler is in place when the dialog opens.
  test::ModalDriver modal;
  modal.then([&](QWidget* w) {
    auto* d = qobject_cast<FolderDialog*>(w);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->parentWidget(), wiz.get());
    EXPECT_FALSE(d->editing());
    d->local->setText(QString::fromStdString((root / "Photos").string()));
    d->buttons->button(QDialogButtonBox::Ok)->click();
  });
  wiz->add_btn->click();
  ASSERT_TRUE(wait_until([&] { return wiz->result() == QDialog::Accepted; }));

  const Json links = cfg->links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], existing);
  EXPECT_EQ(links[1]["local"], (root / "Photos").string());
  // No remote name was entered; it equals the last part of the local path.
  EXPECT_EQ(links[1]["remote_name"], "Photos");
  EXPECT_TRUE(cfg->setup_done());
  // The dialog's client is the stored server's, with the stored token.
  const auto mk = files.requests("mkdir");
  ASSERT_EQ(mk.size(), 1u);
  EXPECT_EQ(mk[0].header("Authorization"), "Bearer " + token);
}

TEST_F(SetupWizardTest, ACancelledFolderDialogWritesNothing) {
  cfg->set_token(files.issue_token("ann"));
  make();
  // Read after make(), so whatever the wizard writes while opening is not counted against the
  // cancel.
  const std::string before = settings_text();
  test::ModalDriver modal;  // closes the folder dialog
  wiz->add_btn->click();
  ASSERT_TRUE(modal.wait_seen(1));
  EXPECT_EQ(modal.seen()[0].class_name, "qvn::ui::FolderDialog");
  // The button comes back once the add step is over; comparing the settings earlier could miss a
  // late write.
  ASSERT_TRUE(wait_until([&] { return wiz->add_btn->isEnabled(); }));
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(wiz->stack->currentIndex(), SetupWizard::FOLDER_PAGE);
  EXPECT_EQ(wiz->result(), 0);
  EXPECT_FALSE(cfg->setup_done());
}

TEST_F(SetupWizardTest, ClosingAfterTheSignInKeepsItButFinishesNothing) {
  make();
  sign_in();
  // QDialog ends in reject() on Escape and on closing the window as well.
  wiz->reject();
  EXPECT_EQ(wiz->result(), QDialog::Rejected);
  const auto token = cfg->get_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(files.token_valid(*token));
  EXPECT_EQ(cfg->account()["email"], "ann@example.org");
  EXPECT_FALSE(cfg->setup_done());
}

}  // namespace
}  // namespace qvn::ui
