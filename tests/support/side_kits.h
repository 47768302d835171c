#pragma once
// One kit per kind of sync side, so that a test written once runs over a
// folder of this computer, a NAS folder and a Quilvane Files folder (the
// file-service stand-in over loopback, linked to a root folder "Link").
//
//   TempDir tmp;
//   State state(tmp / "state.db");
//   FakeClock clock;
//   auto kit = make_kit(SideKind::Cloud, tmp.path(), state, clock);
//   kit->put("Docs/a.txt", "alpha");   // parents made; old enough not to be busy
//   kit->make_folder("Empty");
//   SideRef side = kit->side();        // a fresh side, as a run gets one
//   ScanResult r = side.scan();
//   kit->vanish();
//   EXPECT_FALSE(kit->side().available());
//
// Every side a kit gives has `fault` installed as its fault seam (see
// write_faults.h). A side lives until the kit gives the next one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnsync/api/files_api.h"
#include "qvnsync/platform/trash.h"
#include "qvnsync/sides/cloud_side.h"
#include "qvnsync/sides/cloud_tree.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/sides/nas_side.h"
#include "qvnsync/sides/side.h"
#include "qvnsync/storage/state.h"
#include "support/fake_clock.h"
#include "support/fake_files.h"

namespace qvn::test {

enum class SideKind { Local, Nas, Cloud };
// "Local", "Nas", "Cloud": for test names.
std::string kind_name(SideKind k);

// Moves deleted files into a folder of its own, as the Trash would.
class BinTrash : public platform::Trash {
 public:
  explicit BinTrash(std::filesystem::path bin);
  void move_to_trash(const std::filesystem::path& p) override;
  std::vector<std::filesystem::path> moved;

 private:
  std::filesystem::path bin_;
};

class SideKit {
 public:
  virtual ~SideKit() = default;
  virtual SideKind kind() const = 0;
  // Writes a file with its parent folders (an existing one gets the new
  // content), last changed `age_s` seconds before the kit's clock. The
  // cloud keeps its own times and ignores the age.
  virtual void put(const std::string& rel, const std::string& content, double age_s = 60) = 0;
  // Makes a folder and its parents.
  virtual void make_folder(const std::string& rel) = 0;
  // Removes a file, or a folder with everything in it.
  virtual void remove(const std::string& rel) = 0;
  // The linked folder itself goes away.
  virtual void vanish() = 0;
  // The content of the file at `rel` (exact spelling), or nullopt.
  virtual std::optional<std::string> read(const std::string& rel) const = 0;
  virtual bool folder_exists(const std::string& rel) const = 0;
  // A fresh side over what is there now.
  virtual SideRef side() = 0;

  // Installed as the fault seam of every side given from now on.
  std::function<void(std::string_view, const std::string&)> fault;
};

// This computer's folder, or a NAS folder: `root` below the kit's folder.
class DiskKit : public SideKit {
 public:
  DiskKit(SideKind kind, std::filesystem::path root, State& state, FakeClock& clock);
  SideKind kind() const override { return kind_; }
  void put(const std::string& rel, const std::string& content, double age_s = 60) override;
  void make_folder(const std::string& rel) override;
  void remove(const std::string& rel) override;
  void vanish() override;
  std::optional<std::string> read(const std::string& rel) const override;
  bool folder_exists(const std::string& rel) const override;
  SideRef side() override;
  // The side last given (side() first).
  DiskSide& disk() { return *side_; }
  NasSide* nas() { return dynamic_cast<NasSide*>(side_.get()); }

  const std::filesystem::path root;
  BinTrash trash;
  // When set, this computer's sides given from now on use it instead of
  // `trash` (the system's Trash, say).
  platform::Trash* trash_instead = nullptr;

 private:
  SideKind kind_;
  State& state_;
  FakeClock& clock_;
  std::unique_ptr<DiskSide> side_;
};

// A folder "Link" of an account of the file-service stand-in.
class CloudKit : public SideKit {
 public:
  CloudKit(FakeClock& clock);
  SideKind kind() const override { return SideKind::Cloud; }
  void put(const std::string& rel, const std::string& content, double age_s = 60) override;
  void make_folder(const std::string& rel) override;
  void remove(const std::string& rel) override;
  void vanish() override;
  std::optional<std::string> read(const std::string& rel) const override;
  bool folder_exists(const std::string& rel) const override;
  SideRef side() override;
  CloudSide& cloud() { return *side_; }
  // The id of the live file at `rel` below the link's folder.
  std::optional<Id> file_id(const std::string& rel) const;

  FakeFiles files;
  std::shared_ptr<FilesAPI> api;
  std::shared_ptr<CloudTree> tree;
  Id root_id;

 private:
  // The id of the folder `rel` below the root, made with its parents.
  Id folder(const std::string& rel);
  std::unique_ptr<CloudSide> side_;
};

// A kit of that kind with its data under `dir`.
std::unique_ptr<SideKit> make_kit(SideKind kind, const std::filesystem::path& dir, State& state,
                                  FakeClock& clock);

}  // namespace qvn::test
