#pragma once
// Small text helpers shared by the catalogue's files.

#include <string>
#include <string_view>

#include "core/strings.h"

namespace kelvane::catalog {

using kelvane::ascii_lower;
using kelvane::trim_space;
using kelvane::valid_utf8;

// Local time of `t` in strftime's `format`.
std::string local_time_text(long long t, const char* format);

}  // namespace kelvane::catalog
