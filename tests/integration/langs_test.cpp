// The language repository against the real localization tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>

#include "../support/testdb.hpp"
#include "db/mariadb.hpp"
#include "langs/langs.hpp"

namespace korvo::langs {
namespace {

using testdb::Lang;
using testdb::Text;

// Each test gets its own fixture object, and repo_ is built with it, before SetUp runs. Rows are
// not cleared between tests here; every test calls seed first to put the tables into the state it
// needs.
class LangsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { testdb::InitDatabaseFromEnv(); }

  // The ASSERT ends only this helper, so a failed seeding is reported while the calling test runs
  // on.
  void seed(const std::vector<Lang>& langs, const std::vector<Text>& texts = {}) {
    auto seeded = testdb::SeedLocalization(*testdb::DB(), langs, texts);
    ASSERT_TRUE(seeded) << seeded.error().Message();
  }

  LangsRepo repo_{testdb::DB()};
};

// Sorted, so that a comparison does not depend on the order in which the repository lists the
// rows.
std::vector<std::uint64_t> ids(const std::vector<model::Language>& langs) {
  std::vector<std::uint64_t> out;
  for (const auto& l : langs) out.push_back(l.ID);
  std::sort(out.begin(), out.end());
  return out;
}

// A single-language look-up and the id it must find (0: record not found).
struct Lookup {
  std::string name;
  // Takes the repository as an argument, so one table of generic lambdas can name a different
  // method in each entry.
  std::function<Result<model::Language>(const LangsRepo&)> run;
  std::uint64_t id;
};

// Runs the look-ups in order and returns at the first wrong one, because ASSERT leaves the
// function; the trace names the entry that failed.
void expectLookups(const LangsRepo& repo, const std::vector<Lookup>& lookups) {
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.name);
    auto lang = l.run(repo);
    // 0 can stand for "not found" because no test seeds a language with that id. The message reads
    // lang->ID only when the assertion fails, which is when there is a value to read.
    if (l.id == 0) {
      ASSERT_FALSE(lang) << "found id " << lang->ID;
      EXPECT_TRUE(Is(lang.error(), db::ErrRecordNotFound)) << lang.error().Message();
    } else {
      ASSERT_TRUE(lang) << lang.error().Message();
      EXPECT_EQ(lang->ID, l.id);
    }
  }
}

TEST_F(LangsRepoTest, LookupsSkipSoftDeletedRowsAndTakeTheLowestId) {
  // 1 is a soft-deleted default, 2 an inactive default ahead of the active
  // default 3.
  seed({{.id = 1, .iso = "fr", .isDefault = true, .deleted = true},
        {.id = 2, .iso = "de", .isDefault = true, .active = false},
        {.id = 3, .iso = "en", .isDefault = true},
        {.id = 4, .iso = "pl", .rtl = true, .updated = true}});

  auto active = repo_.GetActive();
  ASSERT_TRUE(active) << active.error().Message();
  // Row 1 drops out as deleted and row 2 as inactive, which leaves 3 and 4.
  EXPECT_EQ(ids(*active), (std::vector<std::uint64_t>{3, 4}));

  // Only deletion hides a row from these look-ups, so the inactive row 2 is still found. An empty
  // code and id 0 are not errors: both give 2, the lowest id once row 1 is left out. The code
  // matches without regard to case, so "EN" finds the row stored as "en".
  expectLookups(repo_, {
                           {"default", [](auto& r) { return r.GetDefault(); }, 2},
                           {"by code", [](auto& r) { return r.GetByISOCode("pl"); }, 4},
                           {"by code in capitals", [](auto& r) { return r.GetByISOCode("EN"); }, 3},
                           {"by code of a deleted language", [](auto& r) { return r.GetByISOCode("fr"); }, 0},
                           {"by unknown code", [](auto& r) { return r.GetByISOCode("xx"); }, 0},
                           {"by empty code", [](auto& r) { return r.GetByISOCode(""); }, 2},
                           {"by id of an inactive language", [](auto& r) { return r.GetById(2); }, 2},
                           {"by id of a deleted language", [](auto& r) { return r.GetById(1); }, 0},
                           {"by unknown id", [](auto& r) { return r.GetById(99); }, 0},
                           {"by id 0", [](auto& r) { return r.GetById(0); }, 2},
                       });
}

