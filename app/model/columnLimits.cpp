/*
 * Checks a text against kColumnLimits in characters, not bytes; a column without an entry takes
 * any well-formed text.
 */
#include "model/columnLimits.hpp"

#include <string>

#include "utils/responseErrors/response_errors.hpp"
#include "utils/text/text.hpp"

namespace korvo::model {

errors::Result<> CheckFits(std::string_view table, std::string_view column, std::string_view value) {
  const auto length = text::CountUtf8(value);
  bool fits = length.has_value();
  for (const ColumnLimit& limit : kColumnLimits) {
    // fits is tested first, so *length is not read when counting failed.
    if (limit.table == table && limit.column == column) fits = fits && *length <= limit.maxChars;
  }
  if (!fits) return errors::Fail(responseErrors::FieldDoesNotFit(std::string(column)));
  return {};
}

}  // namespace korvo::model
