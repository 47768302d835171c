#include "ui/single_instance.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include "qvnsync/api/sha256.h"
#include "ui/folder_paths.h"

namespace qvn::ui {

namespace {

constexpr int CONNECT_MS = 500;
constexpr int WRITE_MS = 500;

#ifndef _WIN32
// A folder only this user can enter: a real folder (no link), owned by
// this user, with no access for anybody else.
bool private_to_me(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// Where the socket and its lock lie: the user's own runtime folder when
// there is one, else a folder of this user's own in the temporary folder,
// made 0700. Empty when neither is private: nobody else may put a socket
// where this program looks for one, or listen in its place.
QString socket_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && private_to_me(run)) {
    return QString::fromLocal8Bit(run);
  }
  const std::filesystem::path mine =
      to_fs(QDir::tempPath().toStdString()) / ("qvn-veltry-" + std::to_string(::getuid()));
  if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return private_to_me(mine) ? QString::fromStdString(from_fs(mine)) : QString();
}

// The user at the other end of a local socket; nullopt when unknown.
std::optional<uid_t> peer_user(qintptr fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::nullopt;
  }
  return cred.uid;
}

bool same_user(qintptr fd) { return peer_user(fd) == ::getuid(); }
#else
QString socket_dir() { return QDir::tempPath(); }  // for the lock file; the pipe is the user's
bool same_user(qintptr) { return true; }  // a pipe made with UserAccessOption admits this user alone
#endif

int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::uint64_t channel_number(std::string_view canonical_path) {
  const std::string hex = sha256_hex(canonical_path);
  std::uint64_t n = 0;
  for (int i = 0; i < 16; ++i) n = (n << 4) | static_cast<std::uint64_t>(hex_digit(hex[i]));
  return n;
}

Channel channel_for(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(data_folder, ec);
  if (ec) p = std::filesystem::absolute(data_folder, ec).lexically_normal();
  Channel ch;
  ch.name = "qvn-veltry-" + QString::number(channel_number(from_fs(p)));
  const QString dir = socket_dir();
  if (dir.isEmpty()) return ch;  // no private place: no channel
#ifdef _WIN32
  ch.server = ch.name;  // a named pipe; its access is the user's alone
#else
  ch.server = dir + "/" + ch.name;
#endif
  ch.lock = dir + "/" + ch.name + ".lock";
  return ch;
}

InstanceLock::InstanceLock(const Channel& ch, int wait_ms) : file_(ch.lock) {
  if (!ch.lock.isEmpty()) file_.tryLock(wait_ms);
}

bool hand_over(const Channel& ch) {
  if (ch.server.isEmpty()) return false;
  QLocalSocket sock;
  sock.connectToServer(ch.server);
  if (!sock.waitForConnected(CONNECT_MS)) return false;
  // Only a program of this user is asked, or told that this one ends.
  if (!same_user(sock.socketDescriptor())) return false;
  sock.write("show", 4);
  sock.waitForBytesWritten(WRITE_MS);
  return true;
}

std::unique_ptr<QLocalServer> listen_on(const Channel& ch) {
  if (ch.server.isEmpty()) return nullptr;
  QLocalServer::removeServer(ch.server);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(ch.server)) return nullptr;
  return server;
}

int take_show_requests(QLocalServer& server) {
  int requests = 0;
  while (QLocalSocket* c = server.nextPendingConnection()) {
    if (same_user(c->socketDescriptor())) ++requests;
    // Closed unread: a peer that keeps writing fills at most the system's
    // small socket buffer, never this program's memory.
    c->abort();
    c->deleteLater();
  }
  return requests;
}

}  // namespace qvn::ui
