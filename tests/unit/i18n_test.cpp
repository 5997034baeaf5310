/*
 * Checks the translation store, its JSON form, the formatting of texts without arguments, and the
 * lookups by key that sit on top. A table of rows goes into a store, is read back by language,
 * scope, component and key, and is compared either as a single text or as dumped JSON. The store
 * tests each own a store, while the lookup tests share the process-wide one and must empty it
 * afterwards. The last test reloads a store while four threads read it.
 */
#include "utils/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "delivery/web/context.hpp"
#include "delivery/web/router.hpp"

namespace korvo::i18n {
namespace {

// Builds one stored row. Passing std::nullopt as data stands for a text stored as null, which
// differs from an empty string in the row although the tests expect both to read as "".
model::Translation row(std::uint64_t langID, std::string scope, std::string component, std::string key,
                       std::optional<std::string> data) {
  model::Translation t;
  t.LangID = langID;
  t.Scope.Name = std::move(scope);
  t.Component.Name = std::move(component);
  t.Key = std::move(key);
  t.Data = std::move(data);
  return t;
}

// Folds success and failure into one string, so that a table can hold the expected JSON and the
// expected diagnostic in the same column.
std::string dump(const Result<TranslationResponse>& got) { return got ? ToJSON(*got).dump() : got.error().Message(); }

// Language 2 holds only be.a, and menu exists only under Frontend, so a lookup can miss at each
// level while the same name is present elsewhere. Many expected JSON texts below spell out these
// rows, so a new row here changes them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.LoadTranslations({
        row(1, "Backend", "be", "a", "1"),
        row(1, "Backend", "be", "null", std::nullopt),
        row(1, "Backend", "email", "t", "2"),
        row(1, "Frontend", "menu", "home", "3"),
        row(2, "Backend", "be", "a", "4"),
    });
  }
  TranslationsStore store;
};

