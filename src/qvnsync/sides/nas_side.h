#pragma once
// The side of a sync pair that is a folder on a NAS share: a DiskSide whose
// deletions always go to the share's own dated keep folder, and which takes
// files in from this computer through a throttled, verified copy.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qvnsync/sides/disk_side.h"

namespace qvn {

// Bytes per piece of a copy: the limiter and `stop` are asked once per piece.
inline constexpr std::size_t COPY_CHUNK = 1048576;

// A finished copy: the SHA-256 of the bytes read from the source (which
// are the bytes written), and the status of the copy after its fsync.
struct Copied {
  std::filesystem::path tmp;  // where it is (NasSide::copy_in)
  std::string sha;
  platform::FileStatus st;
  std::shared_ptr<const platform::Dir> folder;  // the folder of `tmp`, open (NasSide::copy_in)
  // The copy, still open, when it was not fsynced (`sync` false): closed
  // otherwise.
  platform::File file;
};

class NasSide : public DiskSide {
 public:
  NasSide(const std::string& root, State& state, std::string label, Clock& clock = real_clock())
      : DiskSide(root, state, std::move(label), clock, nullptr) {}

  // Always into ".qvnsync-deleted" at the top of the share; `keep_folder`
  // has no effect.
  Removed remove_file(const std::string& rel,
                      const std::optional<std::filesystem::path>& keep_folder = std::nullopt) override;

  // Copies `src_side`'s file `src_rel` to `rel` here (the same key; `rel`
  // as this share spells it) through the upload limiter, checks the copy
  // against `sha` and places it as `cond` allows. The source is opened by
  // src_side.open_file: no link is followed and nothing but a regular file
  // is read. Failures, each leaving the target as it was and no temporary
  // file behind:
  //   ApiError "changed"   the copy does not match `sha`: this computer's
  //                        file changed while it was copied ("<src_rel>
  //                        changed while copying to the NAS; will retry.").
  //   ApiError "conflict"  the target here is not as `cond` requires: it
  //                        appeared, or changed since the scan.
  //   std::system_error, Interrupted  as the copy or the place raised them.
  // `sync_folder` as in PlaceDurably (the copy itself is fsynced once).
  void upload(const DiskSide& src_side, const std::string& src_rel, const std::string& rel,
              const std::string& sha, const StopFn& stop = {}, const ProgressFn& progress = {},
              const PlaceIf& cond = PlaceIf::any(), bool sync_folder = true);

  // The copy of upload without its seams and without the place: copies
  // `src_rel` into a new temporary file for `rel` (tmp_path with `tag`),
  // checked against `sha`, and returns it open and not yet fsynced (its
  // writing to the disk started); the caller places it (place with
  // PlaceDurably{st, .., folder.get(), &file}, which fsyncs it first) or
  // closes and removes it. On failure nothing is left behind; a mismatch raises
  // upload's "changed". Safe on several threads at once, as tmp_path.
  Copied copy_in(const DiskSide& src_side, const std::string& src_rel, const std::string& rel,
                 const std::string& sha, const StopFn& stop, const ProgressFn& progress,
                 std::string_view tag = {}) const;
};

// Copies the file `src` to `dst` in pieces of COPY_CHUNK bytes, each waiting
// on UP (`up`) or DOWN first and reported to `progress` once written. A
// file left at `dst` is removed first (a link there is never followed).
// The copy gets `src`'s times and 0777 permission bits and is fsynced
// (once); with `sync` false it is not: its writing to the disk is only
// started, and it stays open in the result's `file` for the fsync that
// must come before it is placed. The bytes are hashed as they pass: the
// result's `sha` is the digest of exactly what was written, and a copy
// whose size on the disk is not the number of bytes written raises EIO.
// `stop` raises Interrupted before a piece; a partial `dst` stays then.
// The piece buffer is one per thread, reused.
Copied _copy(const std::filesystem::path& src, const std::filesystem::path& dst, const StopFn& stop,
             const ProgressFn& progress, bool up);
// The same from a file already open for reading (DiskSide::open_file) into
// the file `name` of the open folder `dir`.
Copied _copy(platform::File& in, const platform::Dir& dir, std::string_view name,
             const StopFn& stop, const ProgressFn& progress, bool up, bool sync = true);

}  // namespace qvn
