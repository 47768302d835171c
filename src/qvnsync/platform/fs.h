#pragma once
// File-system primitives at the OS boundary. Every file that matters is
// written through a temporary file beside the target, fsynced, then renamed.
#include <filesystem>
#include <string_view>

namespace qvn::platform {

struct AtomicWriteOptions {
  // Permission bits of the new file, applied from its first byte.
  unsigned mode = 0644;
  // Refuse to reuse an existing temporary file, and never follow a link
  // there (O_EXCL | O_NOFOLLOW); a leftover one is unlinked first.
  bool exclusive = false;
};

// Writes `data` to `tmp`, fsyncs it, renames it over `target` and fsyncs
// the folder. On failure the temporary file is removed and a
// std::system_error naming the files is raised; `target` is unchanged.
void write_file_atomic(const std::filesystem::path& target,
                       const std::filesystem::path& tmp, std::string_view data,
                       const AtomicWriteOptions& opt = {});

// fsyncs a folder so that a rename inside it survives a power cut.
// Failures are ignored: not every file system can sync a folder.
void fsync_dir(const std::filesystem::path& dir) noexcept;

}  // namespace qvn::platform