TEST_F(LangsRepoTest, EveryColumnReachesItsField) {
  // The two rows are opposites in the right-to-left flag, the default flag and the presence of an
  // update time, so a field stuck at one value fails for one of them.
  const Lang pl{.id = 4, .iso = "pl", .rtl = true, .updated = true};
  const Lang en{.id = 3, .iso = "en", .isDefault = true};
  seed({pl, en});
  struct Case {
    Lang row;
    std::optional<model::Time> updated;
  };
  for (const Case& c : {Case{pl, testdb::LocalTime(2024, 6, 7, 8, 9, 10)}, Case{en, std::nullopt}}) {
    SCOPED_TRACE(c.row.iso);
    auto got = repo_.GetById(c.row.id);
    ASSERT_TRUE(got) << got.error().Message();
    model::Language want = testdb::FixtureLanguage(c.row);
    EXPECT_EQ(got->ID, want.ID);
    // The parts of the time are all different numbers (month 5, day 6, hour 7 and so on), so parts
    // read in the wrong order would show.
    EXPECT_EQ(got->CreatedAt, testdb::LocalTime(2024, 5, 6, 7, 8, 9));
    EXPECT_EQ(got->UpdatedAt, c.updated);
    EXPECT_EQ(got->DeletedAt, std::nullopt);
    EXPECT_EQ(got->Name, want.Name);
    EXPECT_EQ(got->ISOCode, want.ISOCode);
    EXPECT_EQ(got->LangCode, want.LangCode);
    EXPECT_EQ(got->DateFormat, want.DateFormat);
    EXPECT_EQ(got->DateFormatShort, want.DateFormatShort);
    EXPECT_EQ(got->RTL, want.RTL);
    EXPECT_EQ(got->IsDefault, want.IsDefault);
    EXPECT_EQ(got->Active, want.Active);
    EXPECT_EQ(got->Flag, want.Flag);
  }
}

TEST_F(LangsRepoTest, EmptyTablesGiveEmptyListsAndRecordNotFound) {
  seed({});
  auto active = repo_.GetActive();
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_TRUE(active->empty());
  auto all = repo_.GetAllTranslations();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_TRUE(all->empty());

  // Even an empty code and id 0, which find a row in a filled table, must report not found when
  // there is none.
  expectLookups(repo_, {
                           {"default", [](auto& r) { return r.GetDefault(); }, 0},
                           {"by code", [](auto& r) { return r.GetByISOCode("en"); }, 0},
                           {"by empty code", [](auto& r) { return r.GetByISOCode(""); }, 0},
                           {"by id", [](auto& r) { return r.GetById(1); }, 0},
                           {"by id 0", [](auto& r) { return r.GetById(0); }, 0},
                       });
}

TEST_F(LangsRepoTest, AllTranslationsCarryTheirNamesAndNullData) {
  // Language 1 is deleted but still has a text, and it shares the key message_ok with language 3,
  // so a key alone does not identify a translation.
  seed({{.id = 1, .iso = "fr", .deleted = true}, {.id = 3, .iso = "en", .isDefault = true}, {4, "pl"}},
       {
           {1, "Backend", "be", "message_ok", "Bonjour"},
           {3, "Backend", "error", "err_x", std::nullopt},
           {3, "Backend", "be", "message_ok", "Hello"},
           {4, "Frontend", "menu.top", "home", ""},
       });
  auto all = repo_.GetAllTranslations();
  ASSERT_TRUE(all) << all.error().Message();

  struct Want {
    std::string langISO;  // of the filled language; "" when left empty
    std::string scope;
    std::string component;
    std::optional<std::string> data;
  };
  // Keyed by language id and key, since the order of the result is not part of the check.
  const std::map<std::pair<std::uint64_t, std::string>, Want> want = {
      {{1, "message_ok"}, {"", "Backend", "be", "Bonjour"}},
      {{3, "err_x"}, {"en", "Backend", "error", std::nullopt}},
      {{3, "message_ok"}, {"en", "Backend", "be", "Hello"}},
      {{4, "home"}, {"pl", "Frontend", "menu.top", ""}},
  };
  // The loop below sees only rows that came back, so a missing one has to be caught by the count.
  ASSERT_EQ(all->size(), want.size());
  for (const model::Translation& t : *all) {
    SCOPED_TRACE(std::to_string(t.LangID) + " " + t.Key);
    auto it = want.find({t.LangID, t.Key});
    ASSERT_NE(it, want.end());
    const Want& w = it->second;
    // A text of a deleted language is still listed with its LangID, here 1, but its Lang stays
    // empty with id 0.
    EXPECT_EQ(t.Lang.ID, w.langISO.empty() ? 0 : t.LangID);
    EXPECT_EQ(t.Lang.ISOCode, w.langISO);
    EXPECT_EQ(t.Scope.Name, w.scope);
    // The seed gives scopes by name only, so the test cannot know their ids; it checks that one is
    // set and agrees with the translation's own reference.
    EXPECT_NE(t.Scope.ID, 0u);
    EXPECT_EQ(t.Scope.ID, t.ScopeID);
    EXPECT_EQ(t.Component.Name, w.component);
    EXPECT_EQ(t.Component.ID, t.ComponentID);
    // NULL and the empty text must stay apart: err_x has no value, while home has an empty one.
    EXPECT_EQ(t.Data, w.data);
  }
}

}  // namespace
}  // namespace korvo::langs
