// The old versions dialog against the file-service stand-in, a real sync
// state and real folders: which file it finds, what it lists, what restore
// sends, and that saving a copy never destroys the file already there.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "qvnsync/api/files_api.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/storage/state.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/kit.h"
#include "ui/versions_dialog.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
using test::FakeFiles;
using test::read_file;
using test::wait_until;
using test::write_file;
using Fault = FakeFiles::Fault;

// The service as the dialog sees it: a real sync state, the client the
// test hands it, and a count of the syncs asked for.
class Control : public SyncControl {
 public:
  // State opens on the path given here, so the folder of `db` has to exist before a Control is
  // built.
  explicit Control(const fs::path& db) : st_(db) {}
  void sync_now() override { ++syncs; }
  void set_paused(bool) override {}
  void approve(const std::string&, bool) override {}
  void apply_settings() override {}
  bool paused() const override { return false; }
  std::vector<std::string> pending_keys() const override { return {}; }
  std::vector<std::string> last_warnings() const override { return {}; }
  std::uint64_t bytes_done() const override { return 0; }
  // Hands out a copy of the shared pointer, taken under the lock. A job that already holds its
  // client keeps it alive even when set_client swaps it for another one or for null.
  std::shared_ptr<FilesAPI> api() const override {
    std::lock_guard g(m_);
    return client_;
  }
  State& state() override { return st_; }

  void set_client(std::shared_ptr<FilesAPI> c) {
    std::lock_guard g(m_);
    client_ = std::move(c);
  }
  // Atomic, so the count can be raised on one thread and polled on another without a data race.
  std::atomic<int> syncs{0};

 private:
  State st_;
  // Mutable because api() is const and still has to lock it.
  mutable std::mutex m_;
  std::shared_ptr<FilesAPI> client_;
};

// The id stands in the link and, joined with ":cloud" or ":nas", names the pair that the base rows
// belong to. Both uses have to agree or the dialog finds no row.
const char* const LINK_ID = "0123456789ab";

class VersionsDialogTest : public test::UiTest {
 protected:
  void SetUp() override {
    files.add_account("ann", "s3cret");
    svc.set_client(std::make_shared<FilesAPI>(files.base_url(), files.issue_token("ann")));
    // Just the folders are made. No test writes the report under `local`, so the dialog has to
    // work from the base row and not from a file on disk.
    fs::create_directories(local);
    fs::create_directories(out);
    link = Json{{"id", LINK_ID},  {"local", local.string()}, {"remote_folder_id", nullptr},
                {"remote_name", ""}, {"mode", "sync"},        {"target", "cloud"},
                {"nas_path", ""},    {"enabled", true}};
    // The prompts are shared by the whole process, so the old ones are kept here and put back in
    // TearDown.
    saved_prompts = versions_prompts();
    // Answers at once from `answer` and records the call, so no real file dialog blocks the test.
    // An `answer` left empty counts as a cancelled prompt.
    versions_prompts().save_file = [this](QWidget* parent, const QString& caption,
                                          const QString& suggested) {
      prompts.push_back({parent, caption, suggested});
      return answer;
    };
  }
  void TearDown() override {
    test::UiTest::TearDown();
    // The dialog goes while the service and the link it was given still exist.
    dlg.reset();
    // The replaced prompt captures this fixture. Left in place, it would point to a destroyed
    // object in the next test.
    versions_prompts() = saved_prompts;
  }

  // A cloud file "Report.txt" with two old versions: 1 ("one", 3 bytes) and
  // 2 (1536 bytes); its current content is "three". It is in the base of
  // the link's cloud pair as "Sub/Report.txt".
  Id synced_report() {
    // Each add_version moves the content before it into the history, so two calls after "one"
    // leave two old versions and "three" as the current content.
    const Id f = files.add_file(std::nullopt, "Report.txt", "one");
    files.add_version(f, std::string(1536, 'x'));
    files.add_version(f, "three");
    // The row has the folded path as its key and the spelled path beside it. Size 5 is the length
    // of "three", and `f` is the cloud id without which the dialog would ask the server nothing.
    svc.state().set_base(std::string(LINK_ID) + ":cloud", key("Sub/Report.txt"),
                         "Sub/Report.txt", files.file(f)->sha256, 5, f);
    return f;
  }

