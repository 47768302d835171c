#include "ui/single_instance.h"

#include <cstdlib>
#include <system_error>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include "qvnsync/api/sha256.h"
#include "ui/folder_paths.h"

namespace qvn::ui {

namespace {

constexpr int CONNECT_MS = 500;
constexpr int WRITE_MS = 500;

// Where the socket and its lock lie: the user's own runtime folder when
// there is one.
QString socket_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    if (std::filesystem::is_directory(run, ec)) return QString::fromLocal8Bit(run);
  }
  return QDir::tempPath();
}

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
#ifdef _WIN32
  ch.server = ch.name;  // a named pipe; its access is the user's alone
#else
  ch.server = dir + "/" + ch.name;
#endif
  ch.lock = dir + "/" + ch.name + ".lock";
  return ch;
}

InstanceLock::InstanceLock(const Channel& ch, int wait_ms) : file_(ch.lock) {
  file_.tryLock(wait_ms);
}

bool hand_over(const Channel& ch) {
  QLocalSocket sock;
  sock.connectToServer(ch.server);
  if (!sock.waitForConnected(CONNECT_MS)) return false;
  sock.write("show", 4);
  sock.waitForBytesWritten(WRITE_MS);
  return true;
}

std::unique_ptr<QLocalServer> listen_on(const Channel& ch) {
  QLocalServer::removeServer(ch.server);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(ch.server)) return nullptr;
  return server;
}

}  // namespace qvn::ui
