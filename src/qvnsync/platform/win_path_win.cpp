/*
 * Turns paths into the form the Win32 calls take, and judges names and file attributes. long_path
 * works on text alone, except that a path without a full drive or share prefix is resolved against
 * the working folder. check_name raises what valid_name rejects, and valid_name leaves reserved
 * device names to is_device. The attribute functions only test bits their caller has already
 * fetched.
 */
#ifdef _WIN32
#include <windows.h>

#include <system_error>

#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/win_path.h"
#include "qvnsync/platform/win_text.h"

namespace fs = std::filesystem;

namespace qvn::platform {

std::wstring long_path(const fs::path& p) {
  if (p.native().starts_with(L"\\\\?\\")) return p.native();
  // Win32 does the rest for a plain path, but not in the \\?\ form: here
  // the separators become backslashes, "." and ".." are resolved, and a
  // relative path is resolved against the working folder.
  std::wstring w = p.native();
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  // Dropping one of the two leading backslashes makes the join right: //server/share/a becomes
  // \\?\UNC\server\share\a.
  if (w.starts_with(L"\\\\"))  // \\server\share\...
    return L"\\\\?\\UNC" + fs::path(w.substr(1)).lexically_normal().native();
  // C:/a/../b is absolute and becomes \\?\C:\b; C:b has no separator after the colon, so it goes
  // through fs::absolute.
  const bool drive_absolute = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  const fs::path abs = drive_absolute ? fs::path(w) : fs::absolute(fs::path(w));
  return L"\\\\?\\" + abs.lexically_normal().native();
}

namespace {

bool is_device(std::wstring_view name) {
  // Only the part before the first dot counts, less its trailing blanks: "nul .txt" is reduced to
  // NUL and is refused.
  std::wstring base(name.substr(0, name.find(L'.')));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (auto& c : base)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" ||
      base == L"CONIN$" || base == L"CONOUT$")
    return true;
  // Exactly one digit from 1 to 9 may follow, so COM1 is a device while COM0 and COM10 are not.
  return base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) &&
         base[3] >= L'1' && base[3] <= L'9';
}

}  // namespace

bool valid_name(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  if (name.back() == L'.' || name.back() == L' ') return false;
  for (wchar_t c : name)
    if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos)
      return false;
  return !is_device(name);
}

void check_name(std::wstring_view name) {
  if (!valid_name(name))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Windows cannot hold the name \"" + to_utf8(name) + "\"");
}

FileKind kind_of(unsigned long attributes, unsigned long reparse_tag) {
  // Tested before the directory bit, because a junction or a link to a folder carries that bit as
  // well.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT))
    return FileKind::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::Regular;
}

bool content_elsewhere(unsigned long attributes) {
  constexpr unsigned long kRecallOnOpen = 0x00040000;        // FILE_ATTRIBUTE_RECALL_ON_OPEN
  constexpr unsigned long kRecallOnDataAccess = 0x00400000;  // FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
  return !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (attributes & (FILE_ATTRIBUTE_OFFLINE | kRecallOnOpen | kRecallOnDataAccess));
}

}  // namespace qvn::platform
#endif
