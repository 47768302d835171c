// The single-instance channel: its name, where its socket lies and who may
// use it, and the hand-over to a running instance.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

TEST(SingleInstance, TheSocketLiesOnlyInAFolderOfThisUsersAlone) {
  test::TempDir run, tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const fs::path mine = tmp / ("qvn-veltry-" + std::to_string(::getuid()));
  const QString name = channel_for(run.path()).name;  // the same wherever it lies
  fs::remove_all(mine);
  auto server_in = [&](const fs::path& dir) {
    return QString::fromStdString((dir / name.toStdString()).string());
  };
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());  // 0700, this user's
    const Channel ch = channel_for(run.path());
    EXPECT_EQ(ch.server, server_in(run.path()));
    EXPECT_EQ(ch.lock, ch.server + ".lock");
    EXPECT_FALSE(fs::exists(mine));
  }
  {
    // Missing, or open to others: a folder of this user's own in the
    // temporary folder, made owner-only.
    fs::create_directories(tmp / "open");
    fs::permissions(tmp / "open", fs::perms::all);
    for (const fs::path& runtime : {run / "missing", tmp / "open"}) {
      test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
      EXPECT_EQ(channel_for(run.path()).server, server_in(mine)) << runtime;
      struct stat st {};
      ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  // Whoever made that folder first, and it is not private to this user: no
  // channel at all, rather than a socket others could reach or put there.
  test::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  std::vector<std::pair<const char*, std::function<void()>>> taken = {
      {"open to others", [&] { fs::permissions(mine, fs::perms::all); }},
      {"a link", [&] {
         fs::remove_all(mine);
         fs::create_directory_symlink(run.path(), mine);
       }},
  };
  if (::getuid() == 0) {
    taken.emplace_back("another user's", [&] {
      fs::remove_all(mine);
      fs::create_directory(mine);
      fs::permissions(mine, fs::perms::owner_all);
      ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    });
  }
  for (const auto& [what, make] : taken) {
    fs::remove_all(mine);
    fs::create_directory(mine, tmp.path());
    fs::permissions(mine, fs::perms::owner_all);
    make();
    const Channel ch = channel_for(run.path());
    EXPECT_TRUE(ch.server.isEmpty()) << what << ": " << ch.server.toStdString();
    EXPECT_TRUE(ch.lock.isEmpty()) << what;
    EXPECT_FALSE(hand_over(ch));
    EXPECT_FALSE(listen_on(ch));
  }
}

// Runs `fn` in a child process as another user (nobody); its exit status.
// Only root can do this.
int as_another_user(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

TEST(SingleInstance, NeitherSideActsOnAnotherUsersSocket) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // where the other user may reach
  const std::string path = (dir / "s").string();

  // A listener of another user at the channel's path: never told "show".
  const int ready = ::eventfd(0, 0);
  std::thread others_listener([&] {
    const int status = as_another_user([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un addr = unix_address(path);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 2;
      ::chmod(path.c_str(), 0777);
      ::listen(fd, 1);
      const std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(ready, &one, sizeof one);
      const int c = ::accept(fd, nullptr, nullptr);
      char buf[8];
      return ::read(c, buf, sizeof buf) > 0 ? 1 : 0;  // 1: something was written
    });
    EXPECT_EQ(status, 0);
  });
  std::uint64_t v = 0;
  ASSERT_EQ(::read(ready, &v, sizeof v), static_cast<ssize_t>(sizeof v));
  const Channel ch{"qvn-veltry-1", QString::fromStdString(path), {}};
  EXPECT_FALSE(hand_over(ch));
  others_listener.join();
  ::close(ready);

  // Another user's connection to this program's server asks for nothing.
  fs::remove(path);
  std::unique_ptr<QLocalServer> server = listen_on(ch);
  ASSERT_TRUE(server);
  fs::permissions(path, fs::perms::all);
  int requests = -1;
  QObject::connect(server.get(), &QLocalServer::newConnection,
                   [&] { requests = take_show_requests(*server); });
  std::thread others_client([&] {
    EXPECT_EQ(as_another_user([&] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                const sockaddr_un addr = unix_address(path);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                  return 2;
                [[maybe_unused]] auto w = ::write(fd, "show", 4);
                char buf[1];
                return ::read(fd, buf, 1) > 0 ? 1 : 0;  // closed by the server, nothing said
              }),
              0);
  });
  EXPECT_TRUE(wait_until([&] { return requests >= 0; }));
  others_client.join();
  EXPECT_EQ(requests, 0);
}

TEST(SingleInstance, APeerThatKeepsWritingIsClosedUnread) {
  test::TempDir run;
  test::ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());
  const Channel ch = channel_for(run.path());
  std::unique_ptr<QLocalServer> server = listen_on(ch);
  ASSERT_TRUE(server);
  int requests = 0;
  QObject::connect(server.get(), &QLocalServer::newConnection,
                   [&] { requests += take_show_requests(*server); });

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const sockaddr_un addr = unix_address(ch.server.toStdString());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string chunk(64 << 10, 'x');
  bool closed = false;
  ASSERT_TRUE(wait_until([&] {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    closed = n < 0 && errno == EPIPE;
    return closed;
  }));
  EXPECT_EQ(requests, 1);
  ::close(fd);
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
