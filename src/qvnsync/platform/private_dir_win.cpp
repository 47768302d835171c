#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/private_dir.h"
#include "qvnsync/platform/win_path.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

[[noreturn]] void fail(DWORD err, const std::string& what) {
  throw std::system_error(static_cast<int>(err), std::system_category(), what);
}

// A security descriptor whose protected access list lets only the user of
// this process in, to the folder and everything inside it. The folder does
// not inherit its parent's entries, so it stays private even in a shared
// temporary folder.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
      fail(GetLastError(), "cannot read this process's user");
    DWORD need = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    user_.resize(need);
    const BOOL ok = GetTokenInformation(token, TokenUser, user_.data(), need, &need);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok) fail(err, "cannot read this process's user");
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      fail(GetLastError(), "cannot build a private access list");
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
  }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER and the SID it points to
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

fs::path make_private_dir(const fs::path& parent, std::string_view prefix) {
  OwnerOnly owner_only;
  std::random_device rd;
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name += digits[rd() % 36];
    fs::path p = parent / path_from_utf8(name);
    // Fails when anything is there already: the folder is always new.
    if (CreateDirectoryW(long_path(p).c_str(), owner_only.attributes())) return p;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) fail(err, "cannot make a private folder in " + utf8_of(parent));
  }
  fail(ERROR_ALREADY_EXISTS, "cannot make a private folder in " + utf8_of(parent));
}

File create_new(const fs::path& p, unsigned) {
  // CREATE_NEW fails on anything there; with FILE_FLAG_OPEN_REPARSE_POINT a
  // link there counts as something rather than being followed.
  HANDLE h = CreateFileW(long_path(p).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
      throw std::system_error(std::make_error_code(std::errc::file_exists),
                              "cannot create " + utf8_of(p));
    fail(err, "cannot create " + utf8_of(p));
  }
  return File(reinterpret_cast<std::intptr_t>(h), p);
}

}  // namespace qvn::platform
#endif
