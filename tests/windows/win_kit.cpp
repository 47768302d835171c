/*
 * Gives the Windows tests throwaway folders, simple file access and probes for what the running
 * system can do. A TempDir makes its folder when constructed and removes the whole tree when
 * destroyed, and the probes that need files work inside one of their own. Each probe tries the
 * feature through the Windows API itself, not through the code under test, and returns an empty
 * string when it behaves as the tests need, otherwise a text with the reason. The file checks rest
 * on names_in, which lists a folder and so never has to open the file asked about.
 */
#include "windows/win_kit.h"

#include <windows.h>
#include <aclapi.h>
#include <dpapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include "qvnsync/core/path_text.h"

namespace fs = std::filesystem;

namespace qvn::wintest {

TempDir::TempDir() {
  // The random number keeps test programs that run at the same time out of each other's folders.
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("qvn-wintest-" + std::to_string(rd()));
  fs::create_directories(path_);
}

namespace {
// Removes the tree at `p` (the long form), not following links.
void remove_tree(const std::wstring& p) {
  // `p` already carries the `\\?\` prefix, which turns off the usual clean-up of paths. That is
  // why children are joined with a plain backslash.
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((p + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring n = fd.cFileName;
      // Following these two would never end. In a do-while loop `continue` goes to the condition,
      // so the next entry is still fetched.
      if (n == L"." || n == L"..") continue;
      const std::wstring child = p + L"\\" + n;
      // Only a real folder is entered. A folder that is a reparse point, such as a junction, is
      // removed by RemoveDirectoryW as a link, and its target keeps its content.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        remove_tree(child);
      else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryW(child.c_str());
      else
        DeleteFileW(child.c_str());
    } while (FindNextFileW(h, &fd));
    // Closed before the folder is removed, since an open search can hold the folder in place.
    FindClose(h);
  }
  RemoveDirectoryW(p.c_str());
}
}  // namespace

// In the long form, so that trees deeper than 260 characters go too.
TempDir::~TempDir() { remove_tree(L"\\\\?\\" + path_.native()); }

fs::path TempDir::operator/(std::string_view utf8_rel) const {
  // On Windows a path built from a plain char string is read in the system's code page, so the
  // UTF-8 text is converted explicitly.
  return path_ / path_from_utf8(utf8_rel);
}

void write_file(const fs::path& p, std::string_view content) {
  // Binary mode keeps line ends as given, and older content is dropped.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The flush brings out errors the buffer would hide until the destructor. A failed open ends up
  // here too, because the stream stays in its failed state.
  if (!f.flush()) throw std::runtime_error("cannot write " + utf8_of(p));
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + utf8_of(p));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW fd;
  // The prefix lifts the length limit but needs an absolute path with backslashes. A folder that
  // is missing or cannot be listed gives an empty result and no error.
  HANDLE h = FindFirstFileW((L"\\\\?\\" + dir.native() + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") out.push_back(utf8_of(fs::path(n)));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  // The order of a listing depends on the file system; sorting lets tests compare against a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

bool present(const fs::path& p) {
  // Compares the stored spelling, so "T.TMP" does not count as present when the file is called
  // "t.tmp". A file locked by another handle is found as well, and a missing parent folder simply
  // means false.
  const auto names = names_in(p.parent_path());
  return std::find(names.begin(), names.end(), utf8_of(p.filename())) != names.end();
}

// ---- probes ----

std::string limit_subtree_watch() {
  TempDir tmp;
  CreateDirectoryW((tmp.path() / L"sub").c_str(), nullptr);
  HANDLE dir = CreateFileW(tmp.path().c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                           nullptr);
  if (dir == INVALID_HANDLE_VALUE) return "ReadDirectoryChangesW: the folder cannot be opened";
  // ReadDirectoryChangesW needs a buffer aligned to DWORD.
  alignas(DWORD) static thread_local BYTE buf[4096];
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool seen = false;
  // The request has to be pending before the file is made. `sub` exists already and only file
  // names are watched, so the event can come only from new.txt below it.
  if (ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr,
                            &ov, nullptr)) {
    write_file(tmp.path() / L"sub" / L"new.txt", "x");
    DWORD n = 0;
    seen = WaitForSingleObject(ov.hEvent, 3000) == WAIT_OBJECT_0 &&
           GetOverlappedResult(dir, &ov, &n, FALSE) && n > 0;
    if (!seen) {
      // After 3 s without an event the request is still pending, and the system may write to `ov`
      // and `buf`. The waiting call (TRUE) returns once it has ended, before `ov` goes out of
      // scope.
      CancelIoEx(dir, &ov);
      GetOverlappedResult(dir, &ov, &n, TRUE);
    }
  }
  CloseHandle(ov.hEvent);
  CloseHandle(dir);
  if (seen) return "";
  return "ReadDirectoryChangesW with bWatchSubtree reports nothing below the top folder";
}

std::string limit_file_operation() {
  // This fails if the thread already uses COM in another mode. COM can be used all the same, but
  // then CoUninitialize must not be called, hence the check of `init` below.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  IFileOperation* op = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&op));
  if (SUCCEEDED(hr)) {
    hr = op->PerformOperations();  // nothing queued: fine where it is implemented
    op->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  if (SUCCEEDED(hr)) return "";
  // `hr` holds the error of the creation or, if that worked, of PerformOperations. Other codes
  // than E_NOTIMPL are shown in hex, E_FAIL for example as 0x80004005.
  if (hr == E_NOTIMPL) return "IFileOperation returns E_NOTIMPL";
  char text[96];
  snprintf(text, sizeof text, "IFileOperation fails (HRESULT 0x%08lx)",
           static_cast<unsigned long>(hr));
  return text;
}

std::string limit_symbolic_links() {
  TempDir tmp;
  write_file(tmp.path() / L"target", "x");
  const fs::path link = tmp.path() / L"link";
  // The flag lets users without the special privilege create links where developer mode is on. The
  // result is judged by the attributes below, which describe the link itself and not its target.
  CreateSymbolicLinkW(link.c_str(), (tmp.path() / L"target").c_str(),
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD a = GetFileAttributesW(link.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
  return "CreateSymbolicLinkW makes no link";
}

std::string limit_access_lists() {
  TempDir tmp;
  const fs::path p = tmp.path() / L"private";
  // Everyone may read: one entry, protected from inheritance.
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  BYTE acl_buf[256];
  auto* acl = reinterpret_cast<PACL>(acl_buf);
  InitializeAcl(acl, sizeof acl_buf, ACL_REVISION);
  // The entry gets a copy of the SID, so `everyone` can be freed later. The descriptor, however,
  // only points to `acl`, which must stay alive until the folder is made.
  AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, everyone);
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  CreateDirectoryW(p.c_str(), &sa);
  FreeSid(everyone);
  PACL got = nullptr;
  PSECURITY_DESCRIPTOR got_sd = nullptr;
  bool stored = false;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &got, nullptr, &got_sd) == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(got_sd, &control, &revision);
    // A system that ignores the descriptor would show another list or lack the protected bit.
    // `got` points into `got_sd`, so the answer is worked out before that is freed.
    stored = got && got->AceCount == 1 && (control & SE_DACL_PROTECTED);
    LocalFree(got_sd);
  }
  return stored ? "" : "the access list asked for on a new folder is not stored";
}

std::string limit_case_only_rename() {
  TempDir tmp;
  write_file(tmp.path() / L"name", "x");
  // The result of the move is left aside, because it may report success and still keep the old
  // spelling. The listing decides.
  MoveFileExW((tmp.path() / L"name").c_str(), (tmp.path() / L"NAME").c_str(), 0);
  const auto names = names_in(tmp.path());
  if (names == std::vector<std::string>{"NAME"}) return "";
  return "a rename that only changes letter case keeps the old spelling";
}

std::string limit_max_path() {
  TempDir tmp;
  std::wstring p = tmp.path().native();
  // Each round adds 41 characters. From a start of 60 the lengths are 101, 142, 183, 224 and 265;
  // the last is beyond what a plain path may have, so creating it fails where the limit holds.
  // Only a system without the limit gets past 300.
  while (p.size() < 300) {
    p += L"\\" + std::wstring(40, L'd');
    if (!CreateDirectoryW(p.c_str(), nullptr)) return "";  // the limit holds
  }
  return "plain paths have no MAX_PATH limit (a long path works without the \\\\?\\ form)";
}

std::string limit_dpapi_header(std::size_t header) {
  const char plain[] = "secret";
  // The size includes the closing zero, 7 bytes in all. The cast is needed because DATA_BLOB has
  // no const form; the input is only read.
  DATA_BLOB in{sizeof plain, reinterpret_cast<BYTE*>(const_cast<char*>(plain))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return "CryptProtectData fails";
  // Copied so that the system's block can be freed at once and each try can start from intact
  // data.
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  for (std::size_t i = 0; i < std::min(header, blob.size()); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      // Exactly one bit differs from the good blob in each try, and the first one accepted ends
      // the probe with its place.
      std::string bad = blob;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      DATA_BLOB b{static_cast<DWORD>(bad.size()), reinterpret_cast<BYTE*>(bad.data())};
      DATA_BLOB o{};
      if (CryptUnprotectData(&b, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                             &o)) {
        LocalFree(o.pbData);
        return "CryptUnprotectData accepts a blob with bit " + std::to_string(bit) +
               " of byte " + std::to_string(i) + " changed";
      }
    }
  return "";
}

}  // namespace qvn::wintest
