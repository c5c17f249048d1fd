#include "access/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "base/text.h"

namespace vexa::access {
namespace {

std::vector<cluster> builtinClusters() {
  auto [list, error] = getClusters();
  EXPECT_FALSE(error.has_value()) << error->message;
  return list;
}

bool onlyOf(std::string_view text, std::string_view extra) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != extra.npos;
  });
}

TEST(BuiltinCatalog, DecodesIntoFourteenWellFormedEntries) {
  const auto list = builtinClusters();
  ASSERT_EQ(list.size(), 14u);
  bool someShortEqualsLong = false;
  for (const auto& c : list) {
    EXPECT_TRUE(onlyOf(c.Name, "-ABCDEFGHIJKLMNOPQRSTUVWXYZ")) << c.Name;
    EXPECT_TRUE(onlyOf(c.Short, "-")) << c.Short;
    EXPECT_TRUE(onlyOf(c.Long, "-")) << c.Long;
    EXPECT_TRUE(c.Knop) << c.Name;
    EXPECT_TRUE(base::isValidUtf8(c.Description)) << c.Name;
    // Chinese text takes two terminal columns per character.
    EXPECT_GT(base::displayWidth(c.Description), base::codepointCount(c.Description)) << c.Name;
    someShortEqualsLong = someShortEqualsLong || c.Short == c.Long;
  }
  EXPECT_TRUE(someShortEqualsLong);
}

TEST(BuiltinCatalog, EveryShortAndLongNameReachesItsOwnEntry) {
  // A name shared by two entries would silently hide the later one.
  const auto list = builtinClusters();
  const auto knops = genCenterKnops(list);
  for (const auto& c : list) {
    for (const auto& typed : {c.Short, c.Long}) {
      auto found = knops.getCenterKnop(typed);
      ASSERT_TRUE(found.has_value()) << typed;
      EXPECT_EQ(found->name, c.Name);
      EXPECT_EQ(found->knop, c.Knop);
      EXPECT_EQ(found->description, c.Description);
    }
  }
}

struct LookupCase {
  std::string typed;
  std::string name;  // empty: not found
};

TEST(CenterKnops, LooksUpTypedNamesIgnoringCase) {
  const auto knops = genCenterKnops(builtinClusters());
  const std::vector<LookupCase> cases = {
      {"qinglan", "QINGLAN"},
      {"QingLan", "QINGLAN"},
      {"QINGLAN", "QINGLAN"},
      {"JC", "JICHUAN"},             // short name
      {"JiChuan", "JICHUAN"},        // long name
      {"YUNXIU-GPU", "YUNXIU-GPU"},  // display name that is also a long name
      {"yxGPU", "YUNXIU-GPU"},
      {"Moling-AI", ""},  // display name only: not a key
      {"JICHUAN-2", ""},
      {"青岚", ""},  // descriptions are not keys
      {" qinglan", ""},
      {"qinglan ", ""},
      {"nowhere", ""},
      {"NOWHERE", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto found = knops.getCenterKnop(c.typed);
    if (c.name.empty()) {
      ASSERT_FALSE(found.has_value()) << c.typed;
      EXPECT_EQ(found.error().message, "'" + c.typed + "' is not found in centers.");
    } else {
      ASSERT_TRUE(found.has_value()) << c.typed << ": " << found.error().message;
      EXPECT_EQ(found->name, c.name) << c.typed;
    }
  }
}

TEST(CenterKnops, FirstEntryWinsAndEmptyNamesAreNoKeys) {
  const std::vector<cluster> list = {
      {"A", "ab", "Alpha", true, "甲"},
      {"B", "alpha", "b", false, "乙"},  // "alpha" already belongs to A
      {"C", "AB", "ab", true, "丙"},     // both names taken: unreachable
      {"D", "d", "d", false, "丁"},      // stored under one key
      {"E", "", "e", true, "戊"},        // no name must not make '' findable
  };
  const auto knops = genCenterKnops(list);
  EXPECT_EQ(knops.entries.size(), 5u);
  const std::vector<LookupCase> cases = {
      {"ab", "A"}, {"alpha", "A"}, {"ALPHA", "A"}, {"b", "B"}, {"d", "D"}, {"e", "E"}, {"", ""},
  };
  for (const auto& c : cases) {
    auto found = knops.getCenterKnop(c.typed);
    if (c.name.empty()) {
      EXPECT_FALSE(found.has_value()) << c.typed;
    } else {
      ASSERT_TRUE(found.has_value()) << c.typed;
      EXPECT_EQ(found->name, c.name) << c.typed;
    }
  }
  auto a = knops.getCenterKnop("AB");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->knop);
  EXPECT_EQ(a->description, "甲");
  EXPECT_FALSE(knops.getCenterKnop("b")->knop);
}