  VersionsDialog& open(const fs::path& file) {
    // The constructor itself starts the versions request. When a test opens a second dialog, the
    // new one is built before the assignment destroys the old one.
    dlg = std::make_unique<VersionsDialog>(nullptr, svc, link, file.string());
    return *dlg;
  }
  // Opens the report's dialog and waits for its list.
  VersionsDialog& open_listed() {
    open(local / "Sub/Report.txt");
    settle();
    // EXPECT and not ASSERT, because a fatal assertion can stand only in a function that returns
    // void.
    EXPECT_EQ(dlg->list->count(), 2);
    return *dlg;
  }
  // Tests read the dialog's texts straight after this, so they depend on a job counting as pending
  // until its result has been handed over. A timeout here fails the test but returns only from
  // settle, not from the caller.
  static void settle() { ASSERT_TRUE(wait_until([] { return jobs_pending() == 0; })); }
  void pick(int row) { dlg->list->setCurrentRow(row); }  // selects it too

  struct Prompt {
    QWidget* parent;
    QString caption;
    QString suggested;
  };

  FakeFiles files;
  test::TempDir data;
  // Members are built in the order they are declared, so `data` has to stand above `svc`. In the
  // reverse order at the end, the state goes before its folder is removed.
  Control svc{data / "state.db"};
  test::TempDir tmp;
  // Resolves links in the temporary path, so that the link's folder and the paths built from it
  // have one spelling. Needs `tmp` to be declared above.
  const fs::path local = fs::weakly_canonical(tmp.path()) / "Docs";
  const fs::path out = fs::weakly_canonical(tmp.path()) / "out";
  Json link;
  VersionsPrompts saved_prompts;
  std::vector<Prompt> prompts;
  QString answer;  // what the save prompt returns
  // Declared last, so it would also be destroyed first, before the service it uses.
  std::unique_ptr<VersionsDialog> dlg;
};

