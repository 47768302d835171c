// The program as a user runs it: the real veltry, on an X server of the
// test's own with a tray, against the file-service stand-in. One instance
// per data folder, the first setup, "--tray", and the way out.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QLocalServer>
#include <QLocalSocket>
#include <gtest/gtest.h>

#include "qvnsync/platform/folder_lock.h"
#include "qvnsync/storage/config.h"
#include "support/child.h"
#include "support/desktop.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/single_instance.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::Desktop;

// Titles are compared whole: while the setup window is up, whose title begins with this text, the
// count for TITLE is expected to be 0.
constexpr const char* TITLE = "Quilvane Veltry";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime);
    // The standard for XDG_RUNTIME_DIR asks for a folder that only its owner can enter.
    fs::permissions(runtime, fs::perms::owner_all);
    files.add_account("ann", "s3cret", "Ann Example", "ann@example.org");
  }

  // A data folder whose setup is done, with a token for the stand-in.
  fs::path prepared(const std::string& name, const Json& links = Json::array()) {
    const fs::path dir = root / name;
    // A local object, so the settings are closed again before a program opens the same folder.
    Config cfg(test::failing_store_options(dir));
    cfg.set("server", files.base_url());
    cfg.set("links", links);
    // Without this the program would open the setup window instead of going to the tray or its
    // main window.
    cfg.set("setup_done", true);
    cfg.set_token(files.issue_token("ann"));
    return dir;
  }

  Child& start(const fs::path& data, const std::vector<std::string>& args = {}) {
    // The environment is taken from `desk` at the time of the call, so a test that wants another
    // desktop has to replace it before it starts a program.
    auto env = desk->env();
    env["QVNSYNC_HOME"] = data.string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    // No bus listens at this path, which keeps the program away from the session bus of whoever
    // runs the tests.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/qvn-test-bus";
    env["LSAN_OPTIONS"] = std::string("suppressions=") + QVN_LSAN_SUPPRESSIONS;
    // Each Child is held by its own pointer, so the references returned earlier stay valid when
    // the vector grows.
    apps.push_back(std::make_unique<Child>(QVN_VELTRY, args, env));
    return *apps.back();
  }


  test::TempDir root;
  const fs::path runtime = root / "run";
  test::FakeFiles files;
  std::unique_ptr<Desktop> desk = std::make_unique<Desktop>();
  // Declared last, so the programs are destroyed before the desktop, the file service and the
  // folders they use.
  std::vector<std::unique_ptr<Child>> apps;
};

// Leaves a socket file at `path` with nobody behind it, as a program that
// was killed does.
void stale_socket(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long and still ends it with a zero, so the field cannot
  // overflow.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.toLocal8Bit().constData());
  // bind creates the file and close does not remove it. Since nobody listens, a later connect to
  // it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(ProgramTest, ASecondStartShowsTheFirstAndEndsAtOncePastAStaleSocket) {
  const fs::path data = prepared("data");
  {
    // channel_for works out the socket's place from this process's environment, so the variable
    // has to match the one the program will get. It is put back at the end of the block.
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    stale_socket(ui::channel_for(data).server);
  }
  Child& first = start(data, {"--tray"});
  // The second start has to find a running first one; started together, either could win.
  ASSERT_TRUE(desk->wait_icon()) << first.output();
  EXPECT_EQ(desk->shown(TITLE), 0);

  Child& second = start(data);
  EXPECT_EQ(second.wait(20s), 0) << second.output();
  // The first program was started hidden, so its window can only appear because the second start
  // asked for it.
  EXPECT_TRUE(desk->wait_shown(TITLE)) << first.output();
  EXPECT_TRUE(first.running());
  // Exactly one window: the second start has not opened its own before ending.
  EXPECT_EQ(desk->shown(TITLE), 1);
}

TEST_F(ProgramTest, EachDataFolderHasOneInstanceHoweverItIsSpelled) {
  const fs::path one = prepared("one"), two = prepared("two");
  // The same folder under a second name, to show that the instance belongs to the folder and not
  // to the text of its path.
  fs::create_directory_symlink(one, root / "one-link");
  Child& a = start(one, {"--tray"});
  // The icons are awaited one by one, so a count of 2 later means that both programs came up.
  ASSERT_TRUE(desk->wait_icon(1)) << a.output();
  Child& b = start(two, {"--tray"});  // another folder: alongside
  ASSERT_TRUE(desk->wait_icon(2)) << b.output();

  // ".." leads back to `root`, from the link as from its target, so the whole path ends at `one`.
  // Compared as text it would look like a third folder.
  Child& c = start(root / "one-link" / ".." / "one-link");
  EXPECT_EQ(c.wait(20s), 0) << c.output();
  EXPECT_TRUE(desk->wait_shown(TITLE));  // the first one's window
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(b.running());
  EXPECT_EQ(desk->icons(), 2);
}

