// Record of the shop's table ps_product_lang: the language-dependent texts of
// one product, identified by product, shop and language. The table belongs to
// the shop; this system reads rows, inserts missing ones and updates columns.
#pragma once

#include <array>
#include <cstdint>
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

// A text field and its column, which is also its JSON key.
struct ProductTextColumn {
  std::string_view column;
  std::string ProductDescription::*member;
};

// The twelve text columns in the record's order; they follow the three
// identifiers id_product, id_shop and id_lang.
inline constexpr std::array<ProductTextColumn, 12> kProductTextColumns{{
    {"description", &ProductDescription::Description},
    {"description_short", &ProductDescription::DescriptionShort},
    {"link_rewrite", &ProductDescription::LinkRewrite},
    {"meta_description", &ProductDescription::MetaDescription},
    {"meta_keywords", &ProductDescription::MetaKeywords},
    {"meta_title", &ProductDescription::MetaTitle},
    {"name", &ProductDescription::Name},
    {"available_now", &ProductDescription::AvailableNow},
    {"available_later", &ProductDescription::AvailableLater},
    {"delivery_in_stock", &ProductDescription::DeliveryInStock},
    {"delivery_out_stock", &ProductDescription::DeliveryOutStock},
    {"usage", &ProductDescription::Usage},
}};

// All fifteen keys in the record's order, empty texts included.
void to_json(nlohmann::ordered_json& j, const ProductDescription& p);

// The row's strong validator (an HTTP entity tag, quotes included): a digest
// of its twelve texts, so equal texts give the same tag on every instance
// and any change to one gives another.
std::string ETagOf(const ProductDescription& p);

}  // namespace korvo::model
