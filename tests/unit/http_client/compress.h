#pragma once
// Compressed bodies for the decoding tests, made with zlib itself: gzip, zlib-wrapped deflate
// and raw deflate.

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvalin::http_client::testing {

enum class Wrapper { Gzip, Zlib, Raw };

inline std::string compress(std::string_view text, Wrapper wrapper, int level = Z_DEFAULT_COMPRESSION) {
  const int bits = wrapper == Wrapper::Gzip ? 15 + 16 : wrapper == Wrapper::Zlib ? 15 : -15;
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace korvalin::http_client::testing
