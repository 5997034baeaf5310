// Record of korvo_product_revisions: one earlier version of a product text,
// kept when a save through this system changed it. It holds the fields that
// the save changed, each with the value it had before, who saved and when.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvo::model {

struct ProductRevision {
  std::uint64_t ID = 0;
  std::uint64_t ProductID = 0;
  std::uint64_t ShopID = 0;
  std::uint64_t LangID = 0;
  // The signed-in account of the save; absent when none was known.
  std::optional<std::uint64_t> AccountID;
  std::chrono::system_clock::time_point SavedAt;
  // The changed fields and their earlier values; a listing reads only the
  // names, with empty values.
  std::map<std::string, std::string> Texts;
};

// The listing form: id, product, shop, language, account, saved_at and the
// names of the fields kept.
nlohmann::ordered_json RevisionSummary(const ProductRevision& r);
// The same with "texts": each kept field with its earlier value.
void to_json(nlohmann::ordered_json& j, const ProductRevision& r);

}  // namespace korvo::model
