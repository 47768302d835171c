#pragma once
// The side of a sync pair that is a folder on a NAS share: a DiskSide whose
// deletions always go to the share's own dated keep folder, and which takes
// files in from this computer through a throttled, verified copy.
#include <filesystem>
#include <optional>
#include <string>

#include "qvnsync/sides/disk_side.h"

namespace qvn {

// Bytes per piece of a copy: the limiter and `stop` are asked once per piece.
inline constexpr std::size_t COPY_CHUNK = 1048576;

class NasSide : public DiskSide {
 public:
  NasSide(const std::string& root, State& state, std::string label, Clock& clock = real_clock())
      : DiskSide(root, state, std::move(label), clock, nullptr) {}

  // Always into ".qvnsync-deleted" at the top of the share; `keep_folder`
  // has no effect.
  void remove_file(const std::string& rel,
                   const std::optional<std::filesystem::path>& keep_folder = std::nullopt) override;

  // Copies `src_side`'s file `rel` here through the upload limiter, checks
  // the copy against `sha` and places it as `cond` allows. A copy that does
  // not match is removed and ApiError kind "changed" raised.
  void upload(const DiskSide& src_side, const std::string& rel, const std::string& sha,
              const StopFn& stop = {}, const ProgressFn& progress = {},
              const PlaceIf& cond = PlaceIf::any());
};

// Copies the file `src` to `dst` in pieces of COPY_CHUNK bytes, each waiting
// on UP (`up`) or DOWN first and reported to `progress` once written. A
// file left at `dst` is removed first (a link there is never followed).
// The copy gets `src`'s times and 0777 permission bits and is fsynced.
// `stop` raises Interrupted before a piece; a partial `dst` stays then.
void _copy(const std::filesystem::path& src, const std::filesystem::path& dst, const StopFn& stop,
           const ProgressFn& progress, bool up);

}  // namespace qvn