// Shows that arguments are checked from the outside in. The call with language 1 and three empty
// names must report the scope, not the component or key, and language 0 with everything else empty
// must report the language.
TEST_F(StoreTest, GetChecksEachLevelInOrder) {
  struct Case {
    std::uint64_t langID;
    const char* scope;
    const char* component;
    const char* key;
    const Error* err;  // null for success
    const char* want;  // the text, or the diagnostic
  };
  const Case cases[] = {
      {1, "Backend", "be", "a", nullptr, "1"},
      {2, "Backend", "be", "a", nullptr, "4"},
      {1, "Backend", "be", "null", nullptr, ""},
      {0, "", "", "", &ErrLangIsoEmpty, "lang_id_empty"},
      {3, "Backend", "be", "a", &ErrLangIsoNotFoundInCache, "lang_id_not_in_cache: 3"},
      {1, "", "", "", &ErrScopeEmpty, "scope_empty"},
      {1, "backend", "be", "a", &ErrScopeNotFoundInCache, "scope_not_in_cache: backend"},
      {1, "Backend", "", "", &ErrComponentEmpty, "component_empty"},
      {1, "Backend", "menu", "home", &ErrComponentNotFoundInCache, "component_not_in_cache: menu"},
      {1, "Backend", "be", "", &ErrKeyEmpty, "key_empty"},
      {1, "Backend", "email", "a", &ErrKeyNotFoundInCache, "key_invalid_in_cache: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.langID << "/" << c.scope << "/" << c.component << "/" << c.key);
    auto got = store.Get(c.langID, c.scope, c.component, c.key);
    if (c.err == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Is compares the kind of error, and the next line the full diagnostic, which for a miss
      // ends in the name or number that was looked up, as in "lang_id_not_in_cache: 3".
      EXPECT_TRUE(Is(got.error(), *c.err));
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// Each filter counts only if the one before it is set: with language 1 and an empty scope, the
// component list {"email"} is ignored and both scopes come back whole. The order of the listed
// components does not matter either.
TEST_F(StoreTest, GetTranslationsFilters) {
  struct Case {
    std::uint64_t langID;
    const char* scope;
    std::vector<std::string> components;
    const char* want;
  };
  const char* all = R"({"1":{"Backend":{"be":{"a":"1","null":""},"email":{"t":"2"}},"Frontend":{"menu":{"home":"3"}}},)"
                    R"("2":{"Backend":{"be":{"a":"4"}}}})";
  const char* invalid = "invalid translation arguments";
  const Case cases[] = {
      {0, "", {}, all},
      {0, "Backend", {"email"}, all},  // language 0 ignores the other filters
      {0, "Nope", {"nope"}, all},
      {1,
       "",
       {"email"},
       R"({"1":{"Backend":{"be":{"a":"1","null":""},"email":{"t":"2"}},"Frontend":{"menu":{"home":"3"}}}})"},
      {1, "Backend", {}, R"({"1":{"Backend":{"be":{"a":"1","null":""},"email":{"t":"2"}}}})"},
      {1, "Backend", {"email"}, R"({"1":{"Backend":{"email":{"t":"2"}}}})"},
      {1, "Backend", {"email", "be"}, R"({"1":{"Backend":{"be":{"a":"1","null":""},"email":{"t":"2"}}}})"},
      {3, "", {}, invalid},
      {1, "Nope", {}, invalid},
      {1, "Backend", {"be", "menu"}, invalid},  // one missing component fails the whole call
      {1, "Backend", {"menu", "be"}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.langID << "/" << c.scope << "/" << c.components.size());
    auto got = store.GetTranslations(c.langID, c.scope, c.components);
    EXPECT_EQ(dump(got), c.want);
    if (!got) {
      // The kind is checked apart from the text, since dump reduces an error to its message.
      EXPECT_TRUE(Is(got.error(), ErrInvalidTranslationArgs));
    }
  }
}

// The nested maps are held through pointers, so the equalities here compare identity, not content:
// a filtered answer and a full one must point at the same inner map. A reload must then leave
// those maps untouched for whoever still holds them.
TEST_F(StoreTest, CopiesShareTheCacheMapsAndOutliveAReload) {
  auto scope = store.GetTranslations(1, "Backend", {"be"});
  auto all = store.GetTranslations(0, "", {});
  ASSERT_TRUE(scope && all);
  EXPECT_EQ(scope->at(1)->at("Backend")->at("be"), all->at(1)->at("Backend")->at("be"));
  EXPECT_EQ(store.GetTranslations(1, "", {})->at(1), all->at(1));

  store.ReloadTranslations({row(1, "Backend", "be", "a", "new")});

  // Still the text from before the reload: the earlier result keeps the old map alive, while Get
  // on the store already sees "new".
  EXPECT_EQ(dump(scope), R"({"1":{"Backend":{"be":{"a":"1","null":""}}}})");
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(store.Get(1, "Backend", "be", "a").value_or("?"), "new");
  EXPECT_FALSE(store.Get(2, "Backend", "be", "a").has_value());  // a load replaces everything
}

// The ids are numbers in the store but texts in the JSON, so "10" comes before "2". Keys sort by
// byte value, which puts "B" ahead of "a".
TEST(ToJSON, SortsKeysAtEveryLevelAsTexts) {
  TranslationsStore store;
  store.LoadTranslations({
      row(2, "b", "y", "k", "1"),
      row(10, "b", "y", "k", "2"),
      row(2, "a", "y", "k", "3"),
      row(2, "b", "x", "k", "4"),
      row(2, "b", "y", "b", "5"),
      row(2, "b", "y", "a", "6"),
      row(2, "b", "y", "B", "7"),
  });
  auto all = store.GetTranslations(0, "", {});
  EXPECT_EQ(dump(all), R"({"10":{"b":{"y":{"k":"2"}}},"2":{"a":{"y":{"k":"3"}},)"
                       R"("b":{"x":{"k":"4"},"y":{"B":"7","a":"6","b":"5","k":"1"}}}})");
  EXPECT_EQ(ToJSON({}).dump(), "{}");
}

// With no arguments to consume, each directive is replaced by a note naming its verb, in the style
// of Go's fmt package. Flags, width and precision are skipped on the way to the verb, so "%-08.3f"
// reports only f. A verb may be a whole UTF-8 character: the two bytes of the last case stay
// together.
TEST(Format, PercentDirectivesWithoutArguments) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"100%%", "100%"},
      {"%%d", "%d"},
      {"%d items", "%!d(MISSING) items"},
      {"%s and %v", "%!s(MISSING) and %!v(MISSING)"},
      {"%-08.3f", "%!f(MISSING)"},
      {"% +#x", "%!x(MISSING)"},
      {"%5%", "%"},
      {"%*d", "%!(BADWIDTH)%!d(MISSING)"},
      {"%.*s", "%!(BADPREC)%!s(MISSING)"},
      {"50%", "50%!(NOVERB)"},
      {"%-5", "%!(NOVERB)"},
      {"a%.", "a%!.(MISSING)"},
      {"%!", "%!!(MISSING)"},
      {"%\xc3\xa9!", "%!\xc3\xa9(MISSING)!"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Format(text), want) << text;
}

// T_ and T___ read the process-wide store; each test fills it and empties it
// again so that other tests find it as the process starts.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransStore().LoadTranslations({
        row(1, "Backend", "be", "message_ok", "OK"),
        row(2, "Backend", "be", "message_ok", "Gotowe"),
        row(1, "Backend", "be", "null", std::nullopt),
        row(1, "Backend", "be", "percent", "100%%"),
        row(1, "Backend", "be", "directive", "%d left"),
        row(1, "Backend", "email", "email_verification_title", "Verify"),
        row(1, "Backend", "email", "", "empty key"),
        row(1, "Backend", "a", "b.c", "ABC"),
        row(1, "Backend", "", "x", "empty component"),
        row(1, "Frontend", "menu", "home", "Home"),
    });
  }
  // Loading an empty list is enough to clear the store, because a load replaces everything.
  void TearDown() override { TransStore().LoadTranslations({}); }

  web::Router router;
  web::Request req{web::http::verb::get, "/", 11};
  // Must stay below router and req: members are built in order of declaration, and this one is
  // built from both.
  web::Ctx ctx{router, req, "127.0.0.1"};
};

