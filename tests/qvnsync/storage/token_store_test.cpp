#include "qvnsync/storage/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "qvnsync/platform/credential_store.h"
#include "qvnsync/platform/token_protect.h"
#include "qvnsync/product.h"
#include "qvnsync/storage/config.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn {
namespace {

// An in-memory credential store shared by every handle opened on it; it
// can be told to fail every operation.
struct FakeKeyring {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool failing = false;
  std::atomic<int> opens{0};
};

class FakeStore : public platform::CredentialStore {
 public:
  explicit FakeStore(FakeKeyring& k) : k_(k) {}
  std::optional<std::string> read(const std::string& s, const std::string& a) override {
    std::lock_guard g(k_.m);
    check();
    auto it = k_.entries.find({s, a});
    if (it == k_.entries.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& s, const std::string& a, const std::string& v) override {
    std::lock_guard g(k_.m);
    check();
    k_.entries[{s, a}] = v;
  }
  void remove(const std::string& s, const std::string& a) override {
    std::lock_guard g(k_.m);
    check();
    if (k_.entries.erase({s, a}) == 0) throw platform::CredentialError("no entry");
  }

 private:
  void check() {
    if (k_.failing) throw platform::CredentialError("store unavailable");
  }
  FakeKeyring& k_;
};

class TokenTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path key_file = tmp / "keys/quilvane-veltry/protect.key";
  FakeKeyring keyring;

  std::unique_ptr<Config> open(const fs::path& key = {}) {
    return std::make_unique<Config>(ConfigOptions{
        .dir = data,
        .open_store = [this] {
          ++keyring.opens;
          return std::make_unique<FakeStore>(keyring);
        },
        .protector = std::make_shared<platform::AesTokenProtector>(key.empty() ? key_file : key)});
  }
  fs::path token_dat() const { return data / "token.dat"; }
};

TEST_F(TokenTest, WorkingStoreKeepsTheExactTokenPerServerAndNoFile) {
  auto cfg = open();
  test::write_file(token_dat(), "old-token");
  cfg->set_token("  tok en\n");
  EXPECT_FALSE(fs::exists(token_dat()));
  EXPECT_EQ(cfg->get_token(), "  tok en\n");
  EXPECT_EQ(keyring.entries.at({APP_NAME, DEFAULT_SERVER}), "  tok en\n");

  cfg->set("server", "https://other.example");
  EXPECT_EQ(cfg->get_token(), std::nullopt);
  cfg->set_token("second");
  EXPECT_EQ(keyring.entries.size(), 2u);  // the former address keeps its entry

  cfg->set_token(std::nullopt);
  EXPECT_EQ(cfg->get_token(), std::nullopt);
  EXPECT_EQ(keyring.entries.size(), 1u);
  cfg->set_token("");  // nothing stored anywhere: silent
  cfg->set_token(std::nullopt);
}

TEST_F(TokenTest, FailingStoreFallsBackToAProtectedOwnerOnlyFile) {
  keyring.failing = true;
  auto cfg = open();
  const std::string token = "secret-token-0123456789";
  cfg->set_token(token);

  ASSERT_TRUE(fs::exists(token_dat()));
  struct stat st{};
  ASSERT_EQ(::stat(token_dat().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = test::read_file(token_dat());
  EXPECT_TRUE(content.starts_with(TOKEN_FILE_PREFIX));
  EXPECT_EQ(content.find(token), std::string::npos);
  EXPECT_EQ(content.find(base64_encode(token)), std::string::npos);
  ASSERT_TRUE(fs::exists(key_file));
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(data / "token.tmp"));

  EXPECT_EQ(cfg->get_token(), token);
  EXPECT_EQ(open()->get_token(), token);  // a new process with the same key

  cfg->set_token(std::nullopt);
  EXPECT_FALSE(fs::exists(token_dat()));
  EXPECT_EQ(cfg->get_token(), std::nullopt);
}

TEST_F(TokenTest, FileIsUsedWheneverTheStoreGivesNothing) {
  auto cfg = open();
  cfg->set("server", "https://a.example");
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"plain text", "tok\n", "tok"},
                        Case{"white space only", " \n\t", ""},
                        Case{"prefix, not base64", std::string(TOKEN_FILE_PREFIX) + "!!!", std::nullopt},
                        Case{"prefix, short", std::string(TOKEN_FILE_PREFIX) + "AAAA", std::nullopt}}) {
    test::write_file(token_dat(), c.file);
    EXPECT_EQ(cfg->get_token(), c.want) << c.what;
  }
  // An empty entry in the store counts as nothing stored.
  keyring.entries[{APP_NAME, "https://a.example"}] = "";
  test::write_file(token_dat(), "from-file");
  EXPECT_EQ(cfg->get_token(), "from-file");
  // A failing store too.
  keyring.failing = true;
  EXPECT_EQ(cfg->get_token(), "from-file");
}

