// The upstream response parser over arbitrary bytes: whatever the bytes, parsing them in one read,
// split in two at any point or a byte at a time gives the same heads, the same body and the same
// verdict (the end of the head is searched for in each read's new bytes only, and a chunked body's
// first chunk line waits in admit_body while it is too short for Beast), and nothing reads or
// writes out of bounds (the head's control bytes are swapped in place).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http_client/response_parser.h"

namespace {

using korvalin::http_client::ResponseHead;
using korvalin::http_client::ResponseParser;

struct Outcome final : ResponseParser::Events {
  std::vector<ResponseHead> heads;
  std::string body;
  bool failed = false;
  bool done = false;
  void on_parsed_head(ResponseHead& head, boost::beast::error_code&) override { heads.push_back(head); }
  void on_parsed_body(std::string_view data, boost::beast::error_code&) override { body.append(data); }
};

// Feeds the reads one after the other, as the client does: unparsed bytes stay for the next put.
Outcome parse(const std::vector<std::string>& reads) {
  Outcome out;
  ResponseParser parser(out);
  // As the client's codec has it: the put that completes the head stops there, so that the
  // body's first bytes pass admit_body as later ones do.
  parser.eager(false);
  std::string pending;
  for (const std::string& read : reads) {
    pending += read;
    while (!pending.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      if (!parser.is_header_done() && !parser.admit_head(boost::asio::buffer(pending))) break;
      if (parser.is_header_done() && !parser.admit_body(pending)) break;
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      if (parser.is_header_done()) parser.eager(true);
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        out.failed = true;
        return out;
      }
      if (used == 0) break;
    }
  }
  out.done = parser.is_done();
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.failed != b.failed || a.done != b.done || a.heads.size() != b.heads.size()) return false;
  if (a.failed) return true;
  for (std::size_t i = 0; i < a.heads.size(); ++i) {
    if (a.heads[i].status != b.heads[i].status || a.heads[i].headers != b.heads[i].headers) return false;
  }
  return a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (bytes.size() + 1);
  const Outcome whole = parse({bytes});
  const Outcome halves = parse({bytes.substr(0, split), bytes.substr(split)});
  if (!same(whole, halves)) std::abort();
  std::vector<std::string> singles;
  for (char c : bytes) singles.emplace_back(1, c);
  if (!same(whole, parse(singles))) std::abort();
  return 0;
}
