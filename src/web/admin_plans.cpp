// The administrator's plan actions: create, edit and delete. The store checks the values and
// words the refusals; every outcome returns to the plans panel.

#include "common/text.hpp"
#include "web/admin_forms.hpp"
#include "web/page_shell.hpp"
#include "web/plans_admin.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

Response toPlans(const Status& outcome, std::string_view ok) {
  return Response::Redirect(outcome ? withMessage("/admin", "ok", ok, "plans")
                                    : withMessage("/admin", "err", outcome.error().Message(), "plans"));
}

}  // namespace

asio::awaitable<Response> PlansAdminArea::Create(Request& request, store::User&) {
  const http::Form form = co_await readActionForm(request);
  store::PlanRow row;
  row.Active = false;  // an all-zero start; the create form turns it on
  applyPlanForm(form.Fields, row, PlanForm::kCreate);
  auto created = co_await store_.Call(&store::Store::CreatePlan, row);
  co_return toPlans(created ? Status{} : Status(Fail(created.error())), "پلن جدید ساخته شد");
}

asio::awaitable<Response> PlansAdminArea::Update(Request& request, store::User&) {
  const http::Form form = co_await readActionForm(request);
  const std::int64_t id = atoi64Def(form.Get("id"), 0);
  auto stored = co_await store_.Call(&store::Store::GetPlanByID, id);
  if (!stored) co_return toPlans(Fail("پلن پیدا نشد"), "");
  store::PlanRow row = std::move(*stored);
  applyPlanForm(form.Fields, row, PlanForm::kEdit);
  row.ID = id;
  co_return toPlans(co_await store_.Call(&store::Store::UpdatePlan, row), "پلن به‌روز شد");
}

asio::awaitable<Response> PlansAdminArea::Delete(Request& request, store::User&) {
  const http::Form form = co_await readActionForm(request);
  const std::int64_t id = atoi64Def(form.Get("id"), 0);
  co_return toPlans(co_await store_.Call(&store::Store::DeletePlan, id), "پلن حذف شد");
}

}  // namespace quorvan::web
