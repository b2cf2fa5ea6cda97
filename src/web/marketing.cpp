// The public pages: home, documentation, about and contact, and the contact form's submission.

#include "http/forms.hpp"
#include "http/clientip.hpp"
#include "http/router.hpp"
#include "common/text.hpp"
#include "web/address.hpp"
#include "web/format.hpp"
#include "web/public_pages.hpp"
#include "web/public_views.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

Response toContact(std::string_view key, std::string_view message) {
  return Response::Redirect(withMessage("/contact", key, message));
}

}  // namespace

asio::awaitable<Response> PublicPagesArea::Home(Request& request) {
  // "/" is the catch-all route: every path nothing else claims ends here.
  if (request.Path() != "/") co_return http::NotFound();
  ShellView d = co_await shell_.PublicPage(request, "کوروان · quorvan — لوکال را به اینترنت وصل کنید", "home");
  PlanLists plans = co_await shell_.LoadPlans(d);
  const HomePage page{std::move(plans.Active), d.Names, plans.PaidFromPrice};
  co_return shell_.Render("home.html", d, pageView(page));
}

// (Page data is awaited into a named local: g++ 12 destroys a temporary that shares a
// full-expression with a co_await twice.)
asio::awaitable<Response> PublicPagesArea::Docs(Request& request) {
  ShellView d = co_await shell_.PublicPage(request, "مستندات", "docs");
  co_return shell_.Render("docs.html", d, {});
}

asio::awaitable<Response> PublicPagesArea::About(Request& request) {
  ShellView d = co_await shell_.PublicPage(request, "درباره ما · کوروان", "about");
  co_return shell_.Render("about.html", d, {});
}

asio::awaitable<Response> PublicPagesArea::Contact(Request& request) {
  if (request.Method() == "POST") co_return co_await contactSubmit(request);
  co_return co_await contactPage(request);
}

asio::awaitable<Response> PublicPagesArea::contactPage(Request& request) {
  ShellView d = co_await shell_.PublicPage(request, "تماس با ما · کوروان", "contact");
  if (request.QueryValue("ok") == "1") d.Messages.OK = "پیام ثبت شد";
  d.Messages.Error = request.QueryValue("err");
  const ContactPage page{d.ContactEmail, d.ContactPhone};
  co_return shell_.Render("contact.html", d, pageView(page));
}

asio::awaitable<Response> PublicPagesArea::contactSubmit(Request& request) {
  auto form = co_await readFieldsForm(request, 64 * 1024);
  if (!form) co_return toContact("err", "ارسال ناموفق بود");
  // The trap: people never see this field, so whatever fills it is a robot. It is told
  // "done" and nothing is stored, counted or sent.
  if (!TrimSpace(form->Get("website")).empty()) co_return Response::Redirect("/contact?ok=1");

  const std::string ip = guard_.ClientIP(request);
  if (!contactLimit_.allow(std::string(kContactKey) + http::limiterKey(ip))) {
    guard_.SecurityEvent("limit-contact", "rate limit refused", request, {"limiter", "contact"});
    co_return toContact("err", "لطفاً کمی بعد دوباره تلاش کنید");
  }

  const std::string name = Trimmed(form->Get("name"));
  const std::string email = Trimmed(form->Get("email"));
  const std::string phoneNo = Trimmed(form->Get("phone"));
  const std::string message = Trimmed(form->Get("message"));
  if (name.empty() || email.empty() || message.empty()) {
    co_return toContact("err", "نام، ایمیل و پیام الزامی است");
  }
  if (runeCount(name) > 100 || runeCount(email) > 200 || runeCount(phoneNo) > 40 ||
      runeCount(message) > 4000) {
    co_return toContact("err", "متن ارسالی بیش از حد طولانی است");
  }
  if (!ParseAddress(email)) co_return toContact("err", "ایمیل معتبر نیست");

  auto id = co_await store_.Call(&store::Store::InsertContactMessage, name, email, phoneNo, message, ip);
  if (!id) {
    log_.Error("contact store", {{"err", id.error()}});
    co_return toContact("err", "ثبت پیام ممکن نشد");
  }
  log_.Info("contact message stored", {{"id", *id}, {"email", email}});

  const store::ContactSettings site = co_await store_.Call(&store::Store::GetContactSettings);
  const std::string to = Trimmed(site.Email);
  if (mail_->Configured() && !to.empty()) {
    mail::Message m;
    m.To = to;
    m.Subject = "پیام تماس کوروان از " + name;
    m.Body = "نام: " + name + "\nایمیل: " + email + "\nتلفن: " + phoneNo + "\nIP: " + ip +
             "\n\n" + message + "\n";
    // Sending blocks (libcurl): it runs on the blocking pool, and the visitor waits for it.
    auto send = [sender = mail_, m = std::move(m)] { return sender->Send(m); };
    if (auto sent = co_await blocking_.Run(std::move(send)); !sent) {
      log_.Warn("contact email failed", {{"err", sent.error()}, {"id", *id}});
    }
  }
  co_return Response::Redirect("/contact?ok=1");
}

}  // namespace quorvan::web