TEST_F(VersionsDialogTest, FileWithoutACloudIdAsksNothingAndDisablesBothButtons) {
  struct Case {
    const char* what;
    const char* pair;  // where the row is; nullptr: no row
    std::optional<Id> rid;
  };
  // A row counts only if it is in the cloud pair and has an id other than 0. The NAS case has a
  // usable looking id, 41, to show that the pair is checked too.
  const Case cases[] = {
      {"no row", nullptr, std::nullopt},
      {"only in the NAS pair", ":nas", Id(41)},
      {"cloud row without id", ":cloud", std::nullopt},
      {"cloud id 0", ":cloud", Id(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one state. Without clearing both pairs, the third case would still have the
    // NAS row of the second, and the fourth would start from the row of the third.
    svc.state().forget_link(std::string(LINK_ID) + ":cloud");
    svc.state().forget_link(std::string(LINK_ID) + ":nas");
    if (c.pair)
      svc.state().set_base(LINK_ID + std::string(c.pair), "a.txt", "a.txt",
                           std::string(64, 'a'), 1, c.rid);
    open(local / "a.txt");
    EXPECT_EQ(dlg->windowTitle(), "Old versions");
    EXPECT_EQ(dlg->msg->text(), VersionsDialog::NEVER_SYNCED);
    EXPECT_FALSE(dlg->restore_btn->isEnabled());
    EXPECT_FALSE(dlg->save_btn->isEnabled());
    EXPECT_EQ(jobs_pending(), 0u);  // no request was started
    EXPECT_EQ(dlg->list->count(), 0);
  }
  // The server's own count covers all four cases, including a request that might have ended before
  // jobs_pending was read.
  EXPECT_EQ(files.request_count(), 0u);
}

TEST_F(VersionsDialogTest, FindsTheRowByPathKeyAndListsTheVersionsInOrder) {
  const Id f = synced_report();
  open(local / "sub/REPORT.txt");  // other letter case than the base row
  // The lookup goes by the folded key, but the title keeps the spelling the dialog was opened
  // with, not the "Sub/Report.txt" of the base row.
  EXPECT_EQ(dlg->title->text(), "<b>sub/REPORT.txt</b>");
  EXPECT_EQ(dlg->msg->text(), "");
  settle();

  const auto reqs = files.requests("versions");
  ASSERT_EQ(reqs.size(), 1u);
  // The request names the file by the id from the base row; the path plays no part in it.
  EXPECT_EQ(reqs[0].param("id"), f.to_query());
  const auto info = *files.file(f);
  ASSERT_EQ(dlg->list->count(), 2);
  // The newest version comes first. 1536 bytes are 1536 / 1024 = 1.5 KB, while the 3 bytes of
  // version 1 stay below the step to KB and are shown in B.
  EXPECT_EQ(dlg->list->item(0)->text().toStdString(),
            "Version 2  ·  saved " + info.versions[0].saved_at + "  ·  1.5 KB");
  EXPECT_EQ(dlg->list->item(1)->text().toStdString(),
            "Version 1  ·  saved " + info.versions[1].saved_at + "  ·  3 B");
  // `cur` keeps the current file from the answer. Its checksum is what a later restore sends as
  // base_sha256.
  EXPECT_EQ(dlg->cur->at("sha256"), info.sha256);
  EXPECT_EQ(dlg->msg->text(), "");
  EXPECT_TRUE(dlg->restore_btn->isEnabled());
}

TEST_F(VersionsDialogTest, FileWithoutOldVersionsSaysSoAndTheButtonsDoNothing) {
  const Id f = files.add_file(std::nullopt, "a.txt", "only");
  svc.state().set_base(std::string(LINK_ID) + ":cloud", "a.txt", "a.txt", files.file(f)->sha256,
                       4, f);
  open(local / "a.txt");
  settle();
  EXPECT_EQ(dlg->msg->text(), VersionsDialog::NO_VERSIONS);
  // An empty list does not disable the buttons as a missing cloud id does. The clicks below do
  // nothing because no version is selected.
  EXPECT_TRUE(dlg->restore_btn->isEnabled());
  dlg->restore_btn->click();
  dlg->save_btn->click();
  EXPECT_EQ(jobs_pending(), 0u);
  EXPECT_TRUE(prompts.empty());
  // The clicks must not replace the explanation with another message either.
  EXPECT_EQ(dlg->msg->text(), VersionsDialog::NO_VERSIONS);
}

TEST_F(VersionsDialogTest, FailedVersionsRequestShowsItsText) {
  synced_report();
  files.fault("versions", Fault::error(404, "not_found", "The file was not found."));
  open(local / "Sub/Report.txt");
  settle();
  EXPECT_EQ(dlg->msg->text(), "The file was not found.");
  EXPECT_EQ(dlg->list->count(), 0);

  svc.set_client(nullptr);  // signed out: the client is read when the job runs
  // The base row is still there, so this dialog gets past the check for a synced file and fails
  // only for want of a client.
  open(local / "Sub/Report.txt");
  settle();
  EXPECT_EQ(dlg->msg->text(), "This computer is not signed in.");
}

TEST_F(VersionsDialogTest, RestoreSendsTheCurrentChecksumThenAsksForASyncAndShowsA409) {
  const Id f = synced_report();
  // A copy from before the restore, because restoring changes both the current checksum and the
  // list of versions.
  const auto before = *files.file(f);
  open_listed();
  pick(1);  // version 1
  dlg->restore_btn->click();
  settle();

  auto reqs = files.requests("restore_version");
  ASSERT_EQ(reqs.size(), 1u);
  // Row 1 of the list is versions[1]. base_sha256 is the checksum of "three", the content the user
  // saw when the list was made, which lets the server refuse if the file has changed since.
  EXPECT_EQ(reqs[0].json(), (Json{{"id", f.to_json()},
                                  {"version_id", before.versions[1].id.to_json()},
                                  {"base_sha256", before.sha256}}));
  EXPECT_EQ(dlg->msg->text(), "Restored version 1. It will be copied here on the next sync.");
  EXPECT_EQ(svc.syncs, 1);
  EXPECT_EQ(files.content(f), "one");

  // The list is not refreshed: a second restore sends the same checksum,
  // which the server now refuses.
  dlg->restore_btn->click();
  settle();
  reqs = files.requests("restore_version");
  ASSERT_EQ(reqs.size(), 2u);
  // Row 1 is still selected and the dialog still holds the checksum of "three", although the file
  // now contains "one". The two no longer match, hence the refusal.
  EXPECT_EQ(reqs[1].json(), reqs[0].json());
  EXPECT_EQ(dlg->msg->text(), "The file was changed on the server.");
  EXPECT_EQ(svc.syncs, 1);  // no sync for a failed restore
}

TEST_F(VersionsDialogTest, RestoreThatEndsAfterTheDialogClosedStillAsksForASync) {
  synced_report();
  open_listed();
  // Holds the request at the server, so the dialog can be destroyed while the restore is under
  // way.
  auto gate = files.gate("restore_version");
  pick(0);
  dlg->restore_btn->click();
  // Without this wait the dialog could be gone before the request was sent, and the test would
  // check another case.
  ASSERT_TRUE(gate->wait_arrived());
  dlg.reset();
  gate->release();
  // The service outlives the dialog, so the end of the job has to reach it without going through
  // the destroyed dialog.
  EXPECT_TRUE(wait_until([&] { return svc.syncs == 1; }));
}

TEST_F(VersionsDialogTest, TabFocusOrReturnInTheListActsOnNothing) {
  synced_report();
  open_listed();
  dlg->show();  // a shown dialog makes its first auto-default button the default
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));

  // Keyboard focus put the current item on version 2 without selecting it.
  dlg->list->setCurrentRow(0, QItemSelectionModel::NoUpdate);
  // Makes sure there is a current row. Otherwise the clicks below would do nothing simply because
  // the list has no current item, and the test would prove little.
  ASSERT_EQ(dlg->list->currentRow(), 0);
  dlg->restore_btn->click();
  dlg->save_btn->click();
  EXPECT_EQ(jobs_pending(), 0u);
  EXPECT_TRUE(prompts.empty());

  // Return on a selected item in the list presses no button.
  pick(0);
  dlg->list->setFocus();
  // Qt reports the main key as Return and the one on the keypad as Enter. A dialog's default
  // button reacts to both, so both are tried.
  QTest::keyClick(dlg->list, Qt::Key_Return);
  QTest::keyClick(dlg->list, Qt::Key_Enter);
  EXPECT_EQ(jobs_pending(), 0u);
  EXPECT_TRUE(prompts.empty());
  // Neither key may close the dialog.
  EXPECT_TRUE(dlg->isVisible());
  // Lets any job that was started after all reach the server before its requests are looked at.
  settle();
  EXPECT_TRUE(files.requests("restore_version").empty());
}

