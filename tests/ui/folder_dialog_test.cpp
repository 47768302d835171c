// The folder dialog against the file-service stand-in and real folders: the
// rows it offers, the tree it loads, the link record it hands back, and
// that nothing reaches the caller once it has closed.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "qvnsync/api/files_api.h"
#include "qvnsync/product.h"
#include "qvnsync/storage/config.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/folder_dialog.h"
#include "ui/kit.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
using test::FakeFiles;
using test::wait_until;
using Fault = FakeFiles::Fault;

class FolderDialogTest : public test::UiTest {
 protected:
  void SetUp() override {
    files.add_account("ann", "s3cret");
    token = files.issue_token("ann");
    api = std::make_shared<FilesAPI>(files.base_url(), token);
    for (const char* d : {"home/Photos", "home/Music", "nas/share", "nas/other"}) {
      fs::create_directories(root / d);
    }
    // A symlink to Photos lets a test tell the path the user typed from the folder it leads to.
    fs::create_directory_symlink(root / "home/Photos", root / "home/linked");
    saved_prompts = folder_prompts();
  }
  // The dialog is destroyed before the prompts are restored, since a test's replacement prompt may
  // be tied to it.
  void TearDown() override {
    test::UiTest::TearDown();
    dlg.reset();
    folder_prompts() = saved_prompts;
  }

  std::string at(const std::string& rel) const { return (root / rel).string(); }

  // The new dialog is constructed before the assignment destroys the old one, so both exist for a
  // moment. A reference from an earlier call is invalid afterwards.
  FolderDialog& make(std::optional<Json> link = std::nullopt) {
    dlg = std::make_unique<FolderDialog>(nullptr, *cfg, api, std::move(link));
    return *dlg;
  }
  // Waits until every background job (and what it started) is done.
  static void settle() { ASSERT_TRUE(wait_until([] { return jobs_pending() == 0; })); }
  // OK does not finish within the click: the checks run as a job first. This also waits for the
  // jobs, so it would time out while a gate holds one of them.
  void press_ok() {
    dlg->buttons->button(QDialogButtonBox::Ok)->click();
    settle();
  }
  // The NAS field is written for any target, the cloud too, which clears text left by an earlier
  // call when no NAS path is given.
  void choose(const std::string& local, const char* target, const std::string& nas = "") {
    dlg->local->setText(QString::fromStdString(local));
    dlg->target->setCurrentIndex(dlg->target->findData(target));
    dlg->nas->setText(QString::fromStdString(nas));
  }
  // The search has to be recursive because the account's folders hang below the single top item. A
  // name that is not found gives null.
  QTreeWidgetItem* item_named(const QString& name) {
    auto found = dlg->tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found[0];
  }
  // Both folders exist on disk, so this link passes the checks unless a test changes it.
  Json edited_link() const {
    return Json{{"id", "0123456789ab"},   {"local", at("home/Music")},
                {"remote_folder_id", nullptr}, {"remote_name", ""},
                {"mode", "sync"},         {"target", "nas"},
                {"nas_path", at("nas/share")}, {"enabled", true}};
  }

  FakeFiles files;
  std::string token;
  std::shared_ptr<FilesAPI> api;
  test::TempDir data;
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  test::TempDir tmp;
  const fs::path root = fs::weakly_canonical(tmp.path());
  FolderPrompts saved_prompts;
  std::unique_ptr<FolderDialog> dlg;
};

