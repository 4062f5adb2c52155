#include "http_client/client_codec.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "http_client/basic_auth.h"
#include "http_client/redirect.h"
#include "util/ascii.h"
#include "util/number_text.h"

namespace korvalin::http_client {

namespace {

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (ascii::iequals(field.first, name)) return true;
  }
  return false;
}

bool is_interim(int status) { return status >= 100 && status < 200 && status != 101; }

bool is_final(int status) { return status >= 200 && status <= 599; }

std::string_view method_text(OutgoingRequest::Method method) {
  switch (method) {
    case OutgoingRequest::Method::Get: return "GET ";
    case OutgoingRequest::Method::Post: return "POST ";
    case OutgoingRequest::Method::Head: return "HEAD ";
  }
  return "GET ";
}

}  // namespace

void encode_request_head(const OutgoingRequest& outgoing, std::string& out) {
  const Url& url = outgoing.url;
  const Request& request = outgoing.request;
  const Headers& headers = request.headers;
  const bool with_body = outgoing.method == OutgoingRequest::Method::Post;
  out += method_text(outgoing.method);
  if (outgoing.absolute_form) {
    out += url.absolute();
  } else {
    out += url.target;
  }
  out += " HTTP/1.1\r\n";
  if (!has_header(headers, "host")) {
    out += "Host: ";
    out += url.authority();
    out += "\r\n";
  }
  if (url.has_userinfo && outgoing.send_credentials && !has_header(headers, "authorization")) {
    out += "Authorization: ";
    out += basic_authorization(url.user, url.password);
    out += "\r\n";
  }
  if (!outgoing.proxy_authorization.empty()) {
    out += "Proxy-Authorization: ";
    out += outgoing.proxy_authorization;
    out += "\r\n";
  }
  if (!has_header(headers, "accept")) out += "Accept: */*\r\n";
  // The body is read as text (its usage counted, errors logged): it is asked for uncompressed,
  // and decoded by the exchange when a server compresses it all the same.
  out += "Accept-Encoding: identity\r\n";
  for (const auto& [name, value] : headers) {
    if (ascii::iequals(name, "accept-encoding")) continue;
    if (!outgoing.send_credentials && is_credential_header(name, request.credential_headers)) continue;
    if (!with_body && ascii::iequals(name, "content-length")) continue;
    out += name;
    out += ':';
    if (!value.empty()) {
      out += ' ';
      out += value;
    }
    out += "\r\n";
  }
  if (with_body && !has_header(headers, "content-length")) {
    out += "Content-Length: ";
    append_number(out, request.body.size(), 10);
    out += "\r\n";
  }
  out += "\r\n";
}

void encode_connect_head(std::string_view host_port, std::string_view proxy_authorization, std::string& out) {
  out += "CONNECT ";
  out += host_port;
  out += " HTTP/1.1\r\nHost: ";
  out += host_port;
  out += "\r\n";
  if (!proxy_authorization.empty()) {
    out += "Proxy-Authorization: ";
    out += proxy_authorization;
    out += "\r\n";
  }
  out += "\r\n";
}

bool may_send_again(bool reused, bool sent_again, bool any_bytes) { return reused && !sent_again && !any_bytes; }

std::optional<TransferFailure> failure_at_close(const ConnectionEnd& end, std::string_view read_error) {
  auto recv_failure = [&] { return TransferFailure{FailureCode::RecvError, fmt::format("Recv failure: {}", read_error)}; };
  if (!end.any_bytes) {
    if (!end.clean) return recv_failure();
    return TransferFailure{FailureCode::GotNothing, "Empty reply from server"};
  }
  if (!end.clean) return recv_failure();
  if (!end.head_done) {
    return TransferFailure{FailureCode::RecvError, "Connection died before the response head was complete"};
  }
  if (end.runs_to_close) return std::nullopt;
  if (const auto length = end.declared_length) {
    return TransferFailure{FailureCode::PartialFile,
                           fmt::format("transfer closed with {} bytes remaining to read",
                                       *length - std::min(*length, end.body_bytes))};
  }
  return TransferFailure{FailureCode::PartialFile, "transfer closed with outstanding read data remaining"};
}

void ClientCodec::begin(const OutgoingRequest& outgoing, std::string& out) {
  out.clear();
  encode_request_head(outgoing, out);
  parser_.reset();
  starved_at_ = kNotStarved;
  expects_body_ = outgoing.method != OutgoingRequest::Method::Head;
  any_bytes_ = false;
  body_bytes_ = 0;
  ended_.reset();
}

