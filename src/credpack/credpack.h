#pragma once
// The credential package's envelope: a JSON text whose "data" is AES-256-GCM under a key that
// scrypt derives from the user's passphrase. What goes inside is the caller's JSON text.

#include <string>
#include <string_view>

#include "core/result.h"

namespace kelvane::credpack {

// Identifies the format and its version to AES-GCM; fixed for good, so every later version
// opens packages of every earlier one.
inline constexpr std::string_view kLabel = "kelvane-credentials-v1";
static_assert(kLabel.size() == 22);

// Counts characters, not bytes: 8 to 256.
Result<void> validatePassphrase(std::string_view passphrase);

// The envelope text (two-space indented, with a final newline) for `plaintext`.
Result<std::string> seal(std::string_view passphrase, std::string_view plaintext);

// The plaintext of an envelope; every check of the envelope comes before the slow derivation.
Result<std::string> open(std::string_view passphrase, std::string_view text);

}  // namespace kelvane::credpack
