/*
 * Turns a ShellView into the template data every page shares: message texts, site address, header
 * flag, the signed-in user's account box and a JSON-LD block. fill is the only entry point; the
 * helpers build the user sub-view, its avatar initial and the escaped structured data.
 */
#include "web/shell_fill.hpp"

#include <nlohmann/json.hpp>

#include "web/plan_remaining.hpp"

namespace quorvan::web {

namespace {

std::string firstLetter(const std::string& name) {
  if (name.empty()) return {};
  const auto c = static_cast<unsigned char>(name[0]);
  // The sequence length comes from the UTF-8 lead byte, e.g. 0xD8 >> 5 is 6, so two bytes; min
  // keeps a truncated name from being read past its end.
  const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
  return name.substr(0, std::min(len, name.size()));
}

// JSON text safe inside a <script> element.
std::string scriptJSON(const nlohmann::json& j) {
  std::string out;
  for (const char c : j.dump()) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

nlohmann::json structuredData(const std::string& origin) {
  // The organization, website and application entries all point at the origin with a trailing
  // slash.
  const std::string site = origin + "/";
  return {
      {"@context", "https://schema.org"},
      {"@graph",
       nlohmann::json::array(
           {{{"@type", "Organization"},
             {"name", "کوروان"},
             {"alternateName", "quorvan"},
             {"url", site},
             {"logo", origin + "/static/logo-1024.png"}},
            {{"@type", "WebSite"}, {"name", "کوروان"}, {"url", site}, {"inLanguage", "fa-IR"}},
            {{"@type", "SoftwareApplication"},
             {"name", "quorvan"},
             {"applicationCategory", "DeveloperApplication"},
             {"operatingSystem", "Linux, macOS, Windows"},
             {"url", site},
             {"offers", {{"@type", "Offer"}, {"price", "0"}, {"priceCurrency", "IRR"}}}}})}};
}

ViewData userView(const store::User& user, const ShellView& shell,
                  std::chrono::system_clock::time_point now) {
  ViewData u;
  const std::string name = user.DisplayName();
  u.set("name", name);
  u.set("initial", firstLetter(name));
  text(u, "phone", user.Phone);
  u.set("isAdmin", user.Role == store::kRoleAdmin);
  u.set("planName", planDisplayName(&shell.Names, user.Plan));
  text(u, "planRemaining", planSideLabel(&user, shell.Limits.MonthlyBytes, now));
  return u;
}

}  // namespace

void fill(ViewData& v, const ShellView& shell, std::chrono::system_clock::time_point now) {
  const std::string origin = shell.Scheme + "://" + shell.Domain;
  text(v, "title", shell.Title);
  text(v, "error", shell.Messages.Error);
  text(v, "ok", shell.Messages.OK);
  text(v, "flash", shell.Messages.Flash);
  text(v, "warning", shell.Messages.Warning);
  text(v, "newToken", shell.Messages.NewToken);
  text(v, "domain", shell.Domain);
  text(v, "scheme", shell.Scheme);
  v.set("origin", origin);
  v.set("tunnelHost", "tunnel." + shell.Domain);
  text(v, "clientCommand", shell.ClientCommand);
  // The user sub-view exists only when a user is set, so templates can test "user" to tell a
  // signed-in visitor.
  if (shell.User) v.set("user", userView(*shell.User, shell, now));
  // For example Nav "docs" sets nav_docs to true, which the header reads to mark that link.
  if (!shell.Nav.empty()) v.set("nav_" + shell.Nav, true);
  v.set("jsonLD", scriptJSON(structuredData(origin)));
}

}  // namespace quorvan::web