TEST_F(TokenTest, FileProtectedUnderAnotherKeyOrAlteredGivesNothing) {
  keyring.failing = true;
  open()->set_token("tok");
  EXPECT_EQ(open(tmp / "other-user/protect.key")->get_token(), std::nullopt);

  std::string content = test::read_file(token_dat());
  auto sealed = *base64_decode(content.substr(std::string(TOKEN_FILE_PREFIX).size()));
  sealed[sealed.size() / 2] ^= 1;
  test::write_file(token_dat(), TOKEN_FILE_PREFIX + base64_encode(sealed));
  EXPECT_EQ(open()->get_token(), std::nullopt);
}

TEST_F(TokenTest, FileFailuresReachTheCaller) {
  keyring.failing = true;
  auto cfg = open();
  fs::create_directories(token_dat() / "in-the-way");
  EXPECT_THROW(cfg->get_token(), std::system_error);
  EXPECT_THROW(cfg->set_token("tok"), std::system_error);
  EXPECT_THROW(cfg->set_token(std::nullopt), std::system_error);
  keyring.failing = false;
  // The store took the token, but the old file could not go: the token is
  // then written to the file as well, which fails here and says so.
  EXPECT_THROW(cfg->set_token("tok"), std::system_error);
  EXPECT_EQ(keyring.entries.at({APP_NAME, DEFAULT_SERVER}), "tok");
}

// token.dat names the server that issued the token: after the `server`
// setting changes (by hand, or while the keyring fails) the token is not
// sent to the other host.
TEST_F(TokenTest, FileIsTiedToTheServerThatIssuedTheToken) {
  keyring.failing = true;
  auto cfg = open();
  cfg->set("server", "https://a.example");
  cfg->set_token("tok-a");
  cfg->set("server", "https://evil.example");
  EXPECT_EQ(cfg->get_token(), std::nullopt);
  EXPECT_FALSE(cfg->clear_token_if("tok-a"));  // not this server's either
  cfg->set("server", "https://a.example");
  EXPECT_EQ(cfg->get_token(), "tok-a");
  cfg->set("server", 5);  // no usable address: no token at all
  EXPECT_EQ(cfg->get_token(), std::nullopt);
  EXPECT_THROW(cfg->set_token("tok"), std::runtime_error);
}

// A file without a server (plain text, or the older protected form) is read
// for the server of the moment and tied to it from then on.
TEST_F(TokenTest, OlderFilesAreTiedToTheServerTheyAreFirstReadFor) {
  keyring.failing = true;
  auto cfg = open();
  platform::AesTokenProtector protector(key_file);
  const std::string legacy = LEGACY_TOKEN_PREFIX + base64_encode(protector.protect("tok"));
  for (const std::string& old : {std::string("tok\n"), legacy}) {
    test::write_file(token_dat(), old);
    cfg->set("server", "https://a.example");
    EXPECT_EQ(cfg->get_token(), "tok") << old;
    EXPECT_TRUE(test::read_file(token_dat()).starts_with(TOKEN_FILE_PREFIX)) << old;
    cfg->set("server", "https://b.example");
    EXPECT_EQ(cfg->get_token(), std::nullopt) << old;
  }
}

// A sign-out after a refusal clears only the refused token: a newer
// sign-in, in the store or in the file, stays.
TEST_F(TokenTest, ClearIfClearsOnlyTheGivenToken) {
  for (bool failing : {false, true}) {
    keyring.failing = failing;
    auto cfg = open();
    cfg->set_token("new");
    EXPECT_FALSE(cfg->clear_token_if("old")) << failing;
    EXPECT_EQ(cfg->get_token(), "new") << failing;
    EXPECT_TRUE(cfg->clear_token_if("new")) << failing;
    EXPECT_EQ(cfg->get_token(), std::nullopt) << failing;
    EXPECT_FALSE(fs::exists(token_dat())) << failing;
    EXPECT_FALSE(cfg->clear_token_if("new")) << failing;  // nothing left to clear
  }
}

