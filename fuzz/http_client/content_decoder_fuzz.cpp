// Compressed answer bodies through the ContentDecoder. The first byte chooses the coding a head
// would name and how the rest is compressed for the round trip, the second a cut point, the third
// the most output taken per call; the rest is the payload. Checks, beyond "no crash, no undefined
// behaviour":
// - the payload read as compressed data gives the same text, the same failure and the same
//   verdict on completeness fed whole, in two parts and byte by byte, whatever output each call
//   may take, and no call appends more than it may;
// - the payload compressed by zlib (gzip, zlib-wrapped, raw deflate, or two gzip members) decodes
//   back to itself, complete, however it is cut and taken.

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/content_decoder.h"

using korvalin::http_client::ContentCoding;
using korvalin::http_client::ContentDecoder;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "content_decoder_fuzz: %s\n", what);
  std::abort();
}

struct Decoded {
  std::string text;
  std::string error;
  bool failed = false;
  bool complete = false;
  bool operator==(const Decoded&) const = default;
};

Decoded decode(ContentCoding coding, const std::vector<std::string_view>& parts, std::size_t limit) {
  ContentDecoder decoder(coding);
  Decoded out;
  for (std::string_view in : parts) {
    for (;;) {
      const std::size_t before = out.text.size();
      auto r = decoder.decode(in, out.text, limit);
      const std::size_t appended = out.text.size() - before;
      if (appended > limit) fault("a call appended more than its limit");
      if (!r) {
        out.failed = true;
        out.error = r.error();
        return out;
      }
      if (appended < limit && !in.empty()) fault("a call returned short of its limit with input left");
      if (appended < limit) break;
    }
  }
  out.complete = decoder.complete();
  return out;
}

std::vector<std::string_view> cut(std::string_view data, std::size_t at) {
  return {data.substr(0, at), data.substr(at)};
}

std::vector<std::string_view> bytes_of(std::string_view data) {
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < data.size(); ++i) bytes.push_back(data.substr(i, 1));
  return bytes;
}

std::string compress(std::string_view text, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fault("deflateInit2");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fault("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

constexpr std::array<std::size_t, 6> kLimits = {1, 7, 64, 4096, 16384, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const ContentCoding coding = (data[0] & 1) ? ContentCoding::Deflate : ContentCoding::Gzip;
  const unsigned wrapper = (data[0] >> 1) & 3;
  const std::string_view payload(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t at = payload.empty() ? 0 : data[1] * payload.size() / 255;
  const std::size_t limit = kLimits[data[2] % kLimits.size()];

  // As compressed data: every way of feeding it agrees.
  const Decoded whole = decode(coding, {payload}, limit);
  if (decode(coding, cut(payload, at), limit) != whole) fault("the payload cut in two decodes differently");
  if (decode(coding, {payload}, 1) != whole) fault("the payload taken a byte at a time decodes differently");
  if (payload.size() <= 4096 && decode(coding, bytes_of(payload), limit) != whole) {
    fault("the payload fed byte by byte decodes differently");
  }
  if (whole.failed && whole.error.empty()) fault("a failure without a reason");

  // Compressed by zlib: it comes back.
  std::string packed;
  ContentCoding named = coding;
  switch (wrapper) {
    case 0:
      packed = compress(payload, 15 + 16);
      break;
    case 1:
      packed = compress(payload, 15);
      break;
    case 2:
      packed = compress(payload, -15);
      named = ContentCoding::Deflate;  // raw deflate only goes by deflate's name
      break;
    default:
      packed = compress(payload.substr(0, at), 15 + 16) + compress(payload.substr(at), 15 + 16);
      named = ContentCoding::Gzip;  // members follow each other in gzip
      break;
  }
  const std::size_t packed_at = data[1] * packed.size() / 255;
  for (const auto& parts : {std::vector<std::string_view>{packed}, cut(packed, packed_at)}) {
    const Decoded back = decode(named, parts, limit);
    if (back.failed) fault("zlib's own output failed to decode");
    if (back.text != payload) fault("zlib's own output decoded to something else");
    if (!back.complete) fault("zlib's own output decoded incomplete");
  }
  return 0;
}