// A name that is not found gets the catalog's nearest ones: by edit
// distance, case aside, each name once, the earlier entry first on a tie.
TEST(NearestCenterNames, OrdersByEditDistanceThenCatalogOrder) {
  const std::vector<cluster> list = {
      {"Q", "qinglan", "qinglan", true, ""},  {"Y", "yunxiu", "yunxiu", true, ""},
      {"G", "yxgpu", "yunxiu-gpu", true, ""}, {"J", "jc", "jichuan", true, ""},
      {"K", "jc2", "jichuan2", true, ""},     {"E", "", "lanxi", true, ""},
  };
  struct Case {
    std::string typed;
    std::size_t count;
    std::vector<std::string> nearest;
  };
  const std::vector<Case> cases = {
      {"qinglam", 1, {"qinglan"}},
      {"QINGLAN", 1, {"qinglan"}},
      {"yunxiu-gp", 2, {"yunxiu-gpu", "yunxiu"}},
      {"jc3", 3, {"jc", "jc2", "yxgpu"}},
      {"lanxy", 1, {"lanxi"}},
      {"anything", 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nearestCenterNames(c.typed, list, c.count), c.nearest) << c.typed;
  EXPECT_EQ(nearestCenterNames("x", {}, 3), std::vector<std::string>{});
  EXPECT_EQ(nearestCenterNames("jc", list, 100).size(), 9u);  // every name once
}

struct DecodeCase {
  std::string text;
  std::vector<cluster> expected;
  std::string errorPart;  // empty: no error expected
};

bool sameCluster(const cluster& x, const cluster& y) {
  return x.Name == y.Name && x.Short == y.Short && x.Long == y.Long && x.Knop == y.Knop &&
         x.Description == y.Description;
}

TEST(DecodeClusters, FollowsTheDecodingRules) {
  const std::vector<DecodeCase> cases = {
      // Keys in any case; unknown keys of any shape are ignored.
      {R"([{"NAME":"X","Short":"x","LONG":"xx","Trek":true,"DeScRiPtIoN":"某","extra":1,
           "nested":{"name":"no"}}])",
       {{"X", "x", "xx", true, "某"}},
       ""},
      // The exact key wins over a case variant, wherever each stands.
      {R"([{"Name":"wrong","name":"right"},{"name":"right","NAME":"wrong"}])",
       {{"right", "", "", false, ""}, {"right", "", "", false, ""}},
       ""},
      // Missing keys and nulls leave zero values without complaint.
      {R"([{"short":"s","trek":null}, null])", {{"", "s", "", false, ""}}, ""},
      // A wrongly typed value is skipped, the rest of the entry and the list decode.
      {R"([{"name":"A","short":5,"long":"a","trek":"yes","description":"甲"},
           {"name":"B","short":"b","long":"b","trek":true,"description":"乙"}])",
       {{"A", "", "a", false, "甲"}, {"B", "b", "b", true, "乙"}},
       R"(catalog entry 1: "short" must be a string, not number)"},
      {R"([{"name":"A","trek":1}])",
       {{"A", "", "", false, ""}},
       R"("trek" must be a boolean, not number)"},
      {R"([{"name":["A"],"short":"a"}])", {{"", "a", "", false, ""}}, R"("name" must be a string)"},
      // An element that is not an object is dropped.
      {R"([1,{"name":"A"}])", {{"A", "", "", false, ""}}, "catalog entry 1 must be a JSON object"},
      {R"({"name":"A"})", {}, "catalog must be a JSON array, not object"},
      {"[]", {}, ""},
      // Text that is not JSON at all.
      {"", {}, "catalog is not valid JSON: "},
      {"[", {}, "catalog is not valid JSON: "},
      {R"([{"name":"A"},])", {}, "catalog is not valid JSON: "},
      {R"([{"name":"A"}] trailing)", {}, "catalog is not valid JSON: "},
      {"[{\"name\":\"\xff\"}]", {}, "catalog is not valid JSON: "},
  };
  for (const auto& c : cases) {
    auto [list, error] = decodeClusters(c.text);
    ASSERT_EQ(list.size(), c.expected.size()) << c.text;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_TRUE(sameCluster(list[i], c.expected[i])) << c.text << " entry " << i;
    }
    if (c.errorPart.empty()) {
      EXPECT_FALSE(error.has_value()) << c.text << ": " << error->message;
    } else {
      ASSERT_TRUE(error.has_value()) << c.text;
      EXPECT_NE(error->message.find(c.errorPart), std::string::npos)
          << c.text << ": " << error->message;
    }
  }
}

TEST(ShowCenterList, PadsByCodePointsAndNeverCuts) {
  const std::vector<cluster> list = {
      {"N1", "ab", "abc", true, "甲乙"},
      {"N2", "verylongname", "x", true, "丙"},
      {"N3", "s", "longerthanten1", true, "一二三四五六七八九十十一"},
  };
  const std::string border = "-------------------------------------";
  const std::string expected = border + "\n" + " 简称     | 全称       | 超算中心       \n" +  //
                               border + "\n" +
                               " ab       | abc        | 甲乙        \n"
                               " verylongname | x          | 丙         \n"
                               " s        | longerthanten1 | 一二三四五六七八九十十一\n" +
                               border;
  EXPECT_EQ(showCenterList(list), expected);
  EXPECT_EQ(showCenterList({}),
            border + "\n" + " 简称     | 全称       | 超算中心       \n" + border + "\n" + border);
}

TEST(ShowCenterList, BuiltinTableHasARowPerEntry) {
  const auto list = builtinClusters();
  const auto lines = base::split(showCenterList(list), '\n');
  ASSERT_EQ(lines.size(), 18u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(lines[i + 3], " " + base::padRight(list[i].Short, 8) + " | " +
                                base::padRight(list[i].Long, 10) + " | " +
                                base::padRight(list[i].Description, 10));
  }
}

}  // namespace
}  // namespace vexa::access
