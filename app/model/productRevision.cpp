/*
 * Writes a stored revision as JSON, either as a listing entry or in full; the full form extends
 * the listing form.
 */
#include "model/productRevision.hpp"

#include "utils/timefmt/timefmt.hpp"

namespace korvo::model {

nlohmann::ordered_json RevisionSummary(const ProductRevision& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["product_id"] = r.ProductID;
  j["shop_id"] = r.ShopID;
  j["lang_id"] = r.LangID;
  // Both branches must have the same type; an unknown account is sent as null, so the key is
  // present either way.
  j["account_id"] = r.AccountID ? nlohmann::ordered_json(*r.AccountID) : nlohmann::ordered_json(nullptr);
  j["saved_at"] = timefmt::RFC3339Nano(r.SavedAt);
  j["fields"] = nlohmann::ordered_json::array();
  // The map is sorted, so names come out alphabetically.
  for (const auto& entry : r.Texts) j["fields"].push_back(entry.first);
  return j;
}

void to_json(nlohmann::ordered_json& j, const ProductRevision& r) {
  j = RevisionSummary(r);
  j["texts"] = nlohmann::ordered_json::object();
  for (const auto& [field, value] : r.Texts) j["texts"][field] = value;
}

}  // namespace korvo::model
