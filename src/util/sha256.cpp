/*
 * Hashes text with OpenSSL, converts digests to and from hex, and compares them with OpenSSL's
 * constant-time comparison.
 */
#include "util/sha256.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace korvalin {

namespace {

// Minus one marks a character that is not hex, which `parse_sha256_hex` turns into `nullopt`.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha256 sha256(std::string_view text) {
  Sha256 digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string sha256_hex(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // The high nibble comes first: byte 0x3c becomes "3" then "c".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

std::optional<Sha256> parse_sha256_hex(std::string_view hex) {
  Sha256 digest{};
  // The length check comes first, so the loop reads every pair in bounds. For example, "A0" gives
  // high 10 and low 0, which makes byte 0xA0.
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

bool same_digest(const Sha256& a, const Sha256& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace korvalin