// The key is split at its first dot into component and key, and without a dot the component is
// "be". When any part of the lookup fails, the whole key comes back as it was given.
TEST_F(LookupTest, SplitsTheKeyAndFallsBackToIt) {
  struct Case {
    std::optional<std::uint64_t> langID;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {1, "message_ok", "OK"},
      {2, "message_ok", "Gotowe"},
      {1, "email.email_verification_title", "Verify"},
      {1, "a.b.c", "ABC"},      // component "a", key "b.c"
      {1, "email.", "email."},  // empty key part
      {1, ".x", ".x"},          // empty component
      {1, "", ""},
      {1, "null", ""},  // stored null is the empty text
      {1, "percent", "100%"},
      {1, "directive", "%!d(MISSING) left"},
      {1, "menu.home", "menu.home"},  // only scope Backend is searched
      {1, "missing", "missing"},
      {3, "message_ok", "message_ok"},  // language not loaded
      {0, "message_ok", "message_ok"},
      {std::nullopt, "message_ok", "message_ok"},  // the request has no language
  };
  for (const auto& c : cases) {
    ctx.Local().langID = c.langID;
    EXPECT_EQ(T_(ctx, c.key), c.want) << c.key << " in " << c.langID.value_or(999);
    if (c.langID) {
      // T___ takes the language as an argument, so the case without one can only be tried through
      // T_, which reads it from the request's locals.
      EXPECT_EQ(T___(*c.langID, c.key), c.want) << c.key << " in " << *c.langID;
    }
  }
}

TEST_F(LookupTest, AnEmptyStoreGivesTheKey) {
  TransStore().LoadTranslations({});
  ctx.Local().langID = 1;
  EXPECT_EQ(T_(ctx, "message_ok"), "message_ok");
  EXPECT_EQ(T___(1, "email.email_verification_title"), "email.email_verification_title");
}

// Readers take copies and iterate them outside the lock while a writer swaps
// between two complete trees; every copy must be one tree, whole.
TEST(TranslationsStoreConcurrency, ReadersSeeOneCompleteTreeDuringReloads) {
  constexpr int kKeys = 100;
  auto tree = [](const std::string& text) {
    std::vector<model::Translation> rows;
    for (int i = 0; i < kKeys; ++i) rows.push_back(row(1, "Backend", "be", "k" + std::to_string(i), text));
    return rows;
  };
  // Both trees have the same keys and differ only in their text, so a copy mixing the two would
  // show as unequal texts within one map.
  const auto treeA = tree("A");
  const auto treeB = tree("B");
  TranslationsStore store;
  store.LoadTranslations(treeA);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto copy = store.GetTranslations(1, "Backend", {"be"});
        if (!copy) {
          ++failures;
          continue;
        }
        // The reference points into a map that copy keeps alive, so it stays valid however many
        // reloads happen during the loop below.
        const auto& keys = *copy->at(1)->at("Backend")->at("be");
        const std::string first = keys.at("k0");
        bool whole = keys.size() == kKeys;
        for (const auto& [key, text] : keys) whole = whole && text == first;
        if (!whole) ++failures;
        // k99 is the last key of both trees, so this lookup must succeed at any moment, during a
        // swap too.
        if (!store.Get(1, "Backend", "be", "k99")) ++failures;
      }
    });
  }
  // Starts with B because A is already loaded, so each of the 200 reloads really changes the
  // texts.
  for (int i = 0; i < 200; ++i) store.ReloadTranslations(i % 2 == 0 ? treeB : treeA);
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace korvo::i18n
