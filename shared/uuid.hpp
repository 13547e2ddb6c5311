// UUIDs as text: reading the usual written forms, writing the hyphenated
// lower-case one, and making random (version 4) ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// Reads "67e55044-10b1-426f-9247-bb680e5fe0c8", the same without hyphens, in
// braces or after "urn:uuid:"; hexadecimal digits of either case. Nothing
// else: no surrounding white space.
std::optional<Bytes> parse(std::string_view text);

// The hyphenated lower-case form, 36 characters.
std::string format(const Bytes& bytes);

// A version-4 UUID from the system's random source.
Result<Bytes> random();

}  // namespace tunewick::uuid