TEST_F(FolderDialogTest, AddModeOffersANewCloudFolderAndLoadsTheTree) {
  const Id work = files.add_folder(std::nullopt, "Work");
  // Switched on between the two folders, so that Letters is given a text id after Work was made
  // without that setting.
  files.set_text_ids(true);
  const Id letters = files.add_folder(work, "Letters");
  make();
  // These checks come before settle(): the form has its defaults at once and does not wait for the
  // tree.
  EXPECT_EQ(dlg->windowTitle(), "Add a folder to sync");
  EXPECT_EQ(dlg->minimumWidth(), 620);
  EXPECT_EQ(dlg->target->currentData().toString(), "cloud");
  EXPECT_EQ(dlg->mode->currentData().toString(), "sync");
  EXPECT_TRUE(dlg->new_remote->isChecked());
  EXPECT_FALSE(dlg->nas_row->isEnabled());
  settle();

  const auto trees = files.requests("tree");
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0].header("Authorization"), "Bearer " + token);
  ASSERT_EQ(dlg->tree->topLevelItemCount(), 1);
  QTreeWidgetItem* top = dlg->tree->topLevelItem(0);
  EXPECT_EQ(top->text(0), "My Files (everything in your account)");
  // The top item stands for the whole account and carries no id, which later becomes a null
  // remote_folder_id.
  EXPECT_FALSE(FolderDialog::item_id(top).has_value());
  EXPECT_TRUE(top->isExpanded());
  ASSERT_EQ(top->childCount(), 1);
  QTreeWidgetItem* w = top->child(0);
  EXPECT_EQ(w->text(0), "Work");
  EXPECT_EQ(FolderDialog::item_id(w), work);
  EXPECT_FALSE(w->isExpanded());
  ASSERT_EQ(w->childCount(), 1);
  EXPECT_EQ(FolderDialog::item_id(w->child(0)), letters);  // a text id stays a text
  EXPECT_TRUE(letters.is_text());
}

TEST_F(FolderDialogTest, RowsFollowTheTargetInBothModes) {
  struct Case {
    bool edit;
    const char* target;
    bool nas_row;
    bool cloud_rows;
  };
  // When adding, "both" enables the NAS and cloud rows together. When editing, the cloud rows stay
  // disabled for all three targets, because the cloud folder of an existing link cannot be
  // changed.
  const Case cases[] = {
      {false, "cloud", false, true}, {false, "nas", true, false}, {false, "both", true, true},
      {true, "cloud", false, false}, {true, "nas", true, false},  {true, "both", true, false},
  };
  for (const auto& c : cases) {
    if (c.edit) {
      make(edited_link());
    } else {
      make();
      settle();
      // An edit starts with this button checked. Checking it here too lets one expectation below
      // cover both modes.
      dlg->old_remote->setChecked(true);
    }
    dlg->target->setCurrentIndex(dlg->target->findData(c.target));
    EXPECT_EQ(dlg->nas_row->isEnabled(), c.nas_row) << c.edit << c.target;
    EXPECT_EQ(dlg->new_remote->isEnabled(), c.cloud_rows) << c.edit << c.target;
    EXPECT_EQ(dlg->old_remote->isEnabled(), c.cloud_rows) << c.edit << c.target;
    EXPECT_EQ(dlg->tree->isEnabled(), c.cloud_rows) << c.edit << c.target;
    EXPECT_EQ(dlg->tree->isHidden(), c.edit);
    // Disabled rows keep what they hold.
    EXPECT_TRUE(dlg->old_remote->isChecked());
    EXPECT_EQ(dlg->tree->topLevelItemCount(), c.edit ? 0 : 1);
  }
}

TEST_F(FolderDialogTest, EditModeShowsTheLinkAndNeverAsksTheService) {
  Json link = edited_link();
  link["target"] = "ftp";  // unknown values show the first item
  link["mode"] = 3;
  api.reset();  // signed out: an edit needs no client
  make(link);
  // Read straight after construction without settling, so a job that had been started would still
  // be counted.
  EXPECT_EQ(jobs_pending(), 0u);  // no tree job was started
  EXPECT_EQ(dlg->windowTitle(), "Edit folder");
  EXPECT_EQ(dlg->local->text().toStdString(), at("home/Music"));
  // The field cannot be typed in, but its button still works.
  EXPECT_FALSE(dlg->local->isEnabled());
  EXPECT_TRUE(dlg->local_btn->isEnabled());
  EXPECT_EQ(dlg->nas->text().toStdString(), at("nas/share"));
  EXPECT_TRUE(dlg->old_remote->isChecked());
  EXPECT_EQ(dlg->old_remote->text(),
            "Quilvane Files folder:  (remove and add again to change)");
  EXPECT_EQ(dlg->target->currentIndex(), 0);
  EXPECT_EQ(dlg->mode->currentIndex(), 0);
  EXPECT_EQ(files.request_count(), 0u);
}

