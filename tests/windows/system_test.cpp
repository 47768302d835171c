// The Windows seams besides files: the Credential Manager, DPAPI, the Run
// key, starting programs, private folders, the Recycle Bin, UTF-16 text.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/autostart.h"
#include "qvnsync/platform/credential_store.h"
#include "qvnsync/platform/private_dir.h"
#include "qvnsync/platform/spawn.h"
#include "qvnsync/platform/token_protect.h"
#include "qvnsync/platform/trash.h"
#include "qvnsync/platform/win_text.h"
#include "windows/win_kit.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

using wintest::present;
using wintest::read_file;
using wintest::TempDir;
using wintest::write_file;

std::string unique(std::string_view base) {
  // The tests write to the user's real credential store and Run key. A random suffix keeps them
  // away from existing entries and from another run of the tests.
  std::random_device rd;
  return std::string(base) + "-" + std::to_string(rd());
}

// ---- Credential Manager ----

TEST(WinCredentials, TwoAccountsOnOneServiceKeepTheirOwnSecrets) {
  auto store = open_credential_store();
  // Blanks and letters outside ASCII are used in the service, the account and the secret, so each
  // has to survive the conversion to UTF-16 and back.
  const std::string svc = unique("Veltry test ünï");
  const std::string alice = "alice@example.com", bob = "bøb 日本";
  EXPECT_FALSE(store->read(svc, alice));
  store->write(svc, alice, "secret-a ✓");
  store->write(svc, bob, "secret-b 😀");
  EXPECT_EQ(store->read(svc, alice), "secret-a ✓");
  EXPECT_EQ(store->read(svc, bob), "secret-b 😀");
  // Writing again under the same service and account replaces the secret. Bob's is read after each
  // change to Alice's, which would show up entries that share one slot.
  store->write(svc, alice, "secret-a2");  // replaced, the other one kept
  EXPECT_EQ(store->read(svc, alice), "secret-a2");
  EXPECT_EQ(store->read(svc, bob), "secret-b 😀");
  store->remove(svc, alice);
  EXPECT_FALSE(store->read(svc, alice));
  EXPECT_EQ(store->read(svc, bob), "secret-b 😀");
  // A missing entry is treated differently by the two calls: read() returns nothing, remove()
  // raises.
  EXPECT_THROW(store->remove(svc, alice), CredentialError);  // finding none raises
  // Also the cleanup: after this the test has left nothing in the user's store.
  store->remove(svc, bob);
  EXPECT_FALSE(store->read(svc, bob));
}

// ---- DPAPI ----

TEST(WinTokenProtect, RoundTripsAndRefusesCutOrGarbageData) {
  auto p = system_token_protector();
  // The length is given because the constructor would otherwise stop at the zero byte. It counts
  // bytes: 6 for "token ", 1 for the zero, 22 up to the last letter and 2 for "ü", 31 in all.
  const std::string plain = std::string("token \0 with a zero byte and ü", 31);
  const std::string blob = p->protect(plain);
  EXPECT_EQ(blob.find("token"), std::string::npos);
  EXPECT_EQ(p->unprotect(blob), plain);
  EXPECT_EQ(p->unprotect(p->protect("")), "");
  EXPECT_FALSE(p->unprotect(""));
  // Cut by one byte, cut in half, and then garbage of the full length, so that a check of the
  // length alone would not be enough.
  EXPECT_FALSE(p->unprotect(blob.substr(0, blob.size() - 1)));
  EXPECT_FALSE(p->unprotect(blob.substr(0, blob.size() / 2)));
  EXPECT_FALSE(p->unprotect(std::string(blob.size(), 'x')));
  // A changed byte of the encrypted data or its check value.
  for (std::size_t i : {blob.size() - 1, blob.size() - 20, blob.size() - 40}) {
    // Each round starts from the intact blob and flips a single bit, so a failure points to one
    // byte. The positions are counted from the end, which keeps them clear of the header whatever
    // its length.
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(p->unprotect(bad)) << "byte " << i;
  }
}

TEST(WinTokenProtect, AChangedHeaderIsRefused) {
  // The blob's header: version, provider GUID, key GUID, flags, description.
  constexpr std::size_t kHeader = 60;
  // The probe makes a blob of its own and flips each bit of these bytes in turn, up to 60 * 8 =
  // 480 tries. The loop below flips only the top bit of each byte, so it asks for less than the
  // probe has already seen work.
  SKIP_WHERE_WINE_LACKS(wintest::limit_dpapi_header(kHeader));
  auto p = system_token_protector();
  const std::string blob = p->protect("secret");
  for (std::size_t i = 0; i < kHeader; ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x80);
    EXPECT_FALSE(p->unprotect(bad)) << "byte " << i;
  }
}

