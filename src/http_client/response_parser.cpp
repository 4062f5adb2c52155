#include "http_client/response_parser.h"

#include "util/ascii.h"

namespace korvalin::http_client {

namespace {

// The head is relayed to the client, so it stays within what clients take in: Node's HTTP client
// refuses heads past 16 KiB by default, curl past 100 KiB. Real APIs send 1 to 4 KiB.
constexpr std::uint32_t kHeadLimit = 32 * 1024;

// Beast takes in the eight bytes of "HTTP/1.1" before it judges any of them.
constexpr std::size_t kVersionBytes = 8;

}  // namespace

// Heads up to 32 KiB (Beast's default for responses is 8 KiB), bodies of any size: the callers
// apply their own caps.
ResponseParser::ResponseParser(Events& events) : events_(events) {
  header_limit(kHeadLimit);
  body_limit(boost::none);
  eager(true);
}

namespace {

constexpr char kMarker = '\xff';  // a byte Beast takes in a value; one that was there is swapped too

}  // namespace

bool ResponseParser::admit_head(boost::asio::mutable_buffer data) {
  if (head_admitted_) return true;
  char* bytes = static_cast<char*>(data.data());
  const std::string_view view(bytes, data.size());
  if (!head_end_) {
    // Only the bytes new since the last call are searched, with the three before them where an
    // end may have begun: a head that arrives a byte at a time costs time in proportion to its
    // size, not to its square.
    constexpr std::size_t kOverlap = 3;
    const std::size_t from = searched_ > kOverlap ? searched_ - kOverlap : 0;
    const std::size_t found = view.find("\r\n\r\n", from);
    searched_ = view.size();
    if (found == std::string_view::npos) return view.size() > kHeadLimit;
    head_end_ = found;
  }
  const std::size_t end = *head_end_;
  // A head end within the version's bytes (leading empty lines, a first line of a few bytes)
  // is no status line Beast could take: with the version whole it refuses the bytes at once,
  // but on fewer it asks for more and then waits for a head end past them, which may never come.
  if (view.size() < kVersionBytes) return false;
  head_admitted_ = true;
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const bool stray = (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f ||
                       c == static_cast<unsigned char>(kMarker) || (c == '\r' && bytes[i + 1] != '\n') ||
                       (c == '\n' && (i == 0 || bytes[i - 1] != '\r'));
    if (!stray) continue;
    swapped_.push_back(static_cast<char>(c));
    bytes[i] = kMarker;
  }
  return true;
}

void ResponseParser::restore(std::string& text) {
  if (swapped_.empty()) return;
  for (char& c : text) {
    if (c == kMarker && restored_ < swapped_.size()) c = swapped_[restored_++];
  }
}

void ResponseParser::on_response_impl(int code, boost::beast::string_view reason, int, boost::beast::error_code&) {
  head_.status = code;
  std::string skipped(reason.data(), reason.size());
  restore(skipped);  // markers in the reason phrase are used up in order
}

void ResponseParser::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code&) {
  head_.headers.emplace_back(ascii::to_lower(std::string_view(name.data(), name.size())),
                             std::string(value.data(), value.size()));
  restore(head_.headers.back().second);
}

void ResponseParser::on_header_impl(boost::beast::error_code& ec) {
  first_chunk_line_ = chunked();
  events_.on_parsed_head(head_, ec);
}

void ResponseParser::on_body_init_impl(boost::optional<std::uint64_t> const& length, boost::beast::error_code&) {
  if (length) declared_ = *length;
}

std::size_t ResponseParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  events_.on_parsed_body(std::string_view(body.data(), body.size()), ec);
  return ec ? 0 : body.size();
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                               boost::beast::error_code& ec) {
  events_.on_parsed_body(std::string_view(body.data(), body.size()), ec);
  return ec ? 0 : body.size();
}

}  // namespace korvalin::http_client