TEST_F(FolderDialogTest, ATreeThatFailsToLoadLeavesTheOtherChoices) {
  // The fault is used up by one request. Its markup must appear literally in the label, which is
  // why the text format is checked as well.
  files.fault("tree", Fault::error(503, "maintenance", "Back <b>soon</b>."));
  make();
  settle();
  EXPECT_EQ(dlg->msg->text(), "Couldn't load your Quilvane Files folders: Back <b>soon</b>.");
  EXPECT_EQ(dlg->msg->textFormat(), Qt::PlainText);
  EXPECT_EQ(dlg->tree->topLevelItemCount(), 0);

  press_ok();  // blanks only
  EXPECT_EQ(dlg->msg->text(), "Choose a folder on this computer.");
  // Blanks count as an empty path.
  dlg->local->setText("   ");
  press_ok();
  EXPECT_EQ(dlg->msg->text(), "Choose a folder on this computer.");

  choose(at("home/Photos"), "cloud");
  // With no tree there is no item to pick, so this choice is refused before any link is made.
  dlg->old_remote->setChecked(true);
  press_ok();
  EXPECT_EQ(dlg->msg->text(), "Pick a folder in Quilvane Files, or choose a new folder.");
  // Making a new folder does not need the tree, so a failed load does not block adding a link.
  dlg->new_remote->setChecked(true);
  press_ok();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  ASSERT_TRUE(dlg->result_link);
}

TEST_F(FolderDialogTest, LateTreeResultsTouchNothing) {
  files.add_folder(std::nullopt, "Work");
  auto gate = files.gate("tree");
  make();
  // The request has to be under way before the dialog is closed; otherwise its answer would not be
  // a late one.
  ASSERT_TRUE(gate->wait_arrived(1));
  dlg->reject();
  gate->release_one();
  settle();
  EXPECT_EQ(dlg->tree->topLevelItemCount(), 0);

  // This second round makes the held request fail, so the error path also meets a dialog that no
  // longer exists.
  files.fault("tree", Fault::error(500, "server", "Broken."));
  make();  // the first dialog is destroyed here...
  ASSERT_TRUE(gate->wait_arrived(2));
  dlg.reset();  // ...and this one too, with its job held
  gate->release();
  // Nothing is left to compare here: a callback that still used the destroyed dialog would be
  // touching freed memory.
  settle();
}

TEST_F(FolderDialogTest, ANewCloudFolderIsNamedAfterTheLinkedFolder) {
  make();
  settle();
  // Typed with blanks around and a separator at the end, through a link.
  choose("  " + at("home/linked") + "/  ", "both", " " + at("nas/share") + " ");
  // Index 1 is "backup", as the expected record below shows.
  dlg->mode->setCurrentIndex(1);
  press_ok();

  const auto mk = files.requests("mkdir");
  ASSERT_EQ(mk.size(), 1u);
  // The cloud folder is named after the symlink's target, "Photos", and not "linked". The null
  // parent puts it at the top of the account.
  EXPECT_EQ(mk[0].json(), (Json{{"parent_id", nullptr}, {"name", "Photos"}}));
  EXPECT_EQ(mk[0].header("Authorization"), "Bearer " + token);
  const auto made = files.folder_at("Photos");
  ASSERT_TRUE(made);
  ASSERT_EQ(dlg->result(), QDialog::Accepted);
  ASSERT_TRUE(dlg->result_link);
  const Json& r = *dlg->result_link;
  EXPECT_EQ(r["id"].get<std::string>().size(), 12u);
  // The id is generated, so it is taken from the result after its length was checked; the other
  // fields are compared against fixed values. Blanks and the closing slash are gone from the
  // paths.
  Json want = Json{{"id", r["id"]},
                   {"local", at("home/linked")},  // the link's own path is kept
                   {"remote_folder_id", made->id},
                   {"remote_name", "Photos"},
                   {"mode", "backup"},
                   {"target", "both"},
                   {"nas_path", at("nas/share")},
                   {"enabled", true}};
  EXPECT_EQ(r.dump(), want.dump());
  EXPECT_FALSE(dlg->link);
  EXPECT_FALSE(dlg->nas_path_changed());
}

