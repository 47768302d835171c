/*
 * Builds a directory watcher from link records and turns its events into wake-ups. build_watcher
 * picks folders through watched_folder, gives each the same handler and starts the watcher last;
 * the handler passes on paths that wakes_sync accepts. kick is the separate step that sets the
 * deadline and the flag.
 */
#include "qvnsync/service/watch.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "qvnsync/core/path_text.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/storage/config.h"

namespace fs = std::filesystem;

namespace qvn {
namespace {

// The folder of a link record worth watching, or nothing.
std::optional<fs::path> watched_folder(const Json& link) {
  if (!link.is_object()) return std::nullopt;
  auto enabled = link.find("enabled");
  auto local = link.find("local");
  // The settings' own reading of a truth value: true, or 1 by hand.
  if (enabled == link.end() || json_to_bool(*enabled) != true) return std::nullopt;
  if (local == link.end() || !local->is_string()) return std::nullopt;
  fs::path p = path_from_utf8(local->get<std::string>());
  // With the error code a failed lookup reads as no folder; the throwing form would escape
  // build_watcher, which calls this outside its try.
  std::error_code ec;
  if (p.empty() || !fs::is_directory(p, ec)) return std::nullopt;  // missing, a file, unplugged
  return p;
}

}  // namespace

bool wakes_sync(std::string_view src_path) {
  return src_path.find(TMP_PREFIX) == std::string_view::npos;
}

void kick(std::atomic<double>& kick_at, EventFlag& wake, Clock& clock) {
  // The deadline is stored before the flag is set, so a thread woken by the flag finds it. Kicks
  // at 100.0 and 103.0 leave 107.0.
  kick_at.store(clock.steady() + KICK_DELAY);
  wake.set();
}

std::shared_ptr<platform::DirWatcher> build_watcher(const Json& links,
                                                    std::function<void()> on_change,
                                                    platform::DirWatcher::Notice notice,
                                                    const WatcherFactory& make) {
  std::shared_ptr<platform::DirWatcher> w = make ? make() : nullptr;
  if (!w) return nullptr;
  // Not moved from, because a failed start below still needs the notice.
  w->set_notice(notice);
  auto handler = [on_change = std::move(on_change)](const std::string& src) {
    if (wakes_sync(src)) on_change();
  };
  if (links.is_array()) {
    for (const Json& link : links) {
      auto folder = watched_folder(link);
      if (!folder) continue;
      try {
        w->add(*folder, handler);
      } catch (const std::exception&) {
        // This folder stays unwatched; the timer still syncs it.
      }
    }
  }
  try {
    w->start();
  } catch (const std::exception& e) {
    w->stop();
    if (notice) {
      // An exception from the notice must not replace the nullptr result.
      try {
        notice(std::string("File changes are not watched (") + e.what() +
               "). Folders are synced on the timer.");
      } catch (...) {
      }
    }
    return nullptr;
  }
  return w;
}

}  // namespace qvn