TEST_F(VersionsDialogTest, SaveAsksThroughThePromptAndPutsTheVersionOverTheTarget) {
  const Id f = synced_report();
  const auto info = *files.file(f);
  const fs::path target = out / "copy.txt";
  // The old content differs from the version, so "one" below can come only from a real
  // replacement.
  write_file(target, "the copy I had");
  open_listed();
  pick(1);

  answer = "";  // cancelled: nothing happens, not even a message
  dlg->save_btn->click();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].parent, dlg.get());
  EXPECT_EQ(prompts[0].caption, "Save old version as");
  // The version is added after the extension, which gives "Report.txt (version 1)" in the folder
  // of the synced file. The name suggested is therefore never that of the synced file itself.
  EXPECT_EQ(prompts[0].suggested.toStdString(), (local / "Sub/Report.txt").string() + " (version 1)");
  EXPECT_EQ(jobs_pending(), 0u);
  EXPECT_EQ(dlg->msg->text(), "");

  answer = QString::fromStdString(target.string());
  dlg->save_btn->click();
  settle();
  EXPECT_EQ(dlg->msg->text(), "Saved " + answer);
  EXPECT_EQ(read_file(target), "one");
  const auto reqs = files.requests("download_version");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].param("id"), f.to_query());
  EXPECT_EQ(reqs[0].param("version_id"), info.versions[1].id.to_query());
  // The version is fetched from its first byte; no part of an earlier download is continued.
  EXPECT_EQ(reqs[0].header("Range"), std::nullopt);
  // One entry is the target itself. A temporary file left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(VersionsDialogTest, FailedSaveLeavesTheTargetAsItWasAndNoTemporaryFile) {
  synced_report();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* text;
  };
  // A null text marks the case where the message ends in the system's own words, so only its
  // beginning can be compared.
  const Case cases[] = {
      {"checksum mismatch",
       [&] { files.fault("download_version", Fault::answer(200, "not it", "application/octet-stream")); },
       "Downloaded file did not match its checksum; will retry."},
      {"version gone",
       [&] { files.fault("download_version", Fault::error(404, "not_found", "The version was not found.")); },
       "The version was not found."},
      {"a folder at the target (the rename fails)", [&] {}, nullptr},
  };
  // The list is fetched once for all cases. The faults are set later and concern only the
  // download.
  open_listed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes `out` itself as well, because the last case needs a folder where the others have a
    // file. The lines below make it again.
    fs::remove_all(out);
    const fs::path target = out / "copy.txt";
    if (c.text) {
      write_file(target, "the copy I had");
    } else {
      // A file cannot be renamed over a folder. The file inside shows that the folder was not
      // cleared to make room.
      fs::create_directories(target);
      write_file(target / "inside.txt", "mine");
    }
    c.arrange();
    answer = QString::fromStdString(target.string());
    pick(1);
    dlg->save_btn->click();
    settle();
    if (c.text) {
      EXPECT_EQ(dlg->msg->text(), c.text);
      EXPECT_EQ(read_file(target), "the copy I had");
    } else {
      EXPECT_TRUE(dlg->msg->text().startsWith("Couldn't put the copy at " + answer + ": "))
          << dlg->msg->text().toStdString();
      EXPECT_EQ(read_file(target / "inside.txt"), "mine");
    }
    // In each case the one entry is the target, file or folder, so a failed save has also removed
    // its temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  }
}