TEST_F(FolderDialogTest, ANewFolderNamedLikeOneTheAccountHasIsThatFolder) {
  // The demo's road: the account's files wait in a folder of the local
  // folder's name, and the preselected choice syncs with it.
  const Id existing = files.add_folder(std::nullopt, "Veltry demo", "ann");
  files.add_file(existing, "Welcome.txt", "hello", "ann");
  fs::create_directories(root / "home/Veltry demo");
  make();
  settle();
  EXPECT_TRUE(dlg->new_remote->isChecked());
  choose(at("home/Veltry demo"), "cloud");
  press_ok();
  ASSERT_EQ(dlg->result(), QDialog::Accepted);
  ASSERT_TRUE(dlg->result_link);
  // Both sides are compared as Id values, so the stored Json form is read back the way the program
  // reads it.
  EXPECT_EQ(Id::from_json((*dlg->result_link)["remote_folder_id"]), existing);
  EXPECT_EQ(files.folders("ann").size(), 1u);  // nothing new made
}

TEST_F(FolderDialogTest, AFailedNewFolderShowsTheReasonAndOkTriesAgain) {
  // One request fails and the next succeeds, which lets the same dialog show the error and then
  // the retry.
  files.fault("mkdir", Fault::error(507, "quota", "Your storage is full."));
  make();
  settle();
  choose(at("home/Photos"), "cloud");
  press_ok();
  EXPECT_EQ(dlg->msg->text(), "Your storage is full.");
  // QDialog starts out with Rejected as its result, so this says the dialog was not accepted; the
  // missing link below is the stronger sign.
  EXPECT_EQ(dlg->result(), QDialog::Rejected);  // still open, nothing handed back
  EXPECT_FALSE(dlg->result_link);
  press_ok();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  ASSERT_TRUE(dlg->result_link);
  EXPECT_EQ((*dlg->result_link)["remote_name"], "Photos");
}

