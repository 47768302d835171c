#pragma once
// The contract of a sync side: what the engine may call on every side and
// what each call guarantees. There are three sides and they share no base
// class: DiskSide (a folder on this computer), NasSide (a DiskSide on a NAS
// share) and CloudSide (a folder of Quilvane Files). SideRef holds any of
// them and offers exactly the operations below; tests/support/side_kits.h
// runs one table of these rules over all three.
//
// Every side, on the sync thread only, living for one run:
//
//   label        Its name in messages: "This computer", "NAS", "Quilvane Files".
//   warnings     One message per name a scan skipped, appended in order and
//                never emptied by the side; the engine moves them into its
//                report and empties the list after the scans.
//   available()  True when the linked folder is there now. Never raises.
//                The engine scans neither side unless both are available.
//   scan(stop)   The files and folders below the root, each map keyed by
//                key(path): NFC, then Unicode case folding.
//                - path: relative, "/" between names, NFC. The root itself
//                  is never an entry.
//                - A file has size, busy and sha (lower-case hex SHA-256,
//                  absent exactly when busy); disk sides add mtime_ns, the
//                  cloud adds rid. A folder has path; the cloud adds rid.
//                - busy: the scan could not settle the content now. The
//                  engine leaves the key alone for this run.
//                - unlisted: keys of folders (or files) the scan could not
//                  see into. Nothing at or below them may be taken for
//                  deleted, created, removed or forgotten by the engine.
//                - Ignored names (ignored(): clutter, lock files, our own
//                  ".qvnsync*" and ".qvndl-*") give no entry and no warning.
//                - Unusable names give no entry and one warning, and
//                  nothing below a skipped folder is listed: a name that is
//                  not one path component, that the service would store
//                  differently (bad_for_server), or that cannot be written
//                  on Windows (bad_for_disk).
//                - `stop` is polled before any work and as the scan goes;
//                  when it returns true the scan raises Interrupted
//                  ("stopped").
//                - A failure raises and changes nothing on the side (a disk
//                  side's checksum cache may have gained rows, the cloud's
//                  shared tree fetched checksums; warnings may have grown).
//   make_dir(rel)  Makes the folder and every missing parent; an existing
//                folder is no error. A failure raises (an OS error on a
//                disk side, ApiError or AuthError in the cloud); the parents
//                made before it stay.
//
// Writes beyond the contract are each side's own (DiskSide::place with its
// PlaceIf condition, rename, remove_file, NasSide::upload, CloudSide's
// uploads and trash). All of them:
//   - never delete outright: this computer's files go to the Trash or the
//     dated keep folder ".qvnsync-deleted", a NAS's always to its keep
//     folder, the cloud's to the service's trash, and only while the file
//     there still has the expected checksum. The Trash takes only files on
//     the home folder's mount (the device and the mount point, as the
//     system's Trash tells volumes apart), so it never makes a trash folder
//     inside a linked folder; the keep folder takes the others. Nothing
//     kept is replaced, and a kept file never blocks keeping one below its
//     name (the folder gets a free name);
//   - place a file only through a fsynced temporary file beside the target
//     and one atomic rename; PlaceIf::absent never replaces anything that
//     appeared, PlaceIf::scanned only the file the scan saw; either refusal
//     is ApiError kind "conflict" (the target is not as expected), never
//     "changed" (which says the source changed while it was copied).
//     rename(..., replace = false) never replaces anything either;
//   - read a source only through open_file: never through a link below the
//     root, only a regular file, and never waiting on the open (a named
//     pipe or a device swapped in after the scan is refused at once). The
//     scans open the files they hash the same way;
//   - on failure leave the target as it was, and leave no temporary file
//     ".qvndl-..." behind (place, NasSide::upload and the keep folder's
//     copy across devices remove theirs on every failure and stop). What
//     may stay: folders made on the way, and in the cloud an uploaded file
//     whose checksum the engine found wrong.
//   Each announces itself to the side's `_fault` seam first, so a test can
//   make the n-th call of any write fail (tests/support/write_faults.h).
//
// occupied(rel) on a disk side says whether anything at all stands at a
// path (a link, a folder, a file its scan skipped): the engine asks it
// before it deletes the file of that path on the other side.
//
// NasSide::upload writes the share's own spelling of the name (`rel`),
// read from this computer's (`src_rel`): a share that tells letter case
// apart never grows a twin.
//
// How the sides differ:
//   letter-case twins  Disk: two names in one folder that share a key are
//                      both held back (files busy, folders unlisted) with
//                      one warning. Cloud: the service compares names
//                      without case; of two files with one key the newest
//                      is synced, of two folders the first, with a warning.
//   busy               Disk: changed less than 3 s before the scan, or
//                      unreadable. Cloud: the service gave no checksum.
//   blind spots        Disk: a folder that cannot be listed, a file whose
//                      status cannot be read, letter-case twin folders;
//                      links and junctions give no entry and are listed in
//                      `links` (the engine makes a blind spot of one that
//                      stands where a folder is synced). Cloud: none; the
//                      snapshot is whole.
//   stop               Disk: once per folder, the root first. Cloud: at the
//                      start and before each checksum request.
//   missing root       Disk: the root is not an existing folder (a link to
//                      one counts); its scan is then empty. Cloud: the
//                      root folder's id is not in the shared tree.
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/sides/cloud_side.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/sides/entries.h"

namespace qvn {

// Any side, borrowed, through the operations of the contract above.
class SideRef {
 public:
  SideRef(DiskSide& s) : s_(&s) {}   // NOLINT(runtime/explicit): this computer or a NAS
  SideRef(CloudSide& s) : s_(&s) {}  // NOLINT(runtime/explicit)

  const std::string& label() const {
    return std::visit([](auto* s) -> const std::string& { return s->label; }, s_);
  }
  std::vector<std::string>& warnings() const {
    return std::visit([](auto* s) -> std::vector<std::string>& { return s->warnings; }, s_);
  }
  bool available() const {
    return std::visit([](auto* s) { return s->available(); }, s_);
  }
  ScanResult scan(const StopFn& stop = {}) const {
    return std::visit([&](auto* s) { return s->scan(stop); }, s_);
  }
  // The same; the result may refer to `base`'s text (SharedBase).
  ScanResult scan(const StopFn& stop, const SharedBase& base) const {
    return std::visit([&](auto* s) { return s->scan(stop, &base); }, s_);
  }
  void make_dir(const std::string& rel) const {
    std::visit([&](auto* s) { s->make_dir(rel); }, s_);
  }
  // The side's fault seam (see DiskSide::_fault).
  void _seam(std::string_view op, const std::string& rel) const {
    std::visit([&](auto* s) { s->_seam(op, rel); }, s_);
  }

  // The side itself: exactly one of the two is set.
  DiskSide* disk() const { return s_.index() == 0 ? std::get<0>(s_) : nullptr; }
  CloudSide* cloud() const { return s_.index() == 1 ? std::get<1>(s_) : nullptr; }

 private:
  std::variant<DiskSide*, CloudSide*> s_;
};

}  // namespace qvn
