// Runs whose transfers go ahead on worker threads keep what a run without
// them guarantees: an edit during a copy is caught, a stop leaves no
// temporary file, and one item's failure is that item's alone.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pair_fixture.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/engine/transfers.h"
#include "support/write_faults.h"

namespace fs = std::filesystem;

namespace qvn::test {
namespace {

using Strings = std::vector<std::string>;

std::string name_of(int i) { return "f" + std::to_string(10 + i) + ".txt"; }
std::string content_of(int i) { return std::string(20000 + i, static_cast<char>('a' + i % 26)); }

class AheadTest : public PairTest {
 protected:
  AheadTest() { workers = 3; }
  Strings all_leftovers() {
    Strings out = leftovers(here.root);
    if (DiskKit* n = nas())
      for (auto& p : leftovers(n->root)) out.push_back(p);
    return out;
  }
  // `n` files on the side that sends (this computer when `push`).
  void files(bool push, int n) {
    for (int i = 0; i < n; ++i) (push ? static_cast<SideKit&>(here) : *there).put(name_of(i), content_of(i));
  }
  SideKit& receiver(bool push) { return push ? *there : here; }
  // Empty folders on both sides and no base, for the next case. The
  // folders themselves stay: the last run's sides still hold them open,
  // and Windows keeps a folder removed under an open handle until it
  // closes (the next side would find it gone).
  void fresh_pair() {
    for (DiskKit* k : {&here, nas()}) {
      if (!k) continue;
      for (const auto& e : fs::directory_iterator(k->root)) fs::remove_all(e.path());
    }
    if (!nas()) {
      there->remove("");
      there->make_folder("");
    }
    for (const auto& [k, row] : state.base(pair)) state.drop_base(pair, std::string(k));
  }
};

class AheadNasTest : public AheadTest {};

TEST_P(AheadNasTest, AFileEditedWhileItsCopyRunsAheadIsItsItemsErrorAlone) {
  struct Case {
    const char* what;
    bool push;
    std::string message;
  } cases[] = {
      {"push", true, "big.bin changed while copying to the NAS; will retry."},
      {"pull", false, "changed on the NAS while copying; will retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_pair();
    files(c.push, 8);
    SideKit& sender = c.push ? static_cast<SideKit&>(here) : *there;
    // Larger than one piece of the copy: the edit reaches what is read.
    sender.put("big.bin", std::string(2 * 1048576 + 1, 'b'));
    std::atomic<bool> once{false};
    Report rep = run("sync", {}, [&](std::int64_t n) {
      if (n == 1048576 && !once.exchange(true)) sender.put("big.bin", "edited while it was copied", 30);
    });
    ASSERT_TRUE(once);
    EXPECT_EQ(rep.errors, Strings{"big.bin: " + c.message});
    EXPECT_EQ(c.push ? rep.uploaded : rep.downloaded, 8);
    EXPECT_EQ(sender.read("big.bin"), "edited while it was copied");
    EXPECT_EQ(receiver(c.push).read("big.bin"), std::nullopt);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(receiver(c.push).read(name_of(i)), content_of(i));
    EXPECT_EQ(state.base(pair).count("big.bin"), 0u);
    EXPECT_TRUE(all_leftovers().empty());
  }
}

TEST_P(AheadNasTest, AFailedTransferAheadFailsItsItemAndTheOthersAreDone) {
  // The fault is met on the run's thread as the transfer is queued, or on
  // a worker as it opens the file.
  struct Case {
    const char* what;
    bool push;
    bool on_worker;
  } cases[] = {{"push, refused by a seam", true, false},
               {"pull, refused by a seam", false, false},
#ifndef _WIN32  // Windows has no named pipe in a folder
               {"push, the file became a named pipe", true, true},
               {"pull, the file became a named pipe", false, true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_pair();
    files(c.push, 10);
    const std::string bad = name_of(3);
    const fs::path source = (c.push ? here.root : nas()->root) / bad;
    // The seam of the side that receives: "copy" announces either transfer.
    auto seam = [&](std::string_view op, const std::string& rel) {
      if (op != "copy" || rel != bad) return;
      if (!c.on_worker) throw_os_error(EIO, "refused " + rel);
#ifndef _WIN32
      fs::remove(source);
      ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
#endif
    };
    (c.push ? there->fault : here.fault) = seam;
    Report rep = run();
    (c.push ? there->fault : here.fault) = nullptr;
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_EQ(rep.errors[0].rfind(bad + ": ", 0), 0u) << rep.errors[0];
    EXPECT_EQ(c.push ? rep.uploaded : rep.downloaded, 9);
    for (int i = 0; i < 10; ++i) {
      if (i != 3) {
        EXPECT_EQ(receiver(c.push).read(name_of(i)), content_of(i)) << i;
      }
    }
    EXPECT_EQ(receiver(c.push).read(bad), std::nullopt);
    EXPECT_EQ(state.base(pair).size(), 9u);
    EXPECT_TRUE(all_leftovers().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(LocalAnd, AheadNasTest, ::testing::Values(SideKind::Nas), PAIR_NAMES);

// A copy made ahead comes to its place open, its fsync still to do: a
// place that fails closes and removes it (Windows removes no open file),
// and the other items are placed.
TEST_P(AheadNasTest, ACopyMadeAheadThatCannotBePlacedLeavesNothingBehind) {
  for (const bool push : {true, false}) {
    SCOPED_TRACE(push ? "push" : "pull");
    fresh_pair();
    files(push, 10);
    const std::string bad = name_of(3);
    auto seam = [&](std::string_view op, const std::string& rel) {
      if (op == "place" && rel == bad) throw_os_error(EIO, "refused " + rel);
    };
    (push ? there->fault : here.fault) = seam;
    Report rep = run();
    (push ? there->fault : here.fault) = nullptr;
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_EQ(rep.errors[0].rfind(bad + ": ", 0), 0u) << rep.errors[0];
    EXPECT_EQ(push ? rep.uploaded : rep.downloaded, 9);
    EXPECT_EQ(receiver(push).read(bad), std::nullopt);
    EXPECT_EQ(receiver(push).read(name_of(4)), content_of(4));
    EXPECT_EQ(state.base(pair).size(), 9u);
    EXPECT_TRUE(all_leftovers().empty());
  }
}

TEST_P(AheadTest, AStopWhileTransfersRunAheadLeavesNoTemporaryFileAndTheNextRunEndsTheJob) {
  for (int i = 0; i < 12; ++i) {
    here.put("up/" + name_of(i), content_of(i));
    there->put("down/" + name_of(i), content_of(i));
  }
  std::atomic<int> pieces{0};
  std::atomic<bool> stopped{false};
  EXPECT_THROW(run("sync", [&] { return stopped.load(); },
                   [&](std::int64_t) {
                     if (++pieces == 5) stopped = true;
                   }),
               Interrupted);
  EXPECT_TRUE(all_leftovers().empty());
  // What arrived arrived whole.
  for (int i = 0; i < 12; ++i) {
    auto up = there->read("up/" + name_of(i));
    auto down = here.read("down/" + name_of(i));
    EXPECT_TRUE(!up || *up == content_of(i)) << i;
    EXPECT_TRUE(!down || *down == content_of(i)) << i;
  }
  Report rep = run();
  EXPECT_TRUE(rep.errors.empty());
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(there->read("up/" + name_of(i)), content_of(i));
    EXPECT_EQ(here.read("down/" + name_of(i)), content_of(i));
  }
  EXPECT_EQ(state.base(pair).size(), 24u);
  EXPECT_TRUE(all_leftovers().empty());
  EXPECT_EQ(run().changes(), 0);
}

// Enough touched folders that the batch's folder syncs run on several
// threads: every file arrives and every row commits, also under the
// thread checker.
TEST_P(AheadTest, ARunThatTouchesManyFoldersCommitsEveryRow) {
  for (int i = 0; i < 80; ++i) {
    const std::string folder = "d" + std::to_string(i) + "/";
    (i % 2 ? static_cast<SideKit&>(here) : *there).put(folder + name_of(i), content_of(i));
  }
  Report rep = run();
  EXPECT_TRUE(rep.errors.empty());
  for (int i = 0; i < 80; ++i) {
    const std::string rel = "d" + std::to_string(i) + "/" + name_of(i);
    EXPECT_EQ(here.read(rel), content_of(i)) << i;
    EXPECT_EQ(there->read(rel), content_of(i)) << i;
  }
  EXPECT_EQ(state.base(pair).size(), 80u);
  EXPECT_EQ(run().changes(), 0);
}

INSTANTIATE_TEST_SUITE_P(LocalAnd, AheadTest, PAIR_SIDES, PAIR_NAMES);

// The pool alone: whatever becomes of a transfer no one takes, its file goes.
TEST(Transfers, AFileNoOneTakesIsRemovedWhetherFinishedRunningOrWaiting) {
  TempDir dir;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  auto job = [&](const std::string& name, bool hold) {
    return [&, name, hold](const StopFn& stop) {
      fs::path p = dir / name;
      write_file(p, "x");
      ++started;
      while (hold && !release && !stop()) std::this_thread::yield();
      if (hold && stop()) {
        fs::remove(p);
        throw Interrupted();
      }
      return Fetched{p, {}, {}};
    };
  };
  {
    Transfers t(1, {});
    t.add("done", 1, job("done", false));
    t.add("running", 1, job("running", true));
    t.add("waiting", 1, job("waiting", false));  // behind "running" on the one worker
    while (started < 2) std::this_thread::yield();
    t.drop("done");
    EXPECT_FALSE(fs::exists(dir / "done"));
    t.drop("waiting");  // never starts
    t.add_failed("failed", std::make_exception_ptr(Interrupted()));
    EXPECT_THROW(t.take("failed"), Interrupted);
    EXPECT_EQ(t.take("none"), std::nullopt);
    EXPECT_EQ(t.held(), 1u);
  }  // "running" is stopped by the drain
  EXPECT_FALSE(fs::exists(dir / "running"));
  EXPECT_FALSE(fs::exists(dir / "waiting"));
  EXPECT_EQ(started, 2);
  {
    Transfers t(2, {});
    t.add("kept", 1, job("kept", false));
    t.add("left", 1, job("left", false));
    auto f = t.take("kept");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tmp, dir / "kept");
    while (started < 4) std::this_thread::yield();
  }  // "left" finished and was never taken
  EXPECT_TRUE(fs::exists(dir / "kept"));
  EXPECT_FALSE(fs::exists(dir / "left"));
}

}  // namespace
}  // namespace qvn::test
