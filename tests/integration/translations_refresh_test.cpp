// The translation tables' change marker and the refresh that compares it,
// against the real localization tables.
#include <gtest/gtest.h>

#include "../support/testdb.hpp"
#include "db/mariadb.hpp"
#include "langs/langs.hpp"
#include "service/langsService/refresher.hpp"
#include "service/langsService/service.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::langsService {
namespace {

// Compares a marker computed from the localization tables with the one kept at the last load.
// SetUp seeds the tables, the tests edit them with plain SQL, and the marker or the service must
// notice. The loaded texts live in a store reached through i18n::TransStore(), outside the
// fixture, so TearDown empties it.
class TranslationsRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdb::InitDatabaseFromEnv();
    // A fatal failure inside the helper returns only from the helper. Without this check seed()
    // would go on with a database that is not ready.
    if (HasFatalFailure()) return;
    seed();
  }
  void TearDown() override { i18n::TransStore().LoadTranslations({}); }

  static void seed() {
    // Two rows alike but for the language, so that one edit can hit both.
    auto seeded = testdb::SeedLocalization(*testdb::DB(), {{.id = 1, .iso = "en", .isDefault = true}, {2, "pl"}},
                                           {{1, "Backend", "be", "save", "Save"},
                                            {2, "Backend", "be", "save", "Save"},
                                            {1, "Frontend", "menu", "home", "Home"},
                                            {2, "Frontend", "menu", "home", "Dom"}});
    ASSERT_TRUE(seeded) << seeded.error().Message();
  }

  static void exec(std::string_view sql) {
    auto done = testdb::Exec(*testdb::DB(), sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  }

  std::string marker() {
    // Reads through a new repository on each call, so the value comes from the tables and not from
    // anything the service has kept.
    auto read = langs::LangsRepo(testdb::DB()).GetTranslationsMarker();
    EXPECT_TRUE(read) << read.error().Message();
    return read.value_or("");
  }
};

TEST_F(TranslationsRefreshTest, MarkerChangesWithEveryChangeOfTheRowsALoadReads) {
  // With changes false the marker must stay the same, which ties it to the content of the rows and
  // not to the fact that a statement ran.
  struct Case {
    std::string name;
    std::vector<std::string> statements;
    bool changes;
  };
  // Some cases are picked against weak checksums. The swap leaves the same set of texts and only
  // changes which language has which. Deleting one row and inserting another keeps the row count.
  // Turning "Save" into "Savd" in both rows changes each row in the same place, so the two
  // differences would cancel in an XOR. Renames and the soft delete touch other tables, so the
  // marker has to cover those as well.
  const std::vector<Case> cases = {
      {"insert a translation",
       {"INSERT INTO korvo_translations (lang_id, scope_id, component_id, `key`, data) "
        "SELECT 1, scope_id, component_id, 'cancel', 'Cancel' FROM korvo_translations WHERE lang_id = 1 AND `key` = "
        "'save'"},
       true},
      {"update a text", {"UPDATE korvo_translations SET data = 'Dom!' WHERE lang_id = 2 AND `key` = 'home'"}, true},
      {"set a text to NULL", {"UPDATE korvo_translations SET data = NULL WHERE lang_id = 2 AND `key` = 'home'"}, true},
      {"rename a key", {"UPDATE korvo_translations SET `key` = 'start' WHERE lang_id = 1 AND `key` = 'home'"}, true},
      // Cancels out in the XOR of CRC32s of the rows.
      {"the same edit in two rows", {"UPDATE korvo_translations SET data = 'Savd' WHERE `key` = 'save'"}, true},
      {"swap two texts",
       {"UPDATE korvo_translations SET data = IF(lang_id = 1, 'Dom', 'Home') WHERE `key` = 'home'"},
       true},
      {"delete a row", {"DELETE FROM korvo_translations WHERE lang_id = 1 AND `key` = 'save'"}, true},
      {"delete a row and insert another",
       {"DELETE FROM korvo_translations WHERE lang_id = 2 AND `key` = 'home'",
        "INSERT INTO korvo_translations (lang_id, scope_id, component_id, `key`, data) "
        "SELECT 2, scope_id, component_id, 'start', 'Dom' FROM korvo_translations WHERE lang_id = 1 AND `key` = "
        "'home'"},
       true},
      {"rename a scope", {"UPDATE korvo_scopes SET name = 'Web' WHERE name = 'Frontend'"}, true},
      {"rename a component", {"UPDATE korvo_components SET name = 'nav' WHERE name = 'menu'"}, true},
      {"soft-delete a language", {"UPDATE korvo_language SET deleted_at = NOW() WHERE id = 2"}, true},
      {"an update that keeps every value", {"UPDATE korvo_translations SET data = data"}, false},
      {"a change undone",
       {"UPDATE korvo_translations SET data = 'Dom!' WHERE lang_id = 2 AND `key` = 'home'",
        "UPDATE korvo_translations SET data = 'Dom' WHERE lang_id = 2 AND `key` = 'home'"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds again for each case, as the statements of the one before have changed the rows.
    seed();
    std::string before = marker();
    // The marker is read again only after the last statement, so an edit and its reversal count as
    // no change.
    for (const std::string& sql : c.statements) exec(sql);
    if (c.changes) {
      EXPECT_NE(marker(), before);
    } else {
      EXPECT_EQ(marker(), before);
    }
  }
}

TEST_F(TranslationsRefreshTest, RefreshReloadsOnlyWhatChangedSinceTheLastLoad) {
  // Looks the text up anew on each call, in language 2, and turns a missing key into a visible
  // text.
  auto home = [] { return i18n::TransStore().Get(2, "Frontend", "menu", "home").value_or("(missing)"); };

  // Without the marker a load keeps none, as before there was a refresh.
  ASSERT_TRUE(testdb::Langs().LoadTranslations());
  // This load goes through a repository whose settings do not ask for the marker, so the store has
  // none to compare with.
  EXPECT_EQ(i18n::TransStore().SourceMarker(), std::nullopt);

  const LangService service(langs::LangsRepo(testdb::DB()), {.readsMarker = true}, support::Families());
  // Loads the texts and keeps the marker with them, which is what the next check compares the
  // tables against.
  ASSERT_TRUE(service.LoadTranslations());
  EXPECT_EQ(service.TranslationsChanged(), false);

  exec("UPDATE korvo_translations SET data = 'Strona' WHERE lang_id = 2 AND `key` = 'home'");
  // Asking only compares. The store still holds "Dom" until RefreshTranslations loads again.
  EXPECT_EQ(service.TranslationsChanged(), true);
  RefreshTranslations(service, support::Families());
  EXPECT_EQ(home(), "Strona");
  // The refresh must keep the new marker together with the new texts, or each later check would
  // report the same change again.
  EXPECT_EQ(service.TranslationsChanged(), false);

  // A reload asked for at the endpoint counts as well.
  exec("DELETE FROM korvo_translations WHERE lang_id = 2 AND `key` = 'home'");
  ASSERT_TRUE(service.ReloadTranslations());
  EXPECT_EQ(service.TranslationsChanged(), false);
  // The deleted row is gone from the store too, so a reload replaces the old texts and does not
  // merge into them.
  EXPECT_EQ(home(), "(missing)");
}

}  // namespace
}  // namespace korvo::langsService
