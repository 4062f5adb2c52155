#include "http_client/content_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/comma_list.h"

namespace korvalin::http_client {

namespace {

// zlib's window bits: 15 with 32 added reads a gzip or a zlib header, whichever comes; negative
// reads raw deflate data.
constexpr int kGzipOrZlib = 15 + 32;
constexpr int kRaw = -15;

// A coding named in an error text: a short token as it came, anything else described.
std::string shown(std::string_view coding) {
  if (ascii::is_token(coding) && coding.size() <= 40) return std::string(coding);
  return "a coding that is no token";
}

// A zlib header: deflate with a window of at most 32 KiB, and a check value that makes the two
// bytes a multiple of 31 (RFC 1950). Raw deflate data starts this way once in a few hundred.
bool is_zlib_header(unsigned char cmf, unsigned char flg) {
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

bool is_gzip_magic(unsigned char b0, unsigned char b1) { return b0 == 0x1F && b1 == 0x8B; }

}  // namespace

Result<ContentCoding, std::string> content_coding(const Headers& headers) {
  std::vector<std::string_view> applied;
  for (const auto& [name, value] : headers) {
    if (name != "content-encoding") continue;
    ascii::any_list_member(value, [&](std::string_view coding) {
      if (!coding.empty() && !ascii::iequals(coding, "identity")) applied.push_back(coding);
      return false;
    });
  }
  if (applied.empty()) return ContentCoding::Identity;
  if (applied.size() > 1) {
    return Err{fmt::format("the answer is compressed {} times over ({}, …), which korvalin does not decode",
                           applied.size(), shown(applied.front()))};
  }
  const std::string_view coding = applied.front();
  if (ascii::iequals(coding, "gzip") || ascii::iequals(coding, "x-gzip")) return ContentCoding::Gzip;
  if (ascii::iequals(coding, "deflate")) return ContentCoding::Deflate;
  return Err{fmt::format("the answer is compressed with {}, which korvalin does not decode (it asks for "
                         "identity and decodes gzip and deflate)",
                         shown(coding))};
}

void drop_coding_headers(Headers& headers, ContentCoding coding) {
  const bool decoded = coding != ContentCoding::Identity;
  std::erase_if(headers, [decoded](const auto& field) {
    return field.first == "content-encoding" || (decoded && field.first == "content-length");
  });
}

ContentDecoder::ContentDecoder(ContentCoding coding) : coding_(coding), zs_(std::make_unique<z_stream>()) {}

ContentDecoder::~ContentDecoder() {
  if (initialised_) inflateEnd(zs_.get());
}

Result<void, std::string> ContentDecoder::failed(std::string detail) {
  failed_ = true;
  failure_ = std::move(detail);
  return Err{failure_};
}

// Chooses how the data is read, once its first bytes are known. Only a deflate body can be raw.
Result<void, std::string> ContentDecoder::start() {
  int window = kGzipOrZlib;
  if (coding_ == ContentCoding::Deflate) {
    const auto b0 = static_cast<unsigned char>(lead_[0]);
    const auto b1 = static_cast<unsigned char>(lead_[1]);
    if (!is_zlib_header(b0, b1) && !is_gzip_magic(b0, b1)) window = kRaw;
  }
  raw_ = window == kRaw;
  if (inflateInit2(zs_.get(), window) != Z_OK) return failed("the decompressor could not be set up");
  initialised_ = true;
  return {};
}

Result<void, std::string> ContentDecoder::decode(std::string_view& in, std::string& out, std::size_t limit) {
  if (failed_) return Err{failure_};
  if (!in.empty()) fed_ = true;
  std::size_t produced = 0;
  if (!initialised_) {
    // gzip needs no look ahead; deflate's first two bytes are held until both have come.
    if (coding_ == ContentCoding::Deflate) {
      const std::size_t take = std::min<std::size_t>(2 - lead_.size(), in.size());
      lead_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (lead_.size() < 2) return {};
    } else {
      lead_.clear();
    }
    if (auto started = start(); !started) return started;
  }
  if (lead_used_ < lead_.size()) {
    std::string_view lead = std::string_view(lead_).substr(lead_used_);
    const std::size_t before = lead.size();
    if (auto r = inflate_from(lead, out, limit, produced); !r) return r;
    lead_used_ += before - lead.size();
    if (lead_used_ < lead_.size()) return {};  // the limit came first
  }
  return inflate_from(in, out, limit, produced);
}

Result<void, std::string> ContentDecoder::inflate_from(std::string_view& in, std::string& out, std::size_t limit,
                                                       std::size_t& produced) {
  z_stream& zs = *zs_;
  while (produced < limit) {
    if (ended_) {
      if (in.empty()) return {};
      // Another gzip member may follow the first (gzip joins files that way); raw deflate has
      // nothing after its end.
      if (raw_) return failed("the answer has bytes after the end of its compressed data");
      inflateReset(&zs);
      ended_ = false;
    }
    const std::size_t room = limit - produced;
    const std::size_t at = out.size();
    out.resize(at + room);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
    const uInt offered_in = zs.avail_in;
    const uInt offered_out = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = offered_out - zs.avail_out;
    out.resize(at + got);
    produced += got;
    in.remove_prefix(offered_in - zs.avail_in);
    switch (rc) {
      case Z_STREAM_END:
        ended_ = true;
        continue;
      case Z_OK:
        // Room left over means zlib took all it was given and has nothing more to hand out.
        if (zs.avail_out > 0 && in.empty()) return {};
        continue;
      case Z_BUF_ERROR:  // nothing to do without more input
        return {};
      case Z_NEED_DICT:
        return failed("the compressed data needs a preset dictionary, which no answer can name");
      case Z_MEM_ERROR:
        return failed("the decompressor ran out of memory");
      default:
        return failed(fmt::format("the compressed data is corrupt ({})", zs.msg ? zs.msg : "invalid data"));
    }
  }
  return {};
}

bool ContentDecoder::complete() const {
  if (failed_) return false;
  if (!fed_) return true;
  return ended_;
}

}  // namespace korvalin::http_client
