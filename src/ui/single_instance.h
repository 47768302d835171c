#pragma once
// One running program per data folder. The first start listens on a local
// channel named from the data folder; a later start with the same folder
// connects, writes "show" and ends, and the running one shows its window.
//
//   Channel ch = channel_for(qvn::data_dir());
//   InstanceLock lock(ch);                 // two starts at once: one waits
//   if (hand_over(ch)) return 0;           // another instance answered
//   auto server = listen_on(ch);           // this process is the instance
//   lock.release();
//
// The name is "qvn-veltry-" and a decimal number: the first 8 bytes of the
// SHA-256 of the canonical data folder path (links and ".." resolved), so
// two spellings of one folder meet on one channel and never run two
// programs on one state.db. On Linux the socket lies in $XDG_RUNTIME_DIR
// when that folder exists, else in the temporary folder, and only this
// user may connect to it.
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
  QString server;  // what to connect and listen to: a socket path, or the name
  QString lock;    // the lock file around check-and-listen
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
// tells whether one answered. No reply is awaited.
bool hand_over(const Channel& ch);

// Removes a socket an ended instance left behind and listens. The result
// is null when listening failed: this instance then has no channel.
std::unique_ptr<QLocalServer> listen_on(const Channel& ch);

}  // namespace qvn::ui
