#pragma once
// One running program per data folder. The program holds an exclusive lock
// on its data folder for its whole life (platform/folder_lock.h): that
// alone decides. A start that cannot take it hands over to the program
// that holds it and ends; the running one shows its window.
//
//   Channel ch = channel_for(qvn::data_dir());
//   InstanceLock lock(ch);                 // two starts at once: one waits
//   auto data = FolderLock::try_lock(...); // nullopt: another program runs
//   if (!data) { hand_over(ch); return 0; }
//   auto server = listen_on(ch);           // this process is the instance
//   lock.release();
//   ...on newConnection: if (take_show_requests(*server)) win.show_normal();
//
// The name is "qvn-veltry-" and a decimal number: the first 8 bytes of the
// SHA-256 of the canonical data folder path (links and ".." resolved), so
// two spellings of one folder meet on one channel. On Linux the socket lies
// in $XDG_RUNTIME_DIR when that is a folder of this user's alone (0700),
// else in "qvn-veltry-<uid>" in the temporary folder, made 0700 and checked
// to be this user's own; when neither is, there is no channel (the lock on
// the data folder still keeps a second program out). Only this user may
// connect, and each side checks that the other end is this user's
// (SO_PEERCRED) before it acts on it.
//
// Threads: the GUI thread (the channel's sockets belong to it).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <QLockFile>
#include <QString>

class QLocalServer;

namespace qvn::ui {

// The number of the channel's name for a canonical path text.
std::uint64_t channel_number(std::string_view canonical_path);

struct Channel {
  QString name;    // "qvn-veltry-<number>"
  QString server;  // what to connect and listen to: a socket path, or the name;
                   // empty when there is no private place for it
  QString lock;    // the lock file around check-and-listen; empty likewise
};
// The data folder is resolved on the disk (it exists: data_dir() makes it);
// when that fails its absolute form is used.
Channel channel_for(const std::filesystem::path& data_folder);

// Held while a start checks for another instance and begins to listen.
// Waits up to `wait_ms` for another start to finish that; after that (a
// start that hangs) it goes on without the lock.
class InstanceLock {
 public:
  explicit InstanceLock(const Channel& ch, int wait_ms = 10000);
  bool held() const { return file_.isLocked(); }
  void release() { file_.unlock(); }

 private:
  QLockFile file_;
};

// Connects to a running instance (500 ms), writes "show" (500 ms) and
// tells whether one answered. A listener of another user is not written
// to and counts as no answer. No reply is awaited.
bool hand_over(const Channel& ch);

// Removes a socket an ended instance left behind and listens. The result
// is null when listening failed: this instance then has no channel.
std::unique_ptr<QLocalServer> listen_on(const Channel& ch);

// Takes every pending connection, closes it at once without reading from
// it, and returns how many came from this user: each asks for the window.
int take_show_requests(QLocalServer& server);

}  // namespace qvn::ui