ClientCodec::Step ClientCodec::parse(std::span<char> data) {
  if (ended_) [[unlikely]] return *ended_;
  starved_at_ = kNotStarved;
  if (!data.empty()) any_bytes_ = true;
  std::size_t consumed = 0;
  for (;;) {
    if (parser_ && parser_->is_done()) {
      return end(Step{Event::Done, consumed, {}, parser_->keep_alive() && consumed == data.size()});
    }
    if (consumed == data.size()) return starve(data, consumed);
    if (!parser_) {
      parser_.emplace(static_cast<ResponseParser::Events&>(*this));
      // The put that completes the head stops there; past it, each put takes one piece of the
      // body (and whatever framing follows it up to the next piece: see on_parsed_body).
      parser_->eager(false);
      if (!expects_body_) parser_->skip(true);
    }
    const boost::asio::mutable_buffer bytes(data.data() + consumed, data.size() - consumed);
    if (!parser_->is_header_done()) {
      if (!parser_->admit_head(bytes)) return starve(data, consumed);
    } else if (!parser_->admit_body({data.data() + consumed, data.size() - consumed})) {
      return starve(data, consumed);
    }
    head_seen_ = false;
    piece_taken_ = false;
    boost::beast::error_code ec;
    const std::size_t used = parser_->put(bytes, ec);
    consumed += used;
    if (piece_taken_) {
      body_bytes_ += piece_.size();
      // The parse ran on past the piece and out of bytes: the next call needs more.
      if (ec == boost::beast::http::error::need_more) starved_at_ = data.size() - consumed;
      return Step{Event::Body, consumed, piece_};
    }
    if (ec) {
      if (ec == boost::beast::http::error::need_more) return starve(data, consumed);
      return fail(TransferFailure{FailureCode::WeirdServerReply, ec.message()}, consumed);
    }
    if (head_seen_) return on_head(consumed);
    if (used == 0) return starve(data, consumed);
  }
}

ClientCodec::Step ClientCodec::on_head(std::size_t consumed) {
  const int status = parser_->head().status;
  if (is_interim(status)) {
    parser_.reset();  // an interim answer has no body: the next answer follows at once
    if (++interims_ <= kMaxInterimAnswers) return Step{Event::Interim, consumed};
    TransferFailure refusal{FailureCode::WeirdServerReply,
                            fmt::format("the upstream sent more than {} interim (1xx) answers", kMaxInterimAnswers)};
    refusal.refused = true;
    return fail(std::move(refusal), consumed);
  }
  if (!is_final(status)) {
    TransferFailure refusal{
        FailureCode::WeirdServerReply,
        fmt::format("the upstream answered with status {}, which is no final answer (200-599)", status)};
    refusal.refused = true;
    return fail(std::move(refusal), consumed);
  }
  parser_->eager(true);
  return Step{Event::Head, consumed};
}

ClientCodec::Step ClientCodec::starve(std::span<char> data, std::size_t consumed) {
  starved_at_ = data.size() - consumed;
  return Step{Event::NeedMore, consumed};
}

ClientCodec::Step ClientCodec::end_of_input(bool clean, std::string_view read_error) {
  if (ended_) return *ended_;
  const bool head_done = parser_ && parser_->is_header_done();
  const ConnectionEnd end_state{clean,
                                any_bytes_,
                                head_done,
                                head_done && parser_->need_eof(),
                                declared_length(),
                                body_bytes_};
  if (auto failure = failure_at_close(end_state, read_error)) return fail(std::move(*failure), 0);
  boost::beast::error_code ignored;  // a body that runs to the close ends there without fault
  parser_->put_eof(ignored);
  return end(Step{Event::Done, 0, {}, false});
}

void ClientCodec::on_parsed_head(ResponseHead&, boost::beast::error_code&) { head_seen_ = true; }

// One piece per put: a second is left for the next, so that each comes back as its own step
// while the parse runs on through the framing between them.
void ClientCodec::on_parsed_body(std::string_view data, boost::beast::error_code& ec) {
  if (piece_taken_) {
    ec = boost::beast::http::error::need_buffer;
    return;
  }
  piece_taken_ = true;
  piece_ = data;
}

ClientCodec::Step ClientCodec::fail(TransferFailure failure, std::size_t consumed) {
  failure_ = std::move(failure);
  starved_at_ = kNotStarved;
  ended_ = Step{Event::Fail, 0};
  return Step{Event::Fail, consumed};
}

ClientCodec::Step ClientCodec::end(Step step) {
  starved_at_ = kNotStarved;
  ended_ = step;
  ended_->consumed = 0;
  return step;
}

}  // namespace korvalin::http_client