TEST_F(ProgramTest, ASecondProgramNeverRunsOnTheDataFolderEvenWithoutAChannel) {
  // No runtime folder, and a temporary folder whose path is too long for a
  // socket: the first program cannot listen, the second cannot hand over.
  const fs::path tmp = root / std::string(120, 't');
  // A socket address on Linux holds a path of at most 108 bytes, and this folder's name alone has
  // 120.
  fs::create_directories(tmp);
  const fs::path data = prepared("data");
  // Does what start() does, but with no runtime folder and with the long temporary folder.
  auto start_here = [&](const std::vector<std::string>& args) -> Child& {
    auto env = desk->env();
    env["QVNSYNC_HOME"] = data.string();
    env["XDG_RUNTIME_DIR"] = "";
    env["TMPDIR"] = tmp.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/qvn-test-bus";
    env["LSAN_OPTIONS"] = std::string("suppressions=") + QVN_LSAN_SUPPRESSIONS;
    apps.push_back(std::make_unique<Child>(QVN_VELTRY, args, env));
    return *apps.back();
  };
  Child& first = start_here({"--tray"});
  ASSERT_TRUE(desk->wait_icon()) << first.output();
  Child& second = start_here({});
  EXPECT_EQ(second.wait(20s), 0) << second.output();
  // With no channel, the lock on the data folder is what stops the second program. The text shows
  // that it ended for this reason and not through a handover.
  EXPECT_NE(second.output().find("already runs with the data folder"), std::string::npos)
      << second.output();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(desk->icons(), 1);
  // Nobody could ask the first program to show itself, so it stays in the tray.
  EXPECT_EQ(desk->shown(TITLE), 0);
}

TEST_F(ProgramTest, AStartWaitsWhileAnotherChecksAndBeginsToListen) {
  // This test takes the part of a start that holds the lock: it has found
  // nobody, holds the data folder and is about to listen. The program must
  // wait, then hand over.
  const fs::path data = prepared("data");
  // Stays in force for the whole test, so that the channel here and the one the program works out
  // are the same.
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
  const ui::Channel ch = ui::channel_for(data);
  ui::InstanceLock lock(ch);
  ASSERT_TRUE(lock.held());
  // Kept to the end of the test, so the program could not take the folder even if it failed to
  // hand over.
  const auto data_lock = platform::FolderLock::try_lock(data);
  ASSERT_TRUE(data_lock);
  Child& app = start(data);
  std::this_thread::sleep_for(1s);  // time to reach the check, not a proof
  // Listening has to begin before the lock is released. The other way round, the program could get
  // the lock, find nobody and go on as the first instance.
  std::unique_ptr<QLocalServer> server = ui::listen_on(ch);
  ASSERT_TRUE(server);
  lock.release();
  ASSERT_TRUE(server->waitForNewConnection(20000)) << app.output();
  QLocalSocket* show = server->nextPendingConnection();
  // The program may end before its message is read, because what it sent stays readable on this
  // side of the socket.
  EXPECT_EQ(app.wait(20s), 0) << app.output();
  // waitForReadyRead waits for new data and can fail when everything has already come in, so bytes
  // that are waiting count as well.
  ASSERT_TRUE(show->waitForReadyRead(5000) || show->bytesAvailable() > 0);
  EXPECT_EQ(show->readAll(), "show");
  EXPECT_EQ(desk->icons(), 0);
}

