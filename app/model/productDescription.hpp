// Record of the shop's table ps_product_lang: the language-dependent texts of
// one product, identified by product, shop and language. The table belongs to
// the shop; this system reads rows, inserts missing ones and updates columns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvo::model {

struct ProductDescription {
  std::uint64_t ProductID = 0;
  std::uint64_t ShopID = 0;
  std::uint64_t LangID = 0;
  std::string Description;
  std::string DescriptionShort;
  std::string LinkRewrite;
  std::string MetaDescription;
  std::string MetaKeywords;
  std::string MetaTitle;
  std::string Name;
  std::string AvailableNow;
  std::string AvailableLater;
  std::string DeliveryInStock;
  std::string DeliveryOutStock;
  std::string Usage;
};

// How a product text is held. Markup is XHTML: it is checked when saved and
// its translation is rebuilt into the source markup. Plain text is stored as
// it reads (a bare "&" is an ampersand) and its translation is text again.
enum class TextKind { markup, plain };

// One text column of ps_product_lang and what it allows. The column name is
// also its JSON key and a save's key. maxChars is its VARCHAR length, 0 for
// a long text. A savable column may be set by a save; a translatable one is
// translated between its marker tags. Only the table below makes these and
// none can be copied, so a reference to one is always one of the table's.
class ProductTextColumn {
 public:
  ProductTextColumn(const ProductTextColumn&) = delete;
  ProductTextColumn& operator=(const ProductTextColumn&) = delete;

  std::string_view column;
  std::string ProductDescription::*member;
  std::size_t maxChars;
  TextKind kind;
  bool savable;
  bool translatable;
  std::string_view marker;  // empty when not translatable

 private:
  friend struct ProductTextColumns;
  constexpr ProductTextColumn(std::string_view column, std::string ProductDescription::*member, std::size_t maxChars,
                              TextKind kind, bool savable, std::string_view marker)
      : column(column),
        member(member),
        maxChars(maxChars),
        kind(kind),
        savable(savable),
        translatable(!marker.empty()),
        marker(marker) {}
};

struct ProductTextColumns {
  static constexpr bool kSavable = true, kReadOnly = false;
  static constexpr TextKind kMarkup = TextKind::markup, kPlain = TextKind::plain;

  // The twelve text columns in the record's order, which is also the order
  // of a translation request; they follow the three identifiers id_product,
  // id_shop and id_lang. The savable columns are exactly the translatable
  // ones.
  static constexpr std::array<ProductTextColumn, 12> all{{
      {"description", &ProductDescription::Description, 0, kMarkup, kSavable, "translation_of_product_description"},
      {"description_short", &ProductDescription::DescriptionShort, 0, kMarkup, kSavable,
       "translation_of_product_short_description"},
      {"link_rewrite", &ProductDescription::LinkRewrite, 128, kPlain, kReadOnly, ""},
      {"meta_description", &ProductDescription::MetaDescription, 512, kPlain, kSavable,
       "translation_of_product_meta_description"},
      {"meta_keywords", &ProductDescription::MetaKeywords, 255, kPlain, kReadOnly, ""},
      {"meta_title", &ProductDescription::MetaTitle, 128, kPlain, kSavable, "translation_of_product_meta_title"},
      {"name", &ProductDescription::Name, 128, kPlain, kSavable, "translation_of_product_name"},
      {"available_now", &ProductDescription::AvailableNow, 255, kPlain, kSavable,
       "translation_of_product_available_now"},
      {"available_later", &ProductDescription::AvailableLater, 255, kPlain, kSavable,
       "translation_of_product_available_later"},
      {"delivery_in_stock", &ProductDescription::DeliveryInStock, 255, kPlain, kReadOnly, ""},
      {"delivery_out_stock", &ProductDescription::DeliveryOutStock, 255, kPlain, kReadOnly, ""},
      {"usage", &ProductDescription::Usage, 0, kMarkup, kSavable, "translation_of_product_usage"},
  }};
};

inline constexpr const auto& kProductTextColumns = ProductTextColumns::all;

// The column of that name (exact, case-sensitive), or null.
const ProductTextColumn* FindProductTextColumn(std::string_view column);

// The texts of a save, each under its column.
using ProductTexts = std::map<const ProductTextColumn*, std::string>;

// All fifteen keys in the record's order, empty texts included.
void to_json(nlohmann::ordered_json& j, const ProductDescription& p);

// The row's strong validator (an HTTP entity tag, quotes included): a digest
// of its twelve texts, so equal texts give the same tag on every instance
// and any change to one gives another.
std::string ETagOf(const ProductDescription& p);

}  // namespace korvo::model
