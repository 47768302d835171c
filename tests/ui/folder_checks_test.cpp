// The checks a new or changed link must pass, on real folders: nothing is
// linked that would sync the home folder, a drive, this app's own data, a
// folder another link already syncs, or a NAS folder nested with the local
// one.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "ui/folder_checks.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;

const char* const CHOOSE = "Choose a folder on this computer.";
const char* const HOME = "Pick a folder, not your whole home folder or drive.";
const char* const DATA = "That folder contains this app's own settings folder; pick another.";
const char* const NAS_GONE =
    "The NAS folder can't be reached. Check the path and that the share is connected.";
const char* const NAS_NESTED =
    "The NAS folder can't be inside the computer folder (or the other way round).";

class FolderChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home/data", "home/data2", "home/Photos/Sub", "home/Work/inner",
                          "home/Docs/Letters", "home/Music", "real/sub", "nas/share"}) {
      fs::create_directories(root / d);
    }
    test::write_file(root / "file.txt", "x");
    fs::create_directory_symlink(root / "real", root / "alias");
    fs::create_directory_symlink(root / "home/Photos", root / "home/linked");
  }

  // `rel` below the temporary root ("" for none at all; "/..." as it is).
  std::string at(const std::string& rel) const {
    if (rel.empty() || rel[0] == '/') return rel;
    return r + "/" + rel;
  }

  FolderCheck check(const std::string& local, const std::string& target = "cloud",
                    const std::string& nas = "", std::optional<Json> editing = std::nullopt) {
    FolderChoice c;
    c.local = at(local);
    c.target = target;
    c.nas = at(nas);
    c.links = links;
    c.editing_id = std::move(editing);
    c.home = at("home");
    c.data = at("home/data");
    return check_folders(c);
  }

  test::TempDir tmp;
  const fs::path root = fs::weakly_canonical(tmp.path());
  const std::string r = root.string();
  // Stored links: a disabled one, one stored through a symlink alias, and
  // two nested ones (the first in list order is the one named).
  const Json links = Json::array({
      Json{{"id", "a1"}, {"local", r + "/home/Work"}, {"enabled", false}},
      Json{{"id", "b2"}, {"local", r + "/alias"}, {"enabled", true}},
      Json{{"id", "c3"}, {"local", r + "/home/Docs/Letters"}, {"enabled", true}},
      Json{{"id", "d4"}, {"local", r + "/home/Docs"}, {"enabled", true}},
      Json{{"id", "e5"}, {"local", 17}},  // unreadable: overlaps nothing
  });
};

TEST_F(FolderChecksTest, EachCheckRefusesWithItsMessage) {
  struct Case {
    std::string local;
    std::string target;
    std::string nas;
    std::string problem;
  };
  const Case cases[] = {
      {"", "cloud", "", CHOOSE},
      {"missing", "cloud", "", CHOOSE},
      {"file.txt", "cloud", "", CHOOSE},
      {"home", "cloud", "", HOME},
      {"/", "cloud", "", HOME},
      {"home/data", "cloud", "", DATA},
      {".", "cloud", "", DATA},  // the temporary root contains home/data
      {"home/Work", "cloud", "", "That folder overlaps one already syncing (" + r +
                                      "/home/Work)."},  // disabled links count
      {"home/Work/inner", "cloud", "",
       "That folder overlaps one already syncing (" + r + "/home/Work)."},
      {"real/sub", "cloud", "",
       "That folder overlaps one already syncing (" + r + "/alias)."},  // named as stored
      {"home/Docs", "cloud", "",
       "That folder overlaps one already syncing (" + r + "/home/Docs/Letters)."},
      {"home/Music", "nas", "", NAS_GONE},
      {"home/Music", "both", "nas/missing", NAS_GONE},
      {"home/Music", "nas", "file.txt", NAS_GONE},
      {"home/Music", "nas", "home/Music", NAS_NESTED},
      {"home/Photos", "both", "home/linked/Sub", NAS_NESTED},  // through a link
      {"home/Photos", "nas", "home", NAS_NESTED},
  };
  for (const auto& c : cases) {
    const std::string local = c.local == "." ? r : c.local;
    const FolderCheck got = check(local, c.target, c.nas);
    EXPECT_EQ(got.problem, c.problem) << c.local << " / " << c.target << " / " << c.nas;
    EXPECT_TRUE(got.canonical_local.empty()) << c.local;
  }
}

TEST_F(FolderChecksTest, FoldersApartFromEverythingPass) {
  struct Case {
    std::string local;
    std::string target;
    std::string nas;
    std::string canonical;
  };
  const Case cases[] = {
      {"home/data2", "cloud", "", "home/data2"},  // begins like the data folder
      {"home/Music", "cloud", "", "home/Music"},  // NAS not looked at for the cloud
      {"home/Music", "nas", "nas/share", "home/Music"},
      {"home/Music", "both", "nas/share/", "home/Music"},
      {"home/linked", "cloud", "", "home/Photos"},  // a link to a folder is a folder
  };
  for (const auto& c : cases) {
    const FolderCheck got = check(c.local, c.target, c.nas);
    EXPECT_EQ(got.problem, "") << c.local;
    EXPECT_EQ(got.canonical_local, r + "/" + c.canonical) << c.local;
  }
}

TEST_F(FolderChecksTest, AnEditIgnoresItsOwnLinkOnly) {
  EXPECT_EQ(check("home/Work", "cloud", "", Json("a1")).problem, "");
  EXPECT_EQ(check("home/Work/inner", "cloud", "", Json("a1")).problem, "");
  EXPECT_EQ(check("home/Docs", "cloud", "", Json("c3")).problem,
            "That folder overlaps one already syncing (" + r + "/home/Docs).");
}

}  // namespace
}  // namespace qvn::ui
