/*
 * Beast parser callbacks that fill a Request. The start line sets the method, path, query and
 * version. Each header field is stored with a lower-cased name while Transfer-Encoding, the Host
 * count and Expect are noted. At the end of the header, Host takes an absolute-form target's
 * authority. Body bytes are appended up to kMaxBodyBytes.
 */
#include "http/request_parser.h"

#include "http/limits.h"
#include "http/request_host.h"
#include "util/ascii.h"

namespace korvalin::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& request) : request_(request) {}

void RequestParser::on_request_impl(bhttp::verb method, boost::beast::string_view method_text,
                                    boost::beast::string_view target, int version, boost::beast::error_code&) {
  request_.method.assign(method_text.data(), method_text.size());
  TargetParts parts = split_target(std::string_view(target.data(), target.size()));
  request_.path = std::move(parts.path);
  request_.query = std::move(parts.query);
  version_ = version;
  head_request_ = method == bhttp::verb::head;
  if (auto authority = absolute_form_authority(std::string_view(target.data(), target.size()))) {
    target_authority_.emplace(*authority);
  }
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view name_text,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  if (is_header_done()) return;  // a trailer field of a chunked body: not part of the request
  const std::string_view text(value.data(), value.size());
  // Flags a second Transfer-Encoding field, or any value other than a lone "chunked" such as
  // "gzip, chunked". The pre-increment runs for every such field.
  if (name == bhttp::field::transfer_encoding &&
      (++transfer_codings_ > 1 || !ascii::iequals(ascii::trim_ows(text), "chunked"))) {
    bad_transfer_coding_ = true;
  }
  if (name == bhttp::field::host) ++host_fields_;
  // Only the first Expect field decides whether 100-continue is expected.
  if (name == bhttp::field::expect && !seen_expect_) {
    seen_expect_ = true;
    expects_continue_ = ascii::iequals(ascii::trim_ows(text), "100-continue");
  }
  request_.headers.emplace_back(ascii::to_lower(std::string_view(name_text.data(), name_text.size())),
                                std::string(text));
}

void RequestParser::on_header_impl(boost::beast::error_code&) {
  if (!target_authority_) return;
  // Only the first Host field is overwritten; extra ones are still counted in host_fields_.
  for (auto& [name, value] : request_.headers) {
    if (name == "host") {
      value = *target_authority_;
      return;
    }
  }
  // Only HTTP/1.0 may leave Host out; the target names it all the same.
  request_.headers.emplace_back("host", *target_authority_);
}

void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& length, boost::beast::error_code&) {
  // A declared length within the limit is reserved with kBodyPadding spare bytes in one
  // allocation. Chunked bodies with no length, and oversized ones, grow as they arrive.
  if (length && *length <= kMaxBodyBytes) request_.body.reserve(*length + kBodyPadding);
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  // Going past the limit drops what was kept and sets body_limit to stop parsing. With the body
  // exactly at the limit, one more byte trips it.
  if (request_.body.size() + body.size() > kMaxBodyBytes) {
    body_too_large_ = true;
    request_.body.clear();
    ec = bhttp::error::body_limit;
    return 0;
  }
  request_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
  // Chunk data follows the same limit and buffer as a body with a length; the chunk size is not
  // needed here.
  return on_body_impl(body, ec);
}

}  // namespace korvalin::http
