#pragma once
// The template data of the site shell: what layout.html and the panels' shared partials read
// (title, header link, visitor, messages, the site's address and structured data).

#include <chrono>

#include "web/shell_view.hpp"
#include "web/view.hpp"

namespace quorvan::web {

void fill(ViewData& v, const ShellView& shell, std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