// Two writers at once (two sign-ins, or two programs on one data folder)
// each succeed and leave one whole token.
TEST_F(TokenTest, OverlappingFileWritesEachLeaveOneWholeToken) {
  keyring.failing = true;
  auto a = open(), b = open();
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  auto writer = [&](Config& cfg, const std::string& name) {
    for (int i = 0; i < kWrites; ++i) {
      try {
        cfg.set_token(name + std::to_string(i));
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  std::thread ta(writer, std::ref(*a), "a"), tb(writer, std::ref(*b), "b");
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = a->get_token();
  EXPECT_TRUE(last == "a" + std::to_string(kWrites - 1) || last == "b" + std::to_string(kWrites - 1))
      << last.value_or("(none)");
  std::size_t leftovers = 0;
  for (auto& e : fs::directory_iterator(data)) leftovers += e.path().extension() == ".tmp";
  EXPECT_EQ(leftovers, 0u);
}

// A damaged key file is replaced instead of refusing every later sign-in;
// what the old key protected reads as no token.
TEST_F(TokenTest, DamagedKeyFileIsReplacedByANewKey) {
  keyring.failing = true;
  auto cfg = open();
  cfg->set_token("old");
  test::write_file(key_file, "short");
  EXPECT_EQ(cfg->get_token(), std::nullopt);
  cfg->set_token("new");
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(cfg->get_token(), "new");
  EXPECT_EQ(open()->get_token(), "new");
}

// Several first protections at once all make or find the same whole key,
// and each result opens with it.
TEST(AesTokenProtector, ConcurrentFirstUseAgreesOnOneKey) {
  for (int round = 0; round < 5; ++round) {
    test::TempDir tmp;
    platform::AesTokenProtector p(tmp / "keys/protect.key");
    constexpr int kThreads = 8;
    std::vector<std::optional<std::string>> sealed(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kThreads) {
        }
        try {
          sealed[i] = p.protect("tok-" + std::to_string(i));
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fs::file_size(tmp / "keys/protect.key"), 32u);
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(sealed[i]) << i;
      EXPECT_EQ(p.unprotect(*sealed[i]), "tok-" + std::to_string(i)) << i;
    }
    std::size_t leftovers = 0;
    for (auto& e : fs::directory_iterator(tmp / "keys")) leftovers += e.path().filename() != "protect.key";
    EXPECT_EQ(leftovers, 0u);
  }
}

TEST(Base64, RoundTripsAndRefusesJunk) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x10"}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm9v!mFy", "=Zm8", "Zg==Zg=="})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

// ----------------------------------------------------------------------
// Against a real Secret Service: the test runs itself again under its own
// D-Bus session with a freshly unlocked keyring daemon, bounded by timeout.

constexpr const char* kChildMark = "QVN_SECRET_SERVICE_CHILD";

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(SecretService, StoresReadsAndRemovesEntries) {
  if (!std::getenv(kChildMark)) {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "timeout"})
      if (!have(tool)) GTEST_SKIP() << "cannot start a Secret Service here: " << tool << " missing";
    test::TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // GLib's own threads synchronise in code that the thread sanitizer
    // cannot see; its reports there are not about our code.
    test::write_file(home / "tsan.supp",
                     "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgio-2.0.so.0\n"
                     "called_from_lib:libgobject-2.0.so.0\ncalled_from_lib:libsecret-1.so.0\n"
                     "race:libglib-2.0.so.0\nrace:libgio-2.0.so.0\nrace:libgobject-2.0.so.0\n"
                     "race:libsecret-1.so.0\n");
    const std::string cmd =
        "cd '" + home.path().string() + "' && HOME='" + home.path().string() +
        "' XDG_DATA_HOME='" + (home / "share").string() + "' XDG_RUNTIME_DIR='" +
        (home / "run").string() + "' TSAN_OPTIONS='suppressions=" + (home / "tsan.supp").string() +
        "' " + kChildMark +
        "=1 timeout -k 5 60 dbus-run-session -- sh -c '"
        "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 "
        "|| exit 77; exec \"$0\" --gtest_filter=SecretService.StoresReadsAndRemovesEntries' '" +
        self + "' > '" + (home / "out.txt").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::string out = test::read_file(home / "out.txt");
    if (code == 77) GTEST_SKIP() << "the keyring daemon did not start:\n" << out;
    if (code != 0 && out.find("[ RUN      ]") == std::string::npos)
      GTEST_SKIP() << "cannot start a D-Bus session (exit " << code << "):\n" << out;
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }

  // In the child, with the session bus and the unlocked keyring.
  auto store = platform::open_credential_store();
  const std::string svc = APP_NAME;
  EXPECT_EQ(store->read(svc, "https://a.example"), std::nullopt);
  store->write(svc, "https://a.example", "token-a");
  store->write(svc, "https://b.example", "token-b");
  store->write(svc, "https://a.example", "token-a2");
  EXPECT_EQ(store->read(svc, "https://a.example"), "token-a2");
  EXPECT_EQ(store->read(svc, "https://b.example"), "token-b");
  store->remove(svc, "https://a.example");
  EXPECT_EQ(store->read(svc, "https://a.example"), std::nullopt);
  EXPECT_THROW(store->remove(svc, "https://a.example"), platform::CredentialError);

  // And through the settings object with the system's store.
  test::TempDir data;
  Config cfg(ConfigOptions{.dir = data.path()});
  cfg.set_token("real-token");
  EXPECT_FALSE(fs::exists(data / "token.dat"));
  EXPECT_EQ(cfg.get_token(), "real-token");
  cfg.set_token(std::nullopt);
  EXPECT_EQ(cfg.get_token(), std::nullopt);
}

}  // namespace
}  // namespace qvn
