#pragma once
// Answers that come compressed although the call asked for none. Every call says
// `accept-encoding: identity`, yet a server or a proxy in front of it may compress anyway; the
// body is then decoded here before anyone reads it, since the usage readers and the client both
// need the text. gzip and deflate are decoded (deflate as the standard has it, zlib-wrapped, and
// also raw, as some servers send it under that name); any other coding is refused, so that a
// compressed body is never passed on as if it were text.
//
// Bytes in, bytes out, no I/O: the caller decides how much output it takes at a time, which is
// how a small compressed body that unpacks to gigabytes stays bounded.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http_client/client.h"
#include "util/result.h"

struct z_stream_s;  // zlib's stream state, kept out of this header

namespace korvalin::http_client {

enum class ContentCoding { Identity, Gzip, Deflate };

// The coding a response head names: no content-encoding, an empty one or `identity` is
// Identity; `gzip` or `x-gzip` is Gzip; `deflate` is Deflate (names in any case, `identity`
// entries in a list left out). Any other coding, or two codings applied one over the other, is
// refused with a sentence that names it.
Result<ContentCoding, std::string> content_coding(const Headers& headers);

// Removes what describes the body as it travelled rather than as it is handed on: content-encoding
// (once read, it says nothing of the body handed on, which is never compressed) and, when the body
// is decoded, content-length.
void drop_coding_headers(Headers& headers, ContentCoding coding);

class ContentDecoder {
 public:
  // `coding` is Gzip or Deflate.
  explicit ContentDecoder(ContentCoding coding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes from the front of `in`, taking what it reads off it, and appends at most `limit`
  // decoded bytes to `out`. Returns once it has appended `limit` bytes (more may be waiting:
  // call again, with the rest of `in` or with nothing) or once all of `in` is taken in. Fails
  // with a sentence on bytes that are no compressed data, or on bytes after its end; after a
  // failure every call fails.
  Result<void, std::string> decode(std::string_view& in, std::string& out, std::size_t limit);

  // The compressed data ended where it may end: nothing came at all, or a whole gzip member or
  // deflate stream was read and no other begun. A body that ends otherwise was cut short.
  bool complete() const;

 private:
  Result<void, std::string> start();
  Result<void, std::string> inflate_from(std::string_view& in, std::string& out, std::size_t limit,
                                         std::size_t& produced);
  Result<void, std::string> failed(std::string detail);

  ContentCoding coding_;
  std::unique_ptr<z_stream_s> zs_;
  bool initialised_ = false;
  bool raw_ = false;     // raw deflate: one stream, nothing after it
  bool ended_ = false;   // the current stream or member has ended
  bool fed_ = false;     // some compressed byte has come
  bool failed_ = false;
  std::string failure_;
  // The first two bytes of a deflate body, held until both have come: they tell a zlib header
  // from raw deflate data.
  std::string lead_;
  std::size_t lead_used_ = 0;
};

}  // namespace korvalin::http_client
