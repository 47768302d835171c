#include "qvnsync/sides/nas_side.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include "qvnsync/api/sha256.h"
#include "qvnsync/api/limit.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"

namespace fs = std::filesystem;

namespace qvn {
namespace {

// The piece buffer of this thread's copies: allocated once, never zeroed
// (every byte used was read first).
char* copy_buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[COPY_CHUNK]);
  return buf.get();
}

}  // namespace

Copied _copy(const fs::path& src, const fs::path& dst, const StopFn& stop,
             const ProgressFn& progress, bool up) {
  platform::File in = platform::Dir::open(src.parent_path()).open_read(utf8_of(src.filename()));
  return _copy(in, platform::Dir::open(dst.parent_path()), utf8_of(dst.filename()), stop, progress, up);
}

Copied _copy(platform::File& in, const platform::Dir& dir, std::string_view name,
             const StopFn& stop, const ProgressFn& progress, bool up, bool sync) {
  Bucket& bucket = up ? UP : DOWN;
  platform::File out = [&] {
    std::lock_guard turn(folder_write_lock(dir));
    return dir.create(name, 0600);
  }();
  const fs::path dst(out.path_text());
  char* buf = copy_buffer();
  Sha256 hash;
  std::int64_t written = 0;
  // The source's status as last read. Once as many bytes were read as it
  // says the file holds, its status is read again, and reading ends when
  // the two agree: a read on would only find the end. A source that grew
  // meanwhile is read on to its end.
  platform::FileStatus src = in.status_at_open();
  for (;;) {
    check_stop(stop);
    if (written == src.size && (src = in.status()).size == written) break;
    std::size_t n = in.read(buf, COPY_CHUNK);
    if (n == 0) {
      src = in.status();
      break;
    }
    take_all(bucket, static_cast<std::int64_t>(n), stop);
    out.write_all(buf, n);
    hash.update(buf, n);
    written += static_cast<std::int64_t>(n);
    if (progress) progress(static_cast<std::int64_t>(n));
  }
  // Times last: nothing is written after them, so they stay as set. They
  // are the source's as read after its last byte.
  out.set_times_and_mode(src);
  if (sync) out.sync();
  else out.start_writeback(0, 0);
  Copied c{dst, hash.hex(), out.status(), {}, {}};
  if (sync) out.close();
  else c.file = std::move(out);
  if (c.st.size != written)
    throw std::system_error(EIO, std::generic_category(),
                            "the copy " + utf8_of(dst) + " holds " + std::to_string(c.st.size) +
                                " bytes of " + std::to_string(written) + " written");
  return c;
}

Removed NasSide::remove_file(const std::string& rel, const std::optional<fs::path>&) {
  return DiskSide::remove_file(rel, root / std::string(KEEP_FOLDER));
}

namespace {

// Copies `in` to `tmp` in `folder` and checks it against `sha`; removes
// `tmp` on any failure.
Copied checked_copy(platform::File& in, std::shared_ptr<const platform::Dir> folder, const fs::path& tmp,
                    const std::string& src_rel, const std::string& sha, const StopFn& stop,
                    const ProgressFn& progress, bool sync = true) {
  try {
    Copied c = _copy(in, *folder, utf8_of(tmp.filename()), stop, progress, true, sync);
    c.folder = std::move(folder);
    if (c.sha != sha)
      throw ApiError(0, ErrorKind::Changed,
                     src_rel + " changed while copying to the NAS; will retry.");
    return c;
  } catch (...) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw;
  }
}

}  // namespace

void NasSide::upload(const DiskSide& src_side, const std::string& src_rel, const std::string& rel,
                     const std::string& sha, const StopFn& stop, const ProgressFn& progress,
                     const PlaceIf& cond, bool sync_folder) {
  _seam("upload", rel);
  platform::File in = src_side.open_file(src_rel);
  _seam("tmp_for", rel);
  std::shared_ptr<const platform::Dir> folder;
  fs::path tmp = tmp_path(rel, {}, &folder);  // names the file; none is made yet
  _seam("copy", rel);
  Copied c = checked_copy(in, std::move(folder), tmp, src_rel, sha, stop, progress);
  in = platform::File();
  // Removes the copy itself when it fails.
  place(tmp, rel, sha, cond, PlaceDurably{c.st, sync_folder, c.folder.get()});
}

Copied NasSide::copy_in(const DiskSide& src_side, const std::string& src_rel, const std::string& rel,
                        const std::string& sha, const StopFn& stop, const ProgressFn& progress,
                        std::string_view tag) const {
  platform::File in = src_side.open_file(src_rel);
  std::shared_ptr<const platform::Dir> folder;
  fs::path tmp = tmp_path(rel, tag, &folder);
  return checked_copy(in, std::move(folder), tmp, src_rel, sha, stop, progress, false);
}

}  // namespace qvn
