// The single-instance channel: its name, where its socket lies and who may
// use it, and the hand-over to a running instance.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/single_instance.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

TEST(SingleInstance, OneFolderGivesOneNameHoweverItIsSpelled) {
  // The number is fixed for a path text: programs of every version agree.
  EXPECT_EQ(channel_number("/home/ann/.config/quilvane-veltry"), 3316184477813695458u);

  test::TempDir tmp;
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "other");
  fs::create_directory_symlink(tmp / "data", tmp / "link");
  const Channel ch = channel_for(tmp / "data");
  EXPECT_TRUE(QRegularExpression("^qvn-veltry-[0-9]+$").match(ch.name).hasMatch()) << ch.name.toStdString();
  for (const fs::path& spelling :
       {tmp / "link", tmp / "other" / ".." / "data", tmp / "data" / "", tmp / "./data"}) {
    EXPECT_EQ(channel_for(spelling).name, ch.name) << spelling;
  }
  EXPECT_NE(channel_for(tmp / "other").name, ch.name);
}

TEST(SingleInstance, TheSocketLiesInTheRuntimeFolderWhenThereIsOne) {
  test::TempDir run;
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());
    const Channel ch = channel_for(run.path());
    EXPECT_EQ(ch.server, QString::fromStdString(run.path().string()) + "/" + ch.name);
    EXPECT_EQ(ch.lock, ch.server + ".lock");
  }
  test::ScopedEnv env("XDG_RUNTIME_DIR", (run / "missing").c_str());
  EXPECT_EQ(channel_for(run.path()).server, QDir::tempPath() + "/" + channel_for(run.path()).name);
}

TEST(SingleInstance, ListensForThisUserOnlyAndTakesAShowRequest) {
  test::TempDir run;
  test::ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());
  const Channel ch = channel_for(run.path());
  EXPECT_FALSE(hand_over(ch));  // nobody listens

  // A socket an ended instance left behind does not stand in the way.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ch.server.toLocal8Bit().constData());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays, with nobody behind it
  EXPECT_FALSE(hand_over(ch));
  std::unique_ptr<QLocalServer> server = listen_on(ch);
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat(ch.server.toLocal8Bit().constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  QLocalSocket* got = nullptr;
  QObject::connect(server.get(), &QLocalServer::newConnection,
                   [&] { got = server->nextPendingConnection(); });
  EXPECT_TRUE(hand_over(ch));
  ASSERT_TRUE(wait_until([&] { return got && got->bytesAvailable() >= 4; }));
  EXPECT_EQ(got->readAll(), "show");
}

}  // namespace
}  // namespace qvn::ui
