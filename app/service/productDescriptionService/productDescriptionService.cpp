#include "service/productDescriptionService/productDescriptionService.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "db/handle.hpp"
#include "model/columnLimits.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/textFormat.hpp"
#include "service/productDescriptionService/translationClient.hpp"
#include "service/productDescriptionService/xhtmlTokenizer.hpp"
#include "templ/html.hpp"
#include "utils/log/log.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::productDescriptionService {
namespace {

using errors::Error;
using errors::Fail;
using model::ProductDescription;

// ---- The eight product texts -----------------------------------------------

// The eight texts that a save may change and a translation translates, in
// the order of the translation request and of its resolving. The column is
// the save's key and the column it sets; the marker tag wraps the text in
// the request and its translation in the reply. Markup texts must be XHTML
// when saved (checked in this order) and are rebuilt into their source
// markup; plain texts are stored as they read and carry no markup.
struct TextField {
  std::string_view column;
  std::string ProductDescription::*member;
  std::string_view marker;
  TextKind kind;
};
constexpr std::array<TextField, 8> kTextFields{{
    {"description", &ProductDescription::Description, "translation_of_product_description", TextKind::markup},
    {"description_short", &ProductDescription::DescriptionShort, "translation_of_product_short_description",
     TextKind::markup},
    {"meta_description", &ProductDescription::MetaDescription, "translation_of_product_meta_description",
     TextKind::plain},
    {"meta_title", &ProductDescription::MetaTitle, "translation_of_product_meta_title", TextKind::plain},
    {"name", &ProductDescription::Name, "translation_of_product_name", TextKind::plain},
    {"available_now", &ProductDescription::AvailableNow, "translation_of_product_available_now", TextKind::plain},
    {"available_later", &ProductDescription::AvailableLater, "translation_of_product_available_later",
     TextKind::plain},
    {"usage", &ProductDescription::Usage, "translation_of_product_usage", TextKind::markup},
}};

const TextField* findTextField(std::string_view column) {
  for (const TextField& f : kTextFields) {
    if (f.column == column) return &f;
  }
  return nullptr;
}

// ---- Statements on ps_product_lang -------------------------------------------

constexpr std::string_view kCondition = "id_product = ? AND id_shop = ? AND id_lang = ?";

std::string quoted(std::string_view column) { return "`" + std::string(column) + "`"; }

// "`id_product`, `id_shop`, `id_lang`, `description`, ..., `usage`"
std::string columnList() {
  std::string out = "`id_product`, `id_shop`, `id_lang`";
  for (const auto& text : model::kProductTextColumns) out += ", " + quoted(text.column);
  return out;
}

const std::string& selectRow() {
  static const std::string sql = "SELECT " + columnList() + " FROM ps_product_lang WHERE " +
                                 std::string(kCondition) + " ORDER BY `id_product` LIMIT 1";
  return sql;
}

const std::string& selectExists() {
  static const std::string sql =
      "SELECT 1 FROM ps_product_lang WHERE " + std::string(kCondition) + " ORDER BY `id_product` LIMIT 1";
  return sql;
}

// The three identifiers bound, the empty text in every other column. A row
// that a concurrent save inserted first is left as it is.
const std::string& insertEmptyRow() {
  static const std::string sql = [] {
    std::string values = "?, ?, ?";
    for (size_t i = 0; i < model::kProductTextColumns.size(); ++i) values += ", ''";
    return "INSERT INTO ps_product_lang (" + columnList() + ") VALUES (" + values +
           ") ON DUPLICATE KEY UPDATE `id_product` = `id_product`";
  }();
  return sql;
}

std::vector<db::Param> rowKey(std::uint64_t productID, std::uint64_t shopID, std::uint64_t langID) {
  return {productID, shopID, langID};
}

Error dbError(const Error& cause) { return Error::Wrap("database error: %w", cause); }

ProductDescription recordFrom(const db::Row& row) {
  ProductDescription p;
  p.ProductID = row.Uint(0);
  p.ShopID = row.Uint(1);
  p.LangID = row.Uint(2);
  for (size_t i = 0; i < model::kProductTextColumns.size(); ++i) {
    p.*model::kProductTextColumns[i].member = row.Text(3 + i);
  }
  return p;
}

// Fails with the first updates key outside the whitelist, then with the
// first value that does not fit its column, then with the first markup
// field that is not XHTML.
Result<> checkUpdates(const std::map<std::string, std::string>& updates) {
  for (const auto& entry : updates) {
    if (findTextField(entry.first) == nullptr) return Fail(responseErrors::ErrBadField);
  }
  for (const auto& [column, value] : updates) {
    if (auto fits = model::CheckFits("ps_product_lang", column, value); !fits) return fits;
  }
  for (const TextField& f : kTextFields) {
    if (f.kind != TextKind::markup) continue;
    auto it = updates.find(std::string(f.column));
    if (it != updates.end() && !isValidXHTML(it->second)) return Fail(responseErrors::ErrInvalidXHTML);
  }
  return {};
}

// One UPDATE of every given column; every key has passed checkUpdates. The
// column names are the whitelist's own literals; only the values come from
// the request, and they are bound.
Result<> updateColumns(db::Database& db, const std::vector<db::Param>& key,
                       const std::map<std::string, std::string>& updates) {
  std::string sql = "UPDATE ps_product_lang SET ";
  std::vector<db::Param> params;
  for (const auto& [name, value] : updates) {
    if (!params.empty()) sql += ", ";
    sql += quoted(findTextField(name)->column) + " = ?";
    params.emplace_back(value);
  }
  sql += " WHERE " + std::string(kCondition);
  params.insert(params.end(), key.begin(), key.end());
  if (auto done = db.Exec(sql, params); !done) return Fail(dbError(done.error()));
  return {};
}

// ---- Writing markup --------------------------------------------------------

// Appends text with "&", "<" and ">" written as references, a carriage
// return as a character reference (a raw one would read back as a line
// feed), and in an attribute value (written in double quotes) also the
// double quote, so that the tokenizer reads back exactly the text. Every
// other character is written as itself.
void appendEscaped(std::string& out, std::string_view text, bool inAttribute = false) {
  static constexpr templ::Escaper kText{{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#13;"}};
  static constexpr templ::Escaper kAttribute{
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#13;"}, {'"', "&quot;"}};
  (inAttribute ? kAttribute : kText).AppendTo(out, text);
}

void appendName(std::string& out, const Name& name) {
  if (!name.space.empty()) out.append(name.space).append(":");
  out.append(name.local);
}

void appendAttr(std::string& out, const Attr& attr) {
  out += ' ';
  appendName(out, attr.name);
  out += "=\"";
  appendEscaped(out, attr.value, true);
  out += '"';
}

bool isImg(const Token& tag) { return tag.name.local == "img"; }
bool isAlt(const Attr& attr) { return attr.name.local == "alt"; }

void appendAltAttrs(std::string& out, const Token& tag) {
  for (const Attr& attr : tag.attrs) {
    if (isAlt(attr)) appendAttr(out, attr);
  }
}

void appendEndTag(std::string& out, const Name& name) {
  out += "</";
  appendName(out, name);
  out += '>';
}

// The source tag's attributes, and for img the reply's alt texts in place
// of the source's. An img has no end tag, so it closes itself and the field
// stays well-formed.
void appendRebuiltStartTag(std::string& out, const Token& source, const Token& reply) {
  out += '<';
  appendName(out, source.name);
  for (const Attr& attr : source.attrs) {
    if (!(isImg(source) && isAlt(attr))) appendAttr(out, attr);
  }
  if (isImg(source)) appendAltAttrs(out, reply);
  out += isImg(source) ? "/>" : ">";
}

// Comments, declarations and instructions of the source, written back.
void appendSourceOnly(std::string& out, const Token& t) {
  switch (t.kind) {
    case TokenKind::comment:
      out.append("<!--").append(t.data).append("-->");
      break;
    case TokenKind::declaration:
      out.append("<!").append(t.data).append(">");
      break;
    case TokenKind::procInst:
      out.append("<?").append(t.target);
      if (!t.data.empty()) out.append(" ").append(t.data);
      out.append("?>");
      break;
    default:
      break;
  }
}

bool isTag(const Token& t) { return t.kind == TokenKind::startTag || t.kind == TokenKind::endTag; }

// One tokenizer and its current item: a token, end-of-input or an error.
class Stream {
 public:
  explicit Stream(std::string_view text) : tokenizer_(text) { advance(); }
  void advance() { item_ = tokenizer_.Next(token_); }
  bool hasToken() const { return item_ && *item_; }
  bool ended() const { return item_ && !*item_; }
  const Token& token() const { return token_; }

 private:
  XHTMLTokenizer tokenizer_;
  Token token_;
  Result<bool> item_;
};

// ---- The request and the reply --------------------------------------------

std::string openTag(std::string_view key) { return "<" + std::string(key) + ">"; }
std::string closeTag(std::string_view key) { return "</" + std::string(key) + ">"; }

// The instruction, then each field's text between its marker tags: markup
// as bare markup, plain text escaped as text, so that every section is
// XHTML. Fails with ErrInvalidXHTML when a markup field is not well-formed.
Result<std::string> buildRequest(const ProductDescription& source, std::string_view isoCode) {
  std::string request = "Translate to " + std::string(isoCode) + " without changing the html structure.\n";
  for (const TextField& field : kTextFields) {
    const std::string& text = source.*field.member;
    request += "\n" + openTag(field.marker);
    if (field.kind == TextKind::markup) {
      auto cleaned = cleanForPrompt(text);
      if (!cleaned) return Fail(cleaned.error());
      request += *cleaned;
    } else {
      appendEscaped(request, text);
    }
    request += closeTag(field.marker) + "\n";
  }
  return request;
}

// The translation of a plain-text field: the section's text with its
// references decoded. The section may hold nothing but text; an empty one
// leaves the source text in place, as a rebuild does where the reply has no
// text. The source is not read as markup, so no character of it can fail.
std::optional<std::string> resolvePlainText(std::string_view source, std::string_view section) {
  XHTMLTokenizer tokenizer(section);
  Token t;
  std::optional<std::string> text;
  for (;;) {
    auto more = tokenizer.Next(t);
    if (!more) return std::nullopt;
    if (!*more) return text ? std::move(text) : std::string(source);
    if (t.kind != TokenKind::text) return std::nullopt;
    if (!text) text.emplace();
    text->append(t.data);
  }
}

}  // namespace

// ---- The service -------------------------------------------------------------

ProductDescriptionService::ProductDescriptionService(db::Database* db, std::unique_ptr<TranslationClient> clientGoogle,
                                                     const langsService::LangService& langs)
    : db_(db), clientGoogle_(std::move(clientGoogle)), langs_(langs) {}

ProductDescriptionService::~ProductDescriptionService() = default;

Result<std::unique_ptr<ProductDescriptionService>> ProductDescriptionService::New(
    const config::TranslateConfig& cfg, db::Database* db, const langsService::LangService& langs,
    const metrics::Families& families) {
  auto client = TranslationClient::New(cfg, families);
  if (!client) return Fail(client.error());
  return std::unique_ptr<ProductDescriptionService>(new ProductDescriptionService(db, std::move(*client), langs));
}

Result<db::Database*> ProductDescriptionService::database() const {
  if (db_ == nullptr) return Fail(dbError(db::ErrNoDatabase));
  return db_;
}

Result<ProductDescription> ProductDescriptionService::GetProductDescription(std::uint64_t productID,
                                                                             std::uint64_t productShopID,
                                                                             std::uint64_t productLangID) const {
  auto db = database();
  if (!db) return Fail(db.error());
  auto row = (*db)->First(selectRow(), rowKey(productID, productShopID, productLangID));
  if (!row) return Fail(dbError(row.error()));
  return recordFrom(*row);
}

Result<> ProductDescriptionService::SaveProductDescription(std::uint64_t productID, std::uint64_t productShopID,
                                                           std::uint64_t productLangID,
                                                           const std::map<std::string, std::string>& updates) const {
  if (auto checked = checkUpdates(updates); !checked) return checked;
  auto db = database();
  if (!db) return Fail(db.error());
  const auto key = rowKey(productID, productShopID, productLangID);
  auto found = (*db)->Query(selectExists(), key);
  if (!found) return Fail(dbError(found.error()));
  if (found->empty()) {
    if (auto inserted = (*db)->Exec(insertEmptyRow(), key); !inserted) return Fail(dbError(inserted.error()));
  }
  if (updates.empty()) return {};
  return updateColumns(**db, key, updates);
}

Result<ProductDescription> ProductDescriptionService::TranslateProductDescription(
    std::uint64_t productID, std::uint64_t productShopID, std::uint64_t productFromLangID,
    std::uint64_t productToLangID) const {
  auto record = GetProductDescription(productID, productShopID, productFromLangID);
  if (!record) return record;
  record->LangID = productToLangID;
  auto lang = langs_.GetLanguageById(productToLangID);
  if (!lang) return Fail(lang.error());

  auto request = buildRequest(*record, lang->ISOCode);
  if (!request) return Fail(request.error());
  auto reply = clientGoogle_->Translate(*request);
  if (!reply) {
    log::Diagnostic(reply.error().Message());
    return Fail(reply.error());
  }
  // The sections are cut from the reply's texts as the service sent them.
  const std::string response = UnescapeTextFormat(*reply);

  for (const TextField& field : kTextFields) {
    std::string& text = (*record).*field.member;
    auto resolved = resolveResponse(text, response, field.marker, field.kind);
    if (!resolved) return Fail(responseErrors::ErrOpenAIBadOutput);
    log::Diagnostic("resolution:  " + *resolved);
    text = std::move(*resolved);
  }
  return record;
}

// ---- The pieces of a translation -------------------------------------------

Result<std::string> cleanForPrompt(std::string_view s) {
  XHTMLTokenizer tokenizer(s);
  Token t;
  std::string out;
  for (;;) {
    auto more = tokenizer.Next(t);
    if (!more) return Fail(responseErrors::ErrInvalidXHTML);
    if (!*more) return out;
    switch (t.kind) {
      case TokenKind::text:
        appendEscaped(out, t.data);
        break;
      case TokenKind::startTag:
        out += '<';
        appendName(out, t.name);
        if (isImg(t)) appendAltAttrs(out, t);
        out += '>';
        break;
      case TokenKind::endTag:
        appendEndTag(out, t.name);
        break;
      default:  // comments, instructions and declarations are dropped
        break;
    }
  }
}

std::optional<std::string> GetStringInBetween(std::string_view str, std::string_view start, std::string_view end) {
  size_t from = str.find(start);
  if (from == std::string_view::npos) return std::nullopt;
  std::string_view rest = str.substr(from + start.size());
  size_t to = rest.find(end);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, to));
}

std::optional<std::string> RebuildFromResponse(std::string_view source, std::string_view reply) {
  Stream src(source);
  Stream rep(reply);
  std::string out;
  for (;;) {
    if (!src.hasToken() || !rep.hasToken()) {
      if (src.ended() && rep.ended()) return out;
      return std::nullopt;
    }
    const Token& s = src.token();
    const Token& r = rep.token();
    switch (s.kind) {
      case TokenKind::text:
        if (r.kind == TokenKind::text) {
          appendEscaped(out, r.data);
          src.advance();
          rep.advance();
        } else if (isTag(r)) {
          appendEscaped(out, s.data);
          src.advance();
        } else {
          return std::nullopt;
        }
        break;
      case TokenKind::startTag:
      case TokenKind::endTag:
        if (r.kind == TokenKind::text) {
          appendEscaped(out, r.data);
          rep.advance();
        } else if (r.kind == s.kind && r.name == s.name) {
          if (s.kind == TokenKind::startTag) {
            appendRebuiltStartTag(out, s, r);
          } else if (!isImg(s)) {
            appendEndTag(out, s.name);
          }
          src.advance();
          rep.advance();
        } else {
          return std::nullopt;
        }
        break;
      default:
        appendSourceOnly(out, s);
        src.advance();
        break;
    }
  }
}

std::optional<std::string> resolveResponse(std::string_view source, std::string_view response, std::string_view key,
                                           TextKind kind) {
  const std::string open = openTag(key);
  const std::string close = closeTag(key);
  auto section = GetStringInBetween(response, open, close);
  if (!section) return std::nullopt;
  if (kind == TextKind::plain) return resolvePlainText(source, *section);
  if (!isValidXHTML(*section)) return std::nullopt;
  auto rebuilt = RebuildFromResponse(open + std::string(source) + close, open + *section + close);
  if (!rebuilt) return std::nullopt;
  // A successful rebuild starts with the wrapping start tag and ends with
  // its end tag.
  return rebuilt->substr(open.size(), rebuilt->size() - open.size() - close.size());
}

}  // namespace korvo::productDescriptionService
