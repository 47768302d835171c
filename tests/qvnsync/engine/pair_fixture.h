#pragma once
// This computer's folder paired with the other side of the test's
// parameter (a NAS folder, or a folder "Link" of the file-service
// stand-in), with a real state database and a fake clock. Whole runs go
// through run(); a handler alone through scanned(), which scans both sides
// the way a run does, so a test can change a file between the scan and the
// handler:
//
//   class MyTest : public PairTest {};
//   TEST_P(MyTest, ...) {
//     both("a.txt", "a");
//     run();
//     auto s = scanned();
//     here.put("a.txt", "touched", 1);         // after the scan
//     s.item(Action::DeleteHere, "a.txt");     // through _try, as a run does
//   }
//   INSTANTIATE_TEST_SUITE_P(LocalAnd, MyTest, PAIR_SIDES, PAIR_NAMES);
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvnsync/engine/link_sync.h"
#include "support/side_kits.h"
#include "support/temp_dir.h"

namespace qvn::test {

class PairTest : public ::testing::TestWithParam<SideKind> {
 protected:
  // A run over fresh sides, as the service builds one.
  std::unique_ptr<LinkSync> make(const std::string& mode = "sync", StopFn stop = {},
                                 ProgressFn progress = {}, Approval approval = {}) {
    DiskSide& l = *here.side().disk();
    SideRef o = there->side();
    OtherSide other = o.cloud() ? OtherSide(*o.cloud()) : OtherSide(*dynamic_cast<NasSide*>(o.disk()));
    auto sync = std::make_unique<LinkSync>(pair, l, other, mode, state, std::move(stop),
                                           std::move(progress), std::move(approval));
    sync->_workers = workers;
    return sync;
  }
  // Transfer threads of the runs: none, so that callbacks and seams come
  // in one order; tests of the transfers run ahead set more.
  std::size_t workers = 0;
  Report run(const std::string& mode = "sync", StopFn stop = {}, ProgressFn progress = {}) {
    return make(mode, std::move(stop), std::move(progress))->run();
  }
  // Puts the same file on both sides.
  void both(const std::string& rel, const std::string& content) {
    here.put(rel, content);
    there->put(rel, content);
  }

  // A run whose sides have scanned, with the scans and the base, for
  // calling one handler the way the run would.
  struct Scanned {
    std::unique_ptr<LinkSync> sync;
    ScanResult L, R;
    BaseMap B;
    template <class Map>
    static auto* at(const Map& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? nullptr : &it->second;
    }
    // Runs the handler of `a` for key `k` through _try.
    void item(Action a, const std::string& k) {
      const FileEntry* l = at(L.files, k);
      const FileEntry* o = at(R.files, k);
      const BaseRow* b = at(B, k);
      sync->_try([&] { sync->_do(a, k, l, o, b); }, std::string(l ? l->path : o ? o->path : b->path));
    }
  };
  Scanned scanned(const std::string& mode = "sync", StopFn stop = {}, ProgressFn progress = {}) {
    Scanned s{make(mode, std::move(stop), std::move(progress)), {}, {}, {}};
    s.L = s.sync->local.scan();
    s.R = s.sync->other.scan();
    s.B = state.base(pair);
    return s;
  }

  CloudKit* cloud() { return dynamic_cast<CloudKit*>(there.get()); }
  DiskKit* nas() { return dynamic_cast<DiskKit*>(there.get()); }

  TempDir tmp;
  State state{tmp / "state.db"};
  FakeClock clock;
  DiskKit here{SideKind::Local, tmp / "local", state, clock};
  std::unique_ptr<SideKit> there = make_kit(GetParam(), tmp.path(), state, clock);
  const std::string pair = GetParam() == SideKind::Cloud ? "0123456789ab:cloud" : "0123456789ab:nas";
  const std::string label = GetParam() == SideKind::Cloud ? "Quilvane Files" : "NAS";
};

#define PAIR_SIDES ::testing::Values(::qvn::test::SideKind::Nas, ::qvn::test::SideKind::Cloud)
#define PAIR_NAMES [](const auto& info) { return ::qvn::test::kind_name(info.param); }

// Every temporary file left anywhere below `root`.
inline std::vector<std::string> leftovers(const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename().string().rfind(".qvndl-", 0) == 0) out.push_back(e.path().string());
  return out;
}

}  // namespace qvn::test
