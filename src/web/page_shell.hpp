#pragma once
// What an area of the portal needs to show its pages inside the site shell: the shell's view of
// a page (for a signed-in user or a visitor), the plan lists, rendering a page's view model,
// and the origin the visitor reached the portal at. The portal core implements it; areas hold it by
// reference and outlive nothing of it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/shell_view.hpp"
#include "web/view.hpp"

namespace quorvan::web {

class PageShell {
 public:
  virtual ~PageShell() = default;
  // The shell of a public page: the visitor (if signed in), title and header link.
  virtual boost::asio::awaitable<ShellView> PublicPage(const http::Request& request,
                                                       std::string_view title,
                                                       std::string_view nav) = 0;
  // The shell for `user` (null: a visitor): domain, command, contact details, what is
  // configured, and the user's limits.
  virtual boost::asio::awaitable<ShellView> Base(const store::User* user) = 0;
  // All plans and the active ones, with the lowest price of a purchasable paid plan; the shell
  // then names plans by them.
  virtual boost::asio::awaitable<PlanLists> LoadPlans(ShellView& shell) = 0;
  // Page template `name` inside the shell, with the page's own data (`pageView(model)`, or
  // empty for a page that shows only the shell's).
  virtual http::Response Render(const std::string& name, const ShellView& shell,
                                const PageFill& page) const = 0;
  // A template on its own (a fragment a page loads into itself).
  virtual http::Response Fragment(const std::string& name, const PageFill& page) const = 0;
  // "scheme://host" as the visitor reached the portal.
  virtual std::string PublicOrigin(const http::Request& request) const = 0;
};

// The URL-encoded or multipart fields of a small form action; an unreadable body gives no
// fields.
boost::asio::awaitable<http::Form> readActionForm(http::Request& request);
// The fields of a form without files whose body and fields stay within `maxBytes`.
boost::asio::awaitable<Result<http::Form>> readFieldsForm(http::Request& request,
                                                          std::size_t maxBytes);
// The pages' Content-Security-Policy; `formOrigin` is one more origin forms may lead to (the
// payment gateway's, where a purchase form's answer sends the browser).
std::string contentSecurityPolicy(std::string_view formOrigin = {});
// Helpers of the redirect-with-message convention: path + "?ok=" / "&err=" + escaped text.
std::string withMessage(std::string_view path, std::string_view key, std::string_view message,
                        std::string_view fragment = {});

}  // namespace quorvan::web