TEST_F(FolderDialogTest, ANewFolderThatArrivesLateChangesNothing) {
  auto gate = files.gate("mkdir");
  make();
  settle();
  choose(at("home/Photos"), "cloud");
  // The button is clicked directly, since press_ok() would wait for jobs that the gate is holding.
  // Two clicks leave two folder requests open at once.
  dlg->buttons->button(QDialogButtonBox::Ok)->click();
  dlg->buttons->button(QDialogButtonBox::Ok)->click();
  // The checks run first, then each OK's folder is asked for.
  ASSERT_TRUE(wait_until([&] { return gate->arrived() == 2; }));
  // The answer is combined with the values read when OK was clicked, so the link must still name
  // Photos and the cloud.
  choose(at("home/Music"), "nas");  // the form after OK does not count
  gate->release_one();
  ASSERT_TRUE(wait_until([&] { return dlg->result() == QDialog::Accepted; }));
  // A copy is kept because the second answer could overwrite result_link, and the comparison below
  // needs the first one.
  const Json first = *dlg->result_link;
  EXPECT_EQ(first["local"], at("home/Photos"));
  EXPECT_EQ(first["target"], "cloud");
  gate->release();
  settle();
  EXPECT_EQ(dlg->result_link->dump(), first.dump());  // the second answer was dropped

  // Closed while the folder is made: it is made, but no link is handed back.
  auto hold = files.gate("mkdir");
  make();
  settle();
  choose(at("home/Music"), "cloud");
  dlg->buttons->button(QDialogButtonBox::Ok)->click();
  ASSERT_TRUE(wait_until([&] { return hold->arrived() == 1; }));
  dlg->reject();
  hold->release();
  settle();
  // Closing the dialog does not undo the request: the folder stays in the account although no link
  // refers to it.
  EXPECT_TRUE(files.folder_at("Music"));
  EXPECT_FALSE(dlg->result_link);
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

TEST_F(FolderDialogTest, APickedFolderOrTheWholeAccountAfterAQuestion) {
  files.set_text_ids(true);
  const Id work = files.add_folder(std::nullopt, "Work");
  make();
  settle();
  // The dialog has to be shown so that the tree is laid out and the item has a rectangle to click
  // on.
  dlg->show();
  choose(at("home/Photos"), "cloud", "  left in the disabled field ");
  QTreeWidgetItem* top = dlg->tree->topLevelItem(0);
  ASSERT_TRUE(top);
  // Item views receive mouse events on their viewport, and visualItemRect gives coordinates within
  // it.
  QTest::mouseClick(dlg->tree->viewport(), Qt::LeftButton, {},
                    dlg->tree->visualItemRect(top).center());
  EXPECT_TRUE(dlg->old_remote->isChecked());  // a click picks the item's folder
  EXPECT_EQ(dlg->tree->currentItem(), top);

  // A known text is set first, so the check after No can tell an untouched label from a cleared
  // one.
  dlg->msg->setText("earlier");
  test::ModalDriver modal;
  modal.then([](QWidget* w) { static_cast<QMessageBox*>(w)->button(QMessageBox::No)->click(); });
  press_ok();
  ASSERT_TRUE(modal.wait_seen(1));
  EXPECT_EQ(modal.seen()[0].title, APP_NAME);
  EXPECT_EQ(modal.seen()[0].text,
            "Sync your WHOLE Quilvane Files account into this folder? That can be a lot of data.");
  EXPECT_TRUE(modal.seen()[0].has_parent);
  EXPECT_EQ(dlg->msg->text(), "earlier");  // No: nothing more is said
  EXPECT_FALSE(dlg->result_link);
  EXPECT_TRUE(dlg->isVisible());

  // The form has not changed since the refusal, so this also shows that the question is asked
  // again on the next OK.
  modal.then([](QWidget* w) { static_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  press_ok();
  ASSERT_TRUE(dlg->result_link);
  EXPECT_EQ((*dlg->result_link)["remote_folder_id"], nullptr);
  EXPECT_EQ((*dlg->result_link)["remote_name"], "My Files (everything in your account)");
  // The target is "cloud", yet the NAS text is stored, with the blanks around it removed.
  EXPECT_EQ((*dlg->result_link)["nas_path"], "left in the disabled field");

  make();
  settle();
  choose(at("home/Photos"), "both", at("nas/share"));
  dlg->tree->setCurrentItem(item_named("Work"));  // by keyboard: the radio stays
  // Moving the current item from code is not a click, so the button has to be checked separately.
  dlg->old_remote->setChecked(true);
  press_ok();
  ASSERT_TRUE(dlg->result_link);
  EXPECT_EQ((*dlg->result_link)["remote_folder_id"], work.to_json());
  EXPECT_EQ((*dlg->result_link)["remote_name"], "Work");
  // Neither dialog in this test asked for a new folder, because both used an existing place in the
  // account.
  EXPECT_EQ(files.requests("mkdir").size(), 0u);
}

TEST_F(FolderDialogTest, ANasLinkHasNoCloudFolderWhateverIsPicked) {
  files.add_folder(std::nullopt, "Work");
  make();
  settle();
  // A cloud folder is picked on purpose; the target "nas" must still leave the link without one.
  dlg->tree->setCurrentItem(item_named("Work"));
  choose(at("home/Photos"), "nas");
  press_ok();
  EXPECT_EQ(dlg->msg->text(),
            "The NAS folder can't be reached. Check the path and that the share is connected.");
  choose(at("home/Photos"), "nas", at("nas/share"));
  // Asking for a new folder is ignored as well: the link has a null id and an empty name, and no
  // mkdir request is sent.
  dlg->new_remote->setChecked(true);
  press_ok();
  ASSERT_TRUE(dlg->result_link);
  EXPECT_EQ((*dlg->result_link)["remote_folder_id"], nullptr);
  EXPECT_EQ((*dlg->result_link)["remote_name"], "");
  EXPECT_EQ((*dlg->result_link)["nas_path"], at("nas/share"));
  EXPECT_EQ(files.requests("mkdir").size(), 0u);
}

TEST_F(FolderDialogTest, AnEditChangesHowItSyncsAndChecksTheStoredFolder) {
  const Json original = edited_link();
  // With the link stored, the overlap check would refuse its own folder unless it left out the
  // record with the same id.
  cfg->set("links", Json::array({original}));  // its own record never overlaps
  folder_prompts().existing_folder = [&](QWidget*, const QString&, const QString&) {
    return QString::fromStdString(at("home/Photos"));
  };

  make(original);
  dlg->pick_local();  // only the field changes
  EXPECT_EQ(dlg->local->text().toStdString(), at("home/Photos"));
  // Index 2 is "both" and, on the next line, index 1 is "backup"; the expected record is built
  // from the same two values.
  dlg->target->setCurrentIndex(2);
  dlg->mode->setCurrentIndex(1);
  press_ok();
  ASSERT_EQ(dlg->result(), QDialog::Accepted);
  Json want = original;
  want["mode"] = "backup";
  want["target"] = "both";
  // The whole record is compared, so the stored local folder must be unchanged although the field
  // shows another one.
  EXPECT_EQ(dlg->link->dump(), want.dump());
  EXPECT_FALSE(dlg->result_link);
  EXPECT_FALSE(dlg->nas_path_changed());

  make(original);
  dlg->nas->setText(QString::fromStdString(at("nas/other")));
  press_ok();
  ASSERT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ((*dlg->link)["nas_path"], at("nas/other"));
  // The window relies on this to drop the base of the old NAS folder; the edit above, which kept
  // the path, reports false.
  EXPECT_TRUE(dlg->nas_path_changed());  // the pair's NAS base must be forgotten

  // The form's choices go into link on acceptance, so rejecting leaves the record and the flag as
  // they were.
  make(original);
  dlg->mode->setCurrentIndex(1);
  dlg->reject();
  EXPECT_EQ(dlg->link->dump(), original.dump());
  EXPECT_FALSE(dlg->nas_path_changed());

  // The stored folder is gone: a folder picked meanwhile does not stand in.
  Json gone = original;
  gone["local"] = at("home/Gone");
  make(gone);
  dlg->pick_local();
  // The field now names Photos, which exists, yet the refusal shows that the checks look at the
  // link's stored path.
  press_ok();
  EXPECT_EQ(dlg->msg->text(), "Choose a folder on this computer.");
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

TEST_F(FolderDialogTest, PickersAskThroughThePromptTable) {
  struct Asked {
    QString caption, start;
  };
  std::vector<Asked> asked;
  QString answer;
  // The replacement compares its parent with dlg, so the buttons may be clicked only after make()
  // has stored the dialog.
  folder_prompts().existing_folder = [&](QWidget* parent, const QString& caption,
                                         const QString& start) {
    EXPECT_EQ(parent, dlg.get());
    asked.push_back({caption, start});
    return answer;
  };
  make(std::nullopt);
  settle();
  answer = "/picked/here";
  dlg->local_btn->click();
  EXPECT_EQ(dlg->local->text(), "/picked/here");
  answer = "";  // cancelled: the field keeps its text
  dlg->local_btn->click();
  EXPECT_EQ(dlg->local->text(), "/picked/here");
  // Index 1 is "nas"; it enables the NAS row, without which a click on its button would do
  // nothing.
  dlg->target->setCurrentIndex(1);
  dlg->nas_btn->click();
  dlg->nas->setText(" /mnt/nas ");
  answer = "/mnt/nas/x";
  dlg->nas_btn->click();
  EXPECT_EQ(dlg->nas->text(), "/mnt/nas/x");

  const QString home = QString::fromStdString(std::getenv("HOME"));
  // Two clicks on each button make four questions, the cancelled one included, so index 2 is the
  // first NAS question and index 3 the second.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].caption, "Folder on this computer");
  EXPECT_EQ(asked[0].start, home);
  EXPECT_EQ(asked[2].caption, "Folder on the NAS share");
  EXPECT_EQ(asked[2].start, home);  // an empty field starts at home
  EXPECT_EQ(asked[3].start, " /mnt/nas ");  // else where the field points, as typed
}

}  // namespace
}  // namespace qvn::ui
