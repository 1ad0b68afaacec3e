// Double-quoted text with backslash escapes, as error messages show values the
// user typed: printable UTF-8 kept, controls and invalid bytes escaped. Pure.
#pragma once

#include <string>
#include <string_view>

namespace qk {

std::string quote(std::string_view s);

}  // namespace qk
