#pragma once
// Shared set-up of the disk and NAS side tests: a root folder in a temp
// dir, a real sync-state file, a fake clock, and trash doubles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvnsync/api/sha256.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/trash.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/storage/state.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qvn::test {

namespace fs = std::filesystem;

// Moves files into a folder of its own and remembers them.
class FakeTrash : public platform::Trash {
 public:
  explicit FakeTrash(fs::path bin) : bin_(std::move(bin)) { fs::create_directories(bin_); }
  void move_to_trash(const fs::path& p) override {
    fs::path to = bin_ / (std::to_string(moved.size()) + "-" + p.filename().string());
    fs::rename(p, to);
    moved.push_back(p);
  }
  std::vector<fs::path> moved;

 private:
  fs::path bin_;
};

class FailingTrash : public platform::Trash {
 public:
  void move_to_trash(const fs::path& p) override {
    ++calls;
    throw std::runtime_error("no trash for " + p.string());
  }
  int calls = 0;
};

inline constexpr std::int64_t SEC = 1'000'000'000;

class SideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
  }

  // Writes a file below the root, `age` seconds old by the fake clock.
  fs::path put(const std::string& rel, const std::string& content, double age = 60) {
    return put_at(root, rel, content, age);
  }
  fs::path put_at(const fs::path& base, const std::string& rel, const std::string& content,
                  double age = 60) {
    fs::path p = base / path_from_utf8(rel);
    write_file(p, content);
    set_mtime(p, clock.wall_ns() - static_cast<std::int64_t>(age * 1e9));
    return p;
  }
  static void set_mtime(const fs::path& p, std::int64_t ns) {
    ASSERT_NO_THROW(test::set_mtime_ns(p, ns));
  }
  // Counts the files a scan opens to hash.
  void count_opens(DiskSide& side) {
    side._fault = [this](std::string_view op, const std::string&) {
      if (op == "open") ++opens;
    };
  }

  TempDir tmp;
  fs::path root = tmp / "root";
  FakeClock clock{FakeClock::Mode::Auto};
  std::unique_ptr<State> state = std::make_unique<State>(tmp / "state.db");
  FailingTrash no_trash;
  int opens = 0;
};

}  // namespace qvn::test
