#include "qvnsync/sides/nas_side.h"

#include <vector>

#include "qvnsync/api/sha256.h"
#include "qvnsync/api/limit.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"

namespace fs = std::filesystem;

namespace qvn {

void _copy(const fs::path& src, const fs::path& dst, const StopFn& stop,
           const ProgressFn& progress, bool up) {
  platform::File in = platform::Dir::open(src.parent_path()).open_read(utf8_of(src.filename()));
  _copy(in, dst, stop, progress, up);
}

void _copy(platform::File& in, const fs::path& dst, const StopFn& stop,
           const ProgressFn& progress, bool up) {
  Bucket& bucket = up ? UP : DOWN;
  platform::File out = platform::Dir::open(dst.parent_path()).create(utf8_of(dst.filename()), 0600);
  std::vector<char> buf(COPY_CHUNK);
  for (;;) {
    check_stop(stop);
    std::size_t n = in.read(buf.data(), buf.size());
    if (n == 0) break;
    take_all(bucket, static_cast<std::int64_t>(n), stop);
    out.write_all(buf.data(), n);
    if (progress) progress(static_cast<std::int64_t>(n));
  }
  // Times last: nothing is written after them, so they stay as set.
  out.set_times_and_mode(in.status());
  out.sync();
  out.close();
}

void NasSide::remove_file(const std::string& rel, const std::optional<fs::path>&) {
  DiskSide::remove_file(rel, root / std::string(KEEP_FOLDER));
}

void NasSide::upload(const DiskSide& src_side, const std::string& src_rel, const std::string& rel,
                     const std::string& sha, const StopFn& stop, const ProgressFn& progress,
                     const PlaceIf& cond) {
  _seam("upload", rel);
  platform::File in = src_side.open_file(src_rel);
  fs::path tmp = tmp_for(rel);
  try {
    _seam("copy", rel);
    _copy(in, tmp, stop, progress, true);
    in = platform::File();
    if (sha256_file(tmp, stop) != sha)
      throw ApiError(0, ErrorKind::Changed,
                     src_rel + " changed while copying to the NAS; will retry.");
  } catch (...) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw;
  }
  place(tmp, rel, sha, cond);  // removes the copy itself when it fails
}

}  // namespace qvn