TEST_F(ProgramTest, TwoStartsAtOnceGiveOneInstance) {
  const fs::path data = prepared("data");
  Child& a = start(data, {"--tray"});
  Child& b = start(data, {"--tray"});
  Child* ended = nullptr;
  // Either of the two may be the one that ends. 2000 rounds of 10 ms give them about 20 seconds.
  for (int i = 0; i < 2000 && !ended; ++i) {
    if (!a.running()) {
      ended = &a;
    } else if (!b.running()) {
      ended = &b;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(ended) << a.output() << b.output();
  // The process has already ended, so no time is needed to collect its exit code.
  EXPECT_EQ(ended->wait(0ms), 0) << ended->output();
  Child& left = ended == &a ? b : a;
  // The icon may come after the other program has ended, so it is awaited before the icons are
  // counted.
  EXPECT_TRUE(desk->wait_icon(1)) << left.output();
  EXPECT_TRUE(left.running());
  EXPECT_EQ(desk->icons(), 1);
}

TEST_F(ProgramTest, LeavingTheFirstSetupWithoutSigningInEndsWithNothingWritten) {
  // The folder is not even created, so the program meets a first start with no settings at all.
  const fs::path data = root / "fresh";
  Child& app = start(data);
  ASSERT_TRUE(desk->wait_shown("Quilvane Veltry - setup")) << app.output();
  EXPECT_EQ(desk->shown(TITLE), 0);
  ASSERT_TRUE(desk->close("Quilvane Veltry - setup"));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
  EXPECT_FALSE(fs::exists(data / "state.db"));
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  EXPECT_EQ(desk->icons(), 0);
  // A null pointer cannot be made into a path, hence the assertion before it is used.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(config);
  // Starting with the session must not be set up for somebody who never finished the setup.
  EXPECT_FALSE(fs::exists(fs::path(config) / "autostart" / "QuilvaneVeltry.desktop"));
}

TEST_F(ProgramTest, AnUnreadableSignInStartsSignedOutInsteadOfEnding) {
  const fs::path data = prepared("data");
  fs::remove(data / "token.dat");
  // A missing file would only mean that nobody has signed in. A folder makes the reading itself
  // fail.
  fs::create_directory(data / "token.dat");  // a folder in its place
  Child& app = start(data);
  // setup_done is true in this folder, so the setup window appears because there is no usable
  // sign-in.
  ASSERT_TRUE(desk->wait_shown("Quilvane Veltry - setup")) << app.output();
  EXPECT_TRUE(app.running()) << app.output();
  ASSERT_TRUE(desk->close("Quilvane Veltry - setup"));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

TEST_F(ProgramTest, WithoutATrayTheWindowShowsDespiteTrayOption) {
  // Has to come before start(), which takes the environment from `desk`.
  desk = std::make_unique<Desktop>(/*with_tray=*/false);
  Child& app = start(prepared("data"), {"--tray"});
  EXPECT_TRUE(desk->wait_shown(TITLE)) << app.output();
  EXPECT_TRUE(app.running());
}

// Waits (bounded) until `cond` holds.
template <class F>
bool eventually(F cond, std::chrono::milliseconds bound = 60s) {
  // The steady clock does not jump when the system time is changed, so the bound stays what it
  // says.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    // The condition is tried before the time is looked at, so it is checked at least once even
    // with a bound of zero.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The stand-in's live (not trashed) file of that name, if any.
std::optional<test::FakeFiles::FileInfo> cloud_file(const test::FakeFiles& files,
                                                    const std::string& name) {
  for (const auto& f : files.files()) {
    // Returns a copy, which stays valid when the list it came from is gone.
    if (!f.trashed && f.name == name) return f;
  }
  return std::nullopt;
}

TEST_F(ProgramTest, APreparedFolderSyncsFromTheTrayAndKeepsSyncing) {
  const Id docs = files.add_folder(std::nullopt, "Docs");
  files.add_file(docs, "from-cloud.txt", "from the cloud");
  const fs::path local = root / "Docs";
  test::write_file(local / "from-here.txt", "from this computer");
  // Written a while ago: a file changed in the last seconds waits a round.
  fs::last_write_time(local / "from-here.txt", fs::file_time_type::clock::now() - 1h);
  Child& app = start(prepared("data", Json::array({new_link(local.string(), docs, "Docs")})),
                     {"--tray"});

  // Waits for both directions, since neither the download nor the upload has to be first.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(local / "from-cloud.txt") && cloud_file(files, "from-here.txt");
  })) << app.output();
  EXPECT_EQ(test::read_file(local / "from-cloud.txt"), "from the cloud");
  EXPECT_EQ(desk->shown(TITLE), 0);  // it has been syncing for a while, hidden
  EXPECT_EQ(desk->icons(), 1);

  // A change made afterwards goes up too, without anybody asking.
  test::write_file(local / "later.txt", "written later");
  // The file is brand new, so it may have to wait a round before it goes up; the 60 seconds leave
  // room for that.
  EXPECT_TRUE(eventually([&] { return cloud_file(files, "later.txt").has_value(); }))
      << app.output();
  EXPECT_TRUE(app.running());
}

TEST_F(ProgramTest, QuitFromTheTrayEndsAtOnceWhileATransferRuns) {
  const Id docs = files.add_folder(std::nullopt, "Docs");
  files.add_file(docs, "big.bin", std::string(4 << 20, 'x'));
  // Never released in this test, so a program that waited for its transfer would run into the 20
  // seconds below.
  auto held = files.gate("download");  // the transfer never ends by itself
  fs::create_directories(root / "Docs");
  Child& app = start(prepared("data", Json::array({new_link((root / "Docs").string(), docs,
                                                            "Docs")})),
                     {"--tray"});
  // The request has to be at the server before Quit is chosen, or there would be no transfer to
  // break off.
  ASSERT_TRUE(held->wait_arrived(1, 60)) << app.output();
  ASSERT_TRUE(desk->wait_icon());

  // Button 3 is the right mouse button in X11, which opens the icon's menu.
  desk->click_icon(3);
  ASSERT_TRUE(desk->wait_popup()) << app.output();
  desk->key("Up");  // from the top: the last entry, "Quit"
  desk->key("Return");
  EXPECT_EQ(app.wait(20s), 0) << app.output();
  EXPECT_EQ(desk->icons(), 0);
}

TEST_F(ProgramTest, QuitFromTheTrayEndsWithTheWindowShown) {
  Child& app = start(prepared("data"));
  // Started without "--tray", so Quit also has to close a visible window.
  ASSERT_TRUE(desk->wait_shown(TITLE)) << app.output();
  ASSERT_TRUE(desk->wait_icon());
  desk->click_icon(3);
  ASSERT_TRUE(desk->wait_popup()) << app.output();
  desk->key("Up");  // "Quit"
  desk->key("Return");
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

TEST_F(ProgramTest, ClosingTheWindowWithoutATrayEndsTheProgram) {
  desk = std::make_unique<Desktop>(/*with_tray=*/false);
  Child& app = start(prepared("data"));
  ASSERT_TRUE(desk->wait_shown(TITLE)) << app.output();
  // Without a tray there is no icon to bring the window back, so closing it has to end the program
  // and not just hide it.
  ASSERT_TRUE(desk->close(TITLE));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

TEST_F(ProgramTest, LogoutAndShutdownSignalsEndItAsQuitDoesWhileATransferRuns) {
  const Id docs = files.add_folder(std::nullopt, "Docs");
  files.add_file(docs, "big.bin", std::string(4 << 20, 'x'));
  auto held = files.gate("download");  // the transfer never ends by itself
  // Numbers the rounds. It gives each one its own folders and tells how many downloads must have
  // arrived by then.
  int n = 0;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ++n;
    const fs::path local = root / ("Docs" + std::to_string(n));
    fs::create_directories(local);
    const Json links = Json::array({new_link(local.string(), docs, "Docs")});
    Child& app = start(prepared("data" + std::to_string(n), links), {"--tray"});
    // The gate counts over all rounds and is never opened, so the third program's request is the
    // third arrival. Waiting for one would be met at once by the first round's.
    ASSERT_TRUE(held->wait_arrived(n, 60)) << app.output();
    ASSERT_TRUE(desk->wait_icon());
    ASSERT_EQ(::kill(app.pid(), sig), 0);
    // Left alone, these signals kill a process. An exit code of 0 means the program caught the
    // signal and ended in its normal way.
    EXPECT_EQ(app.wait(20s), 0) << sig << app.output();
    // The tray may notice a little later that the program is gone. The next round also needs a
    // tray without icons, or wait_icon would be met by the old one.
    EXPECT_TRUE(eventually([&] { return desk->icons() == 0; }, 10s)) << sig;
  }
}

TEST_F(ProgramTest, ASecondDemoStartLeavesTheRunningDemosDataAlone) {
  if (!QVN_DEFAULT_BUILD) GTEST_SKIP() << "scripts/run starts the default preset's program";
  auto env = desk->env();
  env["QVN_DEMO_DIR"] = (root / "demo").string();
  env["XDG_RUNTIME_DIR"] = runtime.string();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/qvn-test-bus";
  // Runs the script and not the program, so `first` and `second` are the shells around it.
  auto demo = [&]() -> Child& {
    apps.push_back(std::make_unique<Child>("/bin/bash",
                                           std::vector<std::string>{QVN_SCRIPTS_RUN, "--demo"}, env));
    return *apps.back();
  };
  Child& first = demo();
  // The longer bound covers what the script does before the program starts.
  ASSERT_TRUE(desk->wait_shown("Quilvane Veltry - setup", 1, 180s)) << first.output();
  const fs::path data = root / "demo" / "data";
  // A file the program knows nothing about. A second start that set up the demo folder afresh
  // would remove it.
  test::write_file(data / "kept.txt", "the running demo's");
  const std::string settings = test::read_file(data / "settings.json");

  Child& second = demo();
  // The second script has to end by itself with 0, since a demo that already runs is no error.
  EXPECT_EQ(second.wait(120s), 0) << second.output();
  EXPECT_NE(second.output().find("the demo already runs"), std::string::npos) << second.output();
  EXPECT_EQ(test::read_file(data / "kept.txt"), "the running demo's");
  EXPECT_EQ(test::read_file(data / "settings.json"), settings);
  EXPECT_TRUE(first.running()) << first.output();
  EXPECT_EQ(desk->shown("Quilvane Veltry - setup"), 1);

  // The script passes a kill on to the program, which ends as Quit does.
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  // The signal went to the shell, so this 0 has come back from the program through the script.
  EXPECT_EQ(first.wait(30s), 0) << first.output();
}

}  // namespace
}  // namespace qvn
