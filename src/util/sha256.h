#pragma once
// SHA-256 of a text, and the comparison of two digests in constant time: client keys are kept and
// compared only as digests, so that a configuration file holds no usable key and a wrong guess
// takes as long as a near one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view text);
// 64 lower-case hex digits.
std::string sha256_hex(const Sha256& digest);
// The digest written as 64 hex digits, either case; nothing for any other text.
std::optional<Sha256> parse_sha256_hex(std::string_view hex);
// Whether the two digests are equal, in a time that does not depend on where they differ.
bool same_digest(const Sha256& a, const Sha256& b);

}  // namespace korvalin
