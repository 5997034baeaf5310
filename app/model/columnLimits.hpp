// The longest text that each text column of the system's tables holds, as
// db/schema.sql declares them (a test compares the two), and the check that
// a value from a request fits its column before it is written.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "model/productDescription.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::model {

// A VARCHAR column and its length in characters. Columns not listed are
// LONGTEXT, whose limit no request body can reach.
struct ColumnLimit {
  std::string_view table;
  std::string_view column;
  std::size_t maxChars;
};

// The limited columns of the customers' table; those of ps_product_lang
// are in its table of text columns.
inline constexpr ColumnLimit kCustomerColumnLimits[] = {
    {"korvo_customers", "email", 255},
    {"korvo_customers", "password", 255},
    {"korvo_customers", "first_name", 100},
    {"korvo_customers", "last_name", 100},
    {"korvo_customers", "role", 20},
    {"korvo_customers", "provider", 20},
    {"korvo_customers", "provider_id", 255},
    {"korvo_customers", "avatar_url", 500},
    {"korvo_customers", "email_verification_token", 255},
    {"korvo_customers", "password_reset_token", 255},
    {"korvo_customers", "lang", 10},
};

// Every limited column: the product texts with a limit, then the customers'.
inline constexpr auto kColumnLimits = [] {
  constexpr std::size_t products = [] {
    std::size_t n = 0;
    for (const ProductTextColumn& text : kProductTextColumns) n += text.maxChars > 0 ? 1 : 0;
    return n;
  }();
  std::array<ColumnLimit, products + std::size(kCustomerColumnLimits)> all{};
  std::size_t i = 0;
  for (const ProductTextColumn& text : kProductTextColumns) {
    if (text.maxChars > 0) all[i++] = {"ps_product_lang", text.column, text.maxChars};
  }
  for (const ColumnLimit& limit : kCustomerColumnLimits) all[i++] = limit;
  return all;
}();

// Fails with responseErrors::FieldDoesNotFit(column) when value is not
// well-formed UTF-8 (lone surrogates included) or holds more characters than
// the column.
errors::Result<> CheckFits(std::string_view table, std::string_view column, std::string_view value);

}  // namespace korvo::model
