// The order of the cloud folder tree: every shown folder under its parent,
// siblings by lower-case name in code point order, and nothing shown whose
// parents never reach the top.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvnsync/core/errors.h"
#include "qvnsync/sides/cloud_tree.h"
#include "ui/folder_tree.h"

namespace qvn::ui {
namespace {

// Records go in by list order, which the case about equal names relies on. A repeated id would
// replace the earlier record, so the cases give every folder its own id.
CloudFolders folders_of(const Json& list) {
  CloudFolders f;
  for (const Json& rec : list) f.insert_or_assign(record_id(rec, "folder"), rec);
  return f;
}

// Both ids are Json so that a case can pass a number, a text or nullptr. A null parent puts the
// folder at the top.
Json folder(Json id, Json parent, const std::string& name) {
  return Json{{"id", std::move(id)}, {"parent_id", std::move(parent)}, {"name", name}};
}

// "parent/name" for each placed folder ("/name" at the top), in order.
std::vector<std::string> shown(const Json& list) {
  const CloudFolders f = folders_of(list);
  std::vector<std::string> out;
  for (const PlacedFolder& p : order_folders(f)) {
    // The dereference relies on order_folders naming only parents that are keys of f. A folder
    // whose parent is missing must never be placed.
    const std::string parent = p.parent ? record_name(*f.find(*p.parent), "folder") : "";
    out.push_back(parent + "/" + p.name);
  }
  return out;
}

using Names = std::vector<std::string>;

// Within a pass, folders are taken by name, and one whose parent isn't placed yet waits. With "m"
// at the top and "z" and "a" below it, the first pass skips "a", then places "m" and "z"; the
// second places "a". Siblings are therefore sorted only within a pass, and "z" comes before "a".
TEST(OrderFolders, PlacesEachFolderUnderItsParentPassByPass) {
  struct Case {
    const char* what;
    Json folders;
    Names want;
  };
  const Case cases[] = {
      {"an empty account", Json::array(), {}},
      {"a child listed before its parent, both in one pass",
       Json::array({folder(2, 1, "b"), folder(1, nullptr, "a")}), {"/a", "a/b"}},
      {"a child sorted before its parent waits for the next pass",
       Json::array({folder(1, nullptr, "m"), folder(2, 1, "z"), folder(3, 1, "a")}),
       {"/m", "m/z", "m/a"}},
      {"a missing parent hides the folder and its children",
       Json::array({folder(1, 99, "lost"), folder(2, 1, "below"), folder(3, nullptr, "kept")}),
       {"/kept"}},
      {"a cycle is hidden",
       Json::array({folder(1, 2, "x"), folder(2, 1, "y"), folder(3, 3, "self")}), {}},
      {"names equal but for letter case keep the answer's order",
       Json::array({folder(1, nullptr, "docs"), folder(2, nullptr, "DOCS"),
                    folder(3, nullptr, "Docs"), folder(4, nullptr, "a")}),
       {"/a", "/docs", "/DOCS", "/Docs"}},
      {"lower case, then code point order (not a locale's collation)",
       Json::array({folder(1, nullptr, "Zebra"), folder(2, nullptr, "éclair"),
                    folder(3, nullptr, "apple")}),
       {"/apple", "/Zebra", "/éclair"}},
      {"code points above U+FFFF sort after U+FFxx (UTF-16 units would not)",
       Json::array({folder(1, nullptr, "\xF0\x9F\x98\x80"), folder(2, nullptr, "\xEF\xBC\xA1")}),
       {"/\xEF\xBC\xA1", "/\xF0\x9F\x98\x80"}},
      {"a number id and a text id never match",
       Json::array({folder(5, nullptr, "five"), folder("7", "5", "orphan"),
                    folder(8, 5, "child"), folder("x", nullptr, "x-top"),
                    folder(9, "x", "x-child")}),
       {"/five", "/x-top", "five/child", "x-top/x-child"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.folders), c.want) << c.what;
}

TEST(OrderFolders, IdsAndParentsComeBackAsTheServiceSentThem) {
  const CloudFolders f = folders_of(
      Json::array({folder("007", nullptr, "Docs"), folder(7, "007", "Letters")}));
  const auto placed = order_folders(f);
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(placed.size(), 2u);
  // The text "007" must keep its zeros and stay apart from the number 7, which is the other
  // folder's id. Treating ids as numbers would merge the two.
  EXPECT_EQ(placed[0].id, Id("007"));
  EXPECT_FALSE(placed[0].parent.has_value());
  EXPECT_EQ(placed[1].id, Id(7));
  EXPECT_EQ(placed[1].parent, Id("007"));
}

TEST(OrderFolders, AChainNeedingMoreThanSixtyPassesIsCutThere) {
  // Each folder's name sorts before its parent's, so every pass places one
  // level: levels 61 and 62 would need more passes than are made.
  Json deep = Json::array(), flat = Json::array();
  // Names run z9, z8 to z0, then y9 and so on down to t8 for folder 62, each sorting before its
  // parent's. The flat names n101 to n162 all have three digits, so their text order is also
  // parent first.
  for (int i = 1; i <= 62; ++i) {
    const char lead = static_cast<char>('z' - (i - 1) / 10);
    const std::string down = std::string(1, lead) + std::to_string(9 - (i - 1) % 10);
    deep.push_back(folder(i, i == 1 ? Json() : Json(i - 1), down));
    flat.push_back(folder(i, i == 1 ? Json() : Json(i - 1), "n" + std::to_string(100 + i)));
  }
  const auto cut = order_folders(folders_of(deep));
  // The chain has to stay longer than MAX_TREE_PASSES. If the limit is raised to 62 or more,
  // lengthen the chain too, or nothing is cut.
  ASSERT_EQ(cut.size(), static_cast<std::size_t>(MAX_TREE_PASSES));
  // What remains is the upper end of the chain, one level per pass from the top folder down.
  for (int i = 0; i < MAX_TREE_PASSES; ++i) EXPECT_EQ(cut[i].id, Id(i + 1));
  // Names that sort parent first: the whole chain in the first pass.
  EXPECT_EQ(order_folders(folders_of(flat)).size(), 62u);
}

TEST(OrderFolders, ARecordWithoutANameIsRefused) {
  // Built by hand because folder() always sets a name. The null parent makes the record placeable,
  // so only the absent name can cause the error, and it fails the whole call instead of hiding one
  // folder.
  const CloudFolders f = folders_of(Json::array({Json{{"id", 1}, {"parent_id", nullptr}}}));
  EXPECT_THROW(order_folders(f), ApiError);
}

}  // namespace
}  // namespace qvn::ui
