// One sync run of a folder of this computer against a NAS folder, from the
// command line, so that a whole run can be timed as a process next to the
// system tools that copy or sync the same trees (bench_pair):
//
//   sync_pair --local A --nas B --data DIR [--mode sync|backup] [--workers N]
//
// --workers sets the run's transfer threads (0: none, each copy in its
// handler); the run's own number when not given.
// DIR holds the sync state (state.db; made when missing), so a second call
// with the same DIR is the next run of the same pair. The run's report goes
// to stdout as one JSON object:
//   {"uploaded":…, "downloaded":…, "deleted_here":…, "deleted_there":…,
//    "conflicts":…, "busy":…, "errors":[…], "warnings":[…], "seconds":…,
//    "folder_opens_here":…, "folder_opens_there":…}
// (the folders each side's file operations opened, DiskSide::_folder_opens).
// A run held back by the mass-delete guard prints {"held": true, "here": n,
// "there": m} and exits with 3; any other failure goes to stderr with exit
// code 1; a wrong command line gives exit code 2.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/json.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/sides/nas_side.h"
#include "qvnsync/storage/state.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fputs("usage: sync_pair --local A --nas B --data DIR [--mode sync|backup] [--workers N]\n",
             stderr);
  return 2;
}

// A small number given in full ("0" to "999"), or nullopt.
std::optional<std::size_t> count_of(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > 999) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string local, nas, data, mode = "sync";
  std::optional<std::size_t> workers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--local") local = argv[i + 1];
    else if (opt == "--nas") nas = argv[i + 1];
    else if (opt == "--data") data = argv[i + 1];
    else if (opt == "--mode") mode = argv[i + 1];
    else if (opt == "--workers" && (workers = count_of(argv[i + 1]))) continue;
    else return usage();
  }
  if (argc % 2 == 0 || local.empty() || nas.empty() || data.empty() ||
      (mode != "sync" && mode != "backup"))
    return usage();

  try {
    const auto t0 = std::chrono::steady_clock::now();
    fs::create_directories(data);
    qvn::State state(fs::path(data) / "state.db");
    qvn::DiskSide here(local, state, "This computer");
    qvn::NasSide there(nas, state, "NAS");
    qvn::LinkSync sync("000000000000:nas", here, there, mode, state);
    if (workers) sync._workers = *workers;
    qvn::Report r = sync.run();
    qvn::Json out = {
        {"uploaded", r.uploaded},
        {"downloaded", r.downloaded},
        {"deleted_here", r.deleted_here},
        {"deleted_there", r.deleted_there},
        {"conflicts", r.conflicts},
        {"busy", r.busy},
        {"errors", r.errors},
        {"warnings", r.warnings},
        {"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()},
        {"folder_opens_here", here._folder_opens()},
        {"folder_opens_there", there._folder_opens()},
    };
    std::printf("%s\n", out.dump().c_str());
    return 0;
  } catch (const qvn::MassDelete& held) {
    qvn::Json out = {{"held", true}, {"here", held.here.size()}, {"there", held.there.size()}};
    std::printf("%s\n", out.dump().c_str());
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_pair: %s\n", e.what());
    return 1;
  }
}
