/*
 * Builds a language's JSON object key by key; ordered_json keeps insertion order, so the order of
 * the assignments is the order of the output.
 */
#include "view/i18n.hpp"

#include "utils/timefmt/timefmt.hpp"

namespace korvo::model {

void to_json(nlohmann::ordered_json& j, const Language& lang) {
  // Replaces whatever j held, so no earlier keys remain.
  j = nlohmann::ordered_json::object();
  j["id"] = lang.ID;
  j["created_at"] = timefmt::RFC3339Nano(lang.CreatedAt);
  if (lang.UpdatedAt) j["updated_at"] = timefmt::RFC3339Nano(*lang.UpdatedAt);
  if (lang.DeletedAt) j["deleted_at"] = timefmt::RFC3339Nano(*lang.DeletedAt);
  j["name"] = lang.Name;
  j["iso_code"] = lang.ISOCode;
  j["lang_code"] = lang.LangCode;
  j["date_format"] = lang.DateFormat;
  j["date_format_short"] = lang.DateFormatShort;
  j["rtl"] = lang.RTL;
  j["is_default"] = lang.IsDefault;
  j["active"] = lang.Active;
  j["flag"] = lang.Flag;
}

}  // namespace korvo::model
