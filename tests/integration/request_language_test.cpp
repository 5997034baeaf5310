// The request's language and the active languages from one read of the
// languages, against the real table: the same language as the single
// look-ups tried in turn (by id, by code, the default), and the same active
// rows in the same order as the list's own read, with the language cache off
// and on.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "../support/parts.hpp"
#include "../support/testdb.hpp"
#include "langs/langs.hpp"
#include "service/langsService/service.hpp"
#include "view/i18n.hpp"

namespace korvo::langsService {
namespace {

using testdb::Lang;

// The language the look-ups one by one choose: each id, the code, the default.
std::optional<view::Language> oneByOne(const LangService& service, const LanguageHints& hints) {
  for (std::uint64_t id : hints.ids) {
    if (auto lang = service.GetLanguageById(id)) return *lang;
  }
  if (!hints.code.empty()) {
    if (auto lang = service.GetLanguageByISOCode(hints.code)) return *lang;
  }
  if (auto lang = service.GetDefaultLanguage()) return *lang;
  return std::nullopt;
}

nlohmann::ordered_json json(const std::optional<view::Language>& lang) {
  return lang ? nlohmann::ordered_json(*lang) : nlohmann::ordered_json();
}

TEST(RequestLanguage, OneReadChoosesAsTheLookupsDoAndListsTheSameRows) {
  testdb::InitDatabaseFromEnv();
  // Inserted out of id order. 1 is a soft-deleted default and 2 an inactive
  // default ahead of the default 4; "pl" twice, the lower id first; "EN" in
  // capitals; 9 is soft-deleted.
  const std::vector<std::vector<Lang>> tables = {
      {{.id = 7, .iso = "pl"},
       {.id = 4, .iso = "EN", .isDefault = true},
       {.id = 1, .iso = "fr", .isDefault = true, .deleted = true},
       {.id = 2, .iso = "de", .isDefault = true, .active = false},
       {.id = 5, .iso = "pl", .rtl = true, .updated = true},
       {.id = 9, .iso = "ru", .deleted = true},
       {.id = 3, .iso = "es", .active = false}},
      // No default at all.
      {{.id = 6, .iso = "pl"}, {.id = 3, .iso = "en"}, {.id = 8, .iso = "de", .active = false}},
      {},
  };
  const std::vector<LanguageHints> hints = {
      {{}, ""},    {{7}, ""},  {{99, 3}, ""}, {{3, 5}, ""},   {{9}, ""},   {{1}, "pl"}, {{99}, "en"},
      {{}, "EN"},  {{}, "pl"}, {{}, "de"},    {{}, "ru"},     {{}, "xx"},  {{}, "*"},   {{}, "p"},
      {{}, "pl "}, {{}, "és"}, {{8}, "xx"},   {{6, 7}, "de"}, {{2}, "es"},
  };
  for (bool cached : {false, true}) {
    LangServiceOptions options;
    if (cached) options.languageCacheTTL = std::chrono::seconds(60);
    for (size_t t = 0; t < tables.size(); ++t) {
      auto seeded = testdb::SeedLocalization(*testdb::DB(), tables[t], {});
      ASSERT_TRUE(seeded) << seeded.error().Message();
      // A service of its own per table: nothing kept from the one before.
      LangService service(langs::LangsRepo(testdb::DB()), options, support::Families());
      auto listed = service.ActiveLanguages();
      ASSERT_TRUE(listed) << listed.error().Message();
      for (const LanguageHints& h : hints) {
        SCOPED_TRACE(fmt::format("cache {}, table {}, ids [{}], code '{}'", cached, t, fmt::join(h.ids, " "), h.code));
        auto found = service.ChooseLanguage(h);
        ASSERT_TRUE(found) << found.error().Message();
        EXPECT_EQ(json(found->chosen), json(oneByOne(service, h)));
        auto active = service.ActiveLanguages(found->languages);
        ASSERT_TRUE(active) << active.error().Message();
        EXPECT_EQ(nlohmann::ordered_json(*active), nlohmann::ordered_json(*listed));
      }
    }
  }
}

TEST(RequestLanguage, WithoutTheDatabaseTheReadFails) {
  auto found = support::LangsWithoutDatabase().ChooseLanguage({{1}, "en"});
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace korvo::langsService