// ---- the Run key ----

std::optional<std::wstring> run_value(const std::string& name) {
  // Returns nothing when the key cannot be opened, the value is missing, it does not fit the
  // buffer or it is not plain text (REG_SZ). The tests use an empty result as "no entry".
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  // RegQueryValueExW takes and returns the size in bytes, so it starts at 4096 for these 2048
  // characters.
  wchar_t buf[2048];
  DWORD type = 0, size = sizeof buf;
  LONG rc = RegQueryValueExW(key, to_utf16(name).c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  // The stored size includes the closing zero: "ab" takes 6 bytes, and 6 / 2 - 1 gives the 2
  // characters wanted.
  return std::wstring(buf, size / sizeof(wchar_t) - 1);
}

TEST(WinAutostart, TheRunValueHoldsTheQuotedCommandAndGoesAgain) {
  const std::string name = unique("Veltry test");
  const std::string exe = running_executable();
  EXPECT_TRUE(exe.ends_with("platform_tests.exe")) << exe;
  write_login_entry(name, {"C:\\Program Files\\Vélo\\veltry.exe", "--minimized", "a b"});
  // Quotes go only around the parts that hold a blank; `--minimized` stays bare.
  EXPECT_EQ(run_value(name), L"\"C:\\Program Files\\Vélo\\veltry.exe\" --minimized \"a b\"");
  write_login_entry(name, {exe});  // replaces the earlier one
  // Where the test program lies is not known beforehand, so the expected text applies the same
  // quoting rule to its path.
  EXPECT_EQ(run_value(name), to_utf16(exe.find(' ') == std::string::npos ? exe : '"' + exe + '"'));
  remove_login_entry(name);
  EXPECT_FALSE(run_value(name));
  // Unlike a missing credential, a missing Run value is no error.
  EXPECT_NO_THROW(remove_login_entry(name));  // not there: removed already
}

// ---- starting programs ----

// Starts this program in its argument-writing mode and returns what it
// was given.
std::vector<std::string> args_seen(const fs::path& dir, const std::vector<std::string>& args) {
  // The started program writes to this name plus ".part" and renames it when done. Once the name
  // itself is present, the file is complete and can be read without a further wait.
  const fs::path out = dir / unique("args");
  std::vector<std::string> all = {"--write-args", utf8_of(out)};
  all.insert(all.end(), args.begin(), args.end());
  // start_detached returns without the program's result, so the file is the only sign that it ran.
  start_detached(path_from_utf8(running_executable()), all);
  // It runs on its own: wait for its file (the limit only ends a hang).
  for (int i = 0; i < 600 && !present(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait above gives up after 600 rounds of 50 ms, about 30 s; read_file then throws and the
  // test fails. An empty argument arrives as an empty line and is kept, but an argument with a
  // line break would be split in two.
  std::vector<std::string> got;
  std::istringstream in(read_file(out));
  for (std::string line; std::getline(in, line);) got.push_back(line);
  return got;
}

TEST(WinSpawn, AwkwardArgumentsArriveExactly) {
  TempDir tmp;
  // Windows passes one command line, which the started program splits again. Backslashes count
  // literally there unless a quote follows, so `C:\Program Files\x\` has to be sent as
  // `"C:\Program Files\x\\"`, or its last backslash would swallow the closing quote. `%PATH%` and
  // `a&b|c` would change if a command shell took part.
  const std::vector<std::string> args = {
      "plain", "with blank", "", "tab\there", "quote\"inside", "\"", "trailing\\",
      "back\\\\slashes\\\\", "back\\\"quote", "C:\\Program Files\\x\\", "ünïcødé 😀",
      "%PATH%", "a&b|c"};
  EXPECT_EQ(args_seen(tmp.path(), args), args);
}

TEST(WinSpawn, AProgramThatCannotStartRaisesNamingIt) {
  TempDir tmp;
  // This file exists but is no program, so the start fails for another reason than with the
  // missing one.
  write_file(tmp / "not-a-program.exe", "text");
  for (const fs::path& p : {tmp / "missing.exe", tmp / "not-a-program.exe"}) {
    try {
      start_detached(p, {});
      // Records the failure and lets the loop go on to the second path.
      ADD_FAILURE() << "started " << p;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(utf8_of(p)), std::string::npos) << e.what();
    }
  }
}

// ---- private folders ----

TEST(WinPrivateDir, ANewFolderOnlyThisUserMayEnter) {
  TempDir tmp;
  // The same prefix twice must still give two folders.
  const fs::path a = make_private_dir(tmp.path(), "dl-"), b = make_private_dir(tmp.path(), "dl-");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), tmp.path());
  EXPECT_TRUE(utf8_of(a.filename()).starts_with("dl-"));
  {
    File f = create_new(a / "setup.exe", 0700);
    f.write_all("x", 1);
  }
  EXPECT_EQ(read_file(a / "setup.exe"), "x");
  // The lambda turns the error into its portable condition. If the second create_new raised
  // nothing, the empty condition returned at the end would not match.
  EXPECT_EQ(std::error_condition(std::errc::file_exists), [&] {
    try {
      create_new(a / "setup.exe", 0700);
    } catch (const std::system_error& e) {
      return e.code().default_error_condition();
    }
    return std::error_condition();
  }());
  // The parent folder is not created along the way.
  EXPECT_THROW(make_private_dir(tmp / "missing", "dl-"), std::system_error);
}

