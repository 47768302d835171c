// Every write of every side announces itself to the fault seam before it
// touches anything, so a test can fail any of them and find nothing done.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "support/side_kits.h"
#include "support/temp_dir.h"
#include "support/write_faults.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* op;
  std::function<void()> call;        // the operation, failing at its seam
  std::function<bool()> untouched;   // nothing of it happened
};

// Runs each case with its operation failing on the first call, and checks
// that the injected error came out and nothing was done.
void run_cases(WriteFaults& faults, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    faults.at(c.op, faults.calls(c.op) + 1, WriteFaults::os_error(EIO));
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("injected failure"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(c.untouched());
  }
}

TEST(WriteSeams, EveryDiskAndNasWriteCanBeFailed) {
  TempDir tmp;
  State state(tmp / "state.db");
  FakeClock clock;
  DiskKit here(SideKind::Local, tmp / "local", state, clock);
  DiskKit nas(SideKind::Nas, tmp / "nas", state, clock);
  WriteFaults faults;
  here.fault = nas.fault = faults.seam();
  DiskSide& l = *here.side().disk();
  nas.side();
  NasSide& share = *nas.nas();
  here.put("r.txt", "r");
  here.put("d.txt", "d");
  here.make_folder("e");
  nas.put("k.txt", "k");
  write_file(tmp / "local/.qvndl-p.txt", "p");
  const std::string sha = sha256_hex("r");

  run_cases(faults, {
      {"make_dir", [&] { l.make_dir("m/n"); }, [&] { return !here.folder_exists("m"); }},
      {"tmp_for", [&] { l.tmp_for("t/x.txt"); }, [&] { return !here.folder_exists("t"); }},
      {"place", [&] { l.place(tmp / "local/.qvndl-p.txt", "p.txt", sha256_hex("p")); },
       [&] { return !here.read("p.txt"); }},
      {"rename", [&] { l.rename("r.txt", "r2.txt"); }, [&] { return here.read("r.txt") == "r"; }},
      {"remove", [&] { l.remove_file("d.txt"); }, [&] { return here.read("d.txt") == "d"; }},
      {"keep", [&] { share.remove_file("k.txt"); }, [&] { return nas.read("k.txt") == "k"; }},
      {"upload", [&] { share.upload(l, "r.txt", "r.txt", sha); }, [&] { return !nas.read("r.txt"); }},
      {"copy", [&] { share.upload(l, "r.txt", "r.txt", sha); },
       [&] { return !nas.read("r.txt") && !fs::exists(share.tmp_for("r.txt")); }},
  });

  // A failing Trash sends the file to the keep folder, as a real one would.
  faults.at("trash", 1, WriteFaults::os_error(EIO));
  l.remove_file("d.txt");
  EXPECT_TRUE(here.trash.moved.empty());
  EXPECT_FALSE(here.read("d.txt"));
  // A folder removal reports any failure as false.
  faults.at("rmdir", 1, WriteFaults::os_error(EBUSY));
  EXPECT_FALSE(l.remove_dir_if_empty("e"));
  EXPECT_TRUE(here.folder_exists("e"));
  EXPECT_TRUE(l.remove_dir_if_empty("e"));
}

TEST(WriteSeams, EveryCloudWriteCanBeFailed) {
  TempDir tmp;
  State state(tmp / "state.db");
  FakeClock clock;
  DiskKit here(SideKind::Local, tmp / "local", state, clock);
  CloudKit cloud(clock);
  WriteFaults faults;
  cloud.fault = faults.seam();
  here.put("u.txt", "u");
  cloud.put("t.txt", "t");
  cloud.make_folder("D/inner");
  DiskSide& l = *here.side().disk();
  CloudSide& c = *cloud.side().cloud();
  c.scan();
  const Id t = *cloud.file_id("t.txt");

  run_cases(faults, {
      {"make_dir", [&] { c.make_dir("New/Sub"); }, [&] { return !cloud.folder_exists("New"); }},
      {"upload", [&] { c.upload_new(l, "u.txt", sha256_hex("u"), 1); },
       [&] { return !cloud.read("u.txt"); }},
      {"trash", [&] { c.trash_file(t, sha256_hex("t")); }, [&] { return cloud.read("t.txt") == "t"; }},
  });
  // A folder trash may be answered as the service would.
  faults.at("trash", 0, WriteFaults::api_error(ErrorKind::NotEmpty, "The folder is not empty."));
  EXPECT_FALSE(c.trash_dir("D"));
  EXPECT_TRUE(cloud.folder_exists("D"));
  EXPECT_EQ(faults.log.back(), (WriteFaults::Call{"trash", "D"}));
}

}  // namespace
}  // namespace qvn::test
