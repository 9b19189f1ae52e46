// SPDX-License-Identifier: MIT
// UTF-8 checks for text that comes from outside: arguments, the environment, log messages.
#pragma once

#include <string>
#include <string_view>

namespace quillon::utf8 {

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid(std::string_view text);

// `text` with each ill-formed sequence replaced by U+FFFD, one replacement per maximal subpart
// (the lead byte and the continuation bytes still acceptable after it).
std::string replace_invalid(std::string_view text);

}  // namespace quillon::utf8