TEST(WinPrivateDir, TheAccessListLetsOnlyThisUserInAndInheritsNothing) {
  SKIP_WHERE_WINE_LACKS(wintest::limit_access_lists());
  TempDir tmp;
  const fs::path a = make_private_dir(tmp.path(), "dl-");
  // `acl` and `owner` will point into the block behind `sd`, so only `sd` is freed, after the last
  // check that uses them.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(a.c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner,
                                  nullptr, &acl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // A protected list takes no entries from the parent folder.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // A folder without any list is open to everyone, so a null pointer must fail here, before the
  // count is read.
  ASSERT_TRUE(acl);
  ASSERT_EQ(acl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // The SID is stored inside the entry, beginning at SidStart, so the address of that field serves
  // as the pointer to it. The one entry must name the folder's owner.
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), owner));
  LocalFree(sd);
}

// ---- the Recycle Bin ----

TEST(WinTrash, AFileThatCannotGoThereStaysAndAnErrorIsRaised) {
  TempDir tmp;
  EXPECT_ANY_THROW(system_trash().move_to_trash(tmp / "missing.txt"));
  // The same probe skips the next test. Where the Recycle Bin does not work, the failure is tested
  // here; where it does, the move is tested there.
  if (!wintest::limit_file_operation().empty()) {
    // Here the Recycle Bin fails for every file.
    write_file(tmp / "old.txt", "keep me");
    EXPECT_ANY_THROW(system_trash().move_to_trash(tmp / "old.txt"));
    EXPECT_EQ(read_file(tmp / "old.txt"), "keep me");
  }
}

TEST(WinTrash, AFileGoesToTheRecycleBin) {
  SKIP_WHERE_WINE_LACKS(wintest::limit_file_operation());
  TempDir tmp;
  write_file(tmp / "old.txt", "x");
  system_trash().move_to_trash(tmp / "old.txt");
  EXPECT_FALSE(present(tmp / "old.txt"));
}

// ---- UTF-8 and UTF-16 ----

TEST(WinText, ConvertsBothWaysAndReplacesWhatCannotBeConverted) {
  // The text covers UTF-8 lengths of 1 to 4 bytes. The emoji is the case that needs two UTF-16
  // units, a surrogate pair.
  const std::string text = "Grüße, 日本語, 😀";
  EXPECT_EQ(to_utf16(text), L"Grüße, 日本語, 😀");
  EXPECT_EQ(to_utf8(to_utf16(text)), text);
  EXPECT_EQ(to_utf16(""), L"");
  EXPECT_EQ(to_utf8(L""), "");
  // The byte FF never occurs in UTF-8 and becomes U+FFFD, while its neighbours stay. The literals
  // are split because a hex escape would take the "b" as a further digit.
  EXPECT_EQ(to_utf16("a\xff" "b"), L"a\xFFFD" L"b");        // not UTF-8
  EXPECT_EQ(to_utf8(std::wstring(L"a\xD800" L"b")), "a\xEF\xBF\xBD" "b");  // a lone surrogate
  // The lengths are explicit so that the zero and the "b" after it take part in the comparison.
  EXPECT_EQ(to_utf16(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

}  // namespace
}  // namespace qvn::platform
