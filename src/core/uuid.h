#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Random (version 4) UUID in canonical 36-character lower-case text.
std::string new_uuid();

// True for exactly the text new_uuid makes: 8-4-4-4-12 lower-case hex digits.
bool is_canonical_uuid(std::string_view text);

// Random bytes from the cryptographic source, as lower-case hex.
std::string random_hex(size_t bytes);

}  // namespace kelvane
