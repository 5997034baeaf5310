/*
 * Wraps a message's markup in a complete HTML document. Base writes the doctype, lets head supply
 * the metadata and the embedded style sheet, and puts the content in the body. The class names in
 * the style sheet must match those the message components write.
 */
#include "templ/layout/base.hpp"

#include "templ/html.hpp"

namespace korvo::layout {
namespace {

// The classes warning and info-box have no rule of their own.
constexpr std::string_view kStyleSheet = R"(
body {
  font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, sans-serif;
  line-height: 1.6;
  color: #333333;
  margin: 0;
  padding: 0;
  background: #f4f4f4;
}
.container {
  max-width: 600px;
  margin: 0 auto;
  padding: 20px;
}
.email-wrapper {
  background: #ffffff;
  border-radius: 8px;
  border: 2px solid #dddddd;
  overflow: hidden;
}
.email-header {
  background: #4A90E2;
  color: #ffffff;
  padding: 30px;
  text-align: center;
}
.email-header h1 {
  margin: 0;
  font-size: 24px;
  font-weight: 600;
}
.email-body {
  padding: 30px;
}
.email-body p {
  margin: 0 0 16px 0;
}
.button {
  display: inline-block;
  background: #4A90E2;
  color: #ffffff;
  padding: 14px 28px;
  text-decoration: none;
  border-radius: 6px;
  font-weight: 500;
  margin: 20px 0;
}
.email-footer {
  background: #f8f8f8;
  padding: 20px 30px;
  text-align: center;
  font-size: 12px;
  color: #666666;
}
.link-container {
  word-break: break-all;
  font-size: 12px;
  color: #666666;
  background: #f8f8f8;
  padding: 10px;
  border-radius: 4px;
  margin: 10px 0;
}
)";

}  // namespace

std::string head(std::string_view title) {
  std::string out =
      R"(<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1.0">)";
  out += "<title>" + templ::Escape(title) + "</title>";
  // The style sheet goes in unescaped, since HTML does not decode character references inside a
  // style element and the quotes around font names must stay literal.
  out.append("<style>").append(kStyleSheet).append("</style></head>");
  return out;
}

std::string Base(std::string_view title, std::string_view content) {
  std::string out = "<!doctype html><html>" + head(title);
  // These inline declarations repeat the margin, padding and background of the style sheet's body
  // rule and take precedence over it, so a change of colour has to be made in both places.
  out.append(R"(<body style="margin:0;padding:0;background:#f4f4f4;">)").append(content).append("</body></html>");
  return out;
}

}  // namespace korvo::layout