TEST_F(VersionsDialogTest, PathLabelIsEscapedBadBytesAreReplacedServerTextsArePlain) {
  struct Case {
    std::string name;
    QString label;
  };
  // The byte 0xff cannot occur in UTF-8, so the label shows U+FFFD in its place.
  const Case cases[] = {
      {"<i>x</i> & y.txt", "<b>&lt;i&gt;x&lt;/i&gt; &amp; y.txt</b>"},
      {"caf\xff.txt", QString("<b>caf") + QChar(0xFFFD) + ".txt</b>"},
  };
  // Repeats without end, because both cases need the same answer.
  files.fault("versions", Fault::error(404, "not_found", "<b>Gone</b>").repeat(-1));
  for (const Case& c : cases) {
    // The key is made from the raw bytes. A lookup with the text of the label, where the bad byte
    // is already replaced, would miss this row.
    svc.state().set_base(std::string(LINK_ID) + ":cloud", key(c.name), c.name,
                         std::string(64, 'a'), 1, Id(999));
    open(local / c.name);
    EXPECT_EQ(dlg->title->text(), c.label);
    // The title is rich text because of its bold tags, which is why the path has to be escaped.
    // The message is plain text, so tags from the server appear as typed.
    EXPECT_EQ(dlg->title->textFormat(), Qt::RichText);
    settle();
    EXPECT_EQ(dlg->msg->text(), "<b>Gone</b>");  // the row was found and asked about
    EXPECT_EQ(dlg->msg->textFormat(), Qt::PlainText);
  }
  EXPECT_EQ(files.requests("versions").size(), 2u);
}

TEST(VersionsPath, PathInsideTheLinkedFolder) {
  struct Case {
    const char* path;
    const char* local;
    PathStyle style;
    std::optional<std::string> rel;
  };
  // "Docs2" begins with the text "Docs" but is another folder, so a plain prefix is not enough.
  // The linked folder itself has no path inside it. Windows style ignores letter case and takes
  // both separators, and the result has '/' in either style.
  const Case cases[] = {
      {"/home/ann/Docs/a/b.txt", "/home/ann/Docs", PathStyle::Posix, "a/b.txt"},
      {"/home/ann/Docs/./x/../b.txt", "/home/ann/Docs/", PathStyle::Posix, "b.txt"},
      {"/home/ann/Docs2/b.txt", "/home/ann/Docs", PathStyle::Posix, std::nullopt},
      {"/home/ann/docs/b.txt", "/home/ann/Docs", PathStyle::Posix, std::nullopt},
      {"/home/ann/Docs", "/home/ann/Docs", PathStyle::Posix, std::nullopt},
      {"C:\\Sync\\a\\b.txt", "C:\\Sync", PathStyle::Windows, "a/b.txt"},
      {"c:\\sync\\Report.txt", "C:\\Sync", PathStyle::Windows, "Report.txt"},
      {"C:/Sync/a\\b.txt", "C:\\Sync", PathStyle::Windows, "a/b.txt"},
      {"C:\\Sync2\\b.txt", "C:\\Sync", PathStyle::Windows, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_inside(c.path, c.local, c.style), c.rel) << c.path;
  }
}

}  // namespace
}  // namespace qvn::ui
