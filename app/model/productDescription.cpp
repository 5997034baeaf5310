/*
 * Writes the three identifiers, then walks kProductTextColumns through its member pointers, so a
 * column added there appears in the JSON too.
 */
#include "model/productDescription.hpp"

namespace korvo::model {

void to_json(nlohmann::ordered_json& j, const ProductDescription& p) {
  j = nlohmann::ordered_json::object();
  j["product_id"] = p.ProductID;
  j["shop_id"] = p.ShopID;
  j["lang_id"] = p.LangID;
  for (const auto& [column, member] : kProductTextColumns) j[std::string(column)] = p.*member;
}

}  // namespace korvo::model
