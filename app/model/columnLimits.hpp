// The longest text that each text column of the system's tables holds, as
// db/schema.sql declares them (a test compares the two), and the check that
// a value from a request fits its column before it is written.
#pragma once

#include <cstddef>
#include <string_view>

#include "utils/errors/errors.hpp"

namespace korvo::model {

// A VARCHAR column and its length in characters. Columns not listed are
// LONGTEXT, whose limit no request body can reach.
struct ColumnLimit {
  std::string_view table;
  std::string_view column;
  std::size_t maxChars;
};

inline constexpr ColumnLimit kColumnLimits[] = {
    {"ps_product_lang", "link_rewrite", 128},
    {"ps_product_lang", "meta_description", 512},
    {"ps_product_lang", "meta_keywords", 255},
    {"ps_product_lang", "meta_title", 128},
    {"ps_product_lang", "name", 128},
    {"ps_product_lang", "available_now", 255},
    {"ps_product_lang", "available_later", 255},
    {"ps_product_lang", "delivery_in_stock", 255},
    {"ps_product_lang", "delivery_out_stock", 255},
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

// Fails with responseErrors::FieldDoesNotFit(column) when value is not
// well-formed UTF-8 (lone surrogates included) or holds more characters than
// the column.
errors::Result<> CheckFits(std::string_view table, std::string_view column, std::string_view value);

}  // namespace korvo::model
