#include "http/http1_codec.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/limits.h"
#include "http/response_headers.h"
#include "http/status.h"
#include "util/ascii.h"
#include "util/number_text.h"

namespace korvalin::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// The answer to a body refused for the process-wide budget, in the shape of the proxy's error
// answers.
static_assert(kMaxBufferedBodiesBytes == 256 << 20, "the message below names the limit");
constexpr std::string_view kBodyBudgetSpentBody =
    R"({"error":{"code":"SERVER_BUSY","message":"Server busy: request bodies in progress hold the )"
    R"(256 MiB set aside for them; send this request again shortly"}})";

boost::asio::const_buffer as_buffer(std::string_view data) {
  return {data.data(), data.size()};
}

// The size line that opens a chunk.
void append_chunk_size(std::size_t size, std::string& text) {
  append_number(text, size, 16);
  text += "\r\n";
}

// What Beast waits on in a chunked body when it takes nothing: the line end that closes the
// previous chunk's data, then a chunk-size line. Once that line is complete and Beast still
// waits, the line was the last chunk's and the trailer fields are what it waits for.
bool chunk_line_complete(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  return pending.find("\r\n") != std::string_view::npos;
}

}  // namespace

Http1Codec::Step Http1Codec::receive(std::string_view data) {
  switch (state_) {
    case State::Answering:
      if (closes_after_answer()) return {Event::NeedMore, 0};
      [[fallthrough]];
    case State::Idle:
      begin_request();
      [[fallthrough]];
    case State::Head:
      return receive_head(data);
    case State::Body:
      return receive_body(data);
    case State::Ended:
      break;
  }
  return {Event::NeedMore, 0};
}

void Http1Codec::begin_request() {
  request_ = Request{};
  request_.body_charge = BodyCharge(budget_);
  parser_ = std::make_unique<RequestParser>(request_);
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);  // the parser keeps its own limit, without failing early
  keep_alive_ = true;
  http10_ = false;
  head_request_ = false;
  close_after_ = false;
  expects_continue_ = false;
  in_trailers_ = false;
  head_bytes_ = 0;
  state_ = State::Head;
}

Http1Codec::Step Http1Codec::receive_head(std::string_view data) {
  // Beast applies its header limit to each call alone and takes the complete fields of each, so
  // a head arriving over many reads would pass it. The parser is shown only what is left of
  // kMaxHeaderBytes for this head: a head not complete within that never will be.
  const std::size_t room = kMaxHeaderBytes - head_bytes_;
  const std::string_view window = data.substr(0, room);
  // Not eager: the parse stops after the head, which is judged before any body is read.
  beast::error_code ec;
  const std::size_t used = parser_->put(as_buffer(window), ec);
  head_bytes_ += used;
  if (ec == bhttp::error::need_more || (!ec && !parser_->is_header_done())) {
    if (window.size() == room) return refuse(431, used);
    return {Event::NeedMore, used};
  }
  if (ec == bhttp::error::header_limit) return refuse(431, used);
  if (ec) return refuse(400, used);
  return on_head(used);
}

Http1Codec::Step Http1Codec::on_head(std::size_t consumed) {
  // Beast takes a transfer coding other than chunked for "no body": anything but a single
  // chunked is refused outright.
  if (parser_->bad_transfer_coding()) return refuse(400, consumed);
  // RFC 9112: an HTTP/1.1 request names its host in exactly one Host field.
  if (parser_->bad_host()) return refuse(400, consumed);
  keep_alive_ = parser_->keep_alive();
  http10_ = parser_->http10();
  head_request_ = parser_->head_request();

  const auto length = parser_->content_length();
  if (length && *length > kMaxBodyBytes) {
    // Known to be too long: answered without reading it (and without 100 Continue).
    request_.body_too_large = true;
    close_after_ = true;
    return complete(consumed);
  }
  if (parser_->is_done()) return complete(consumed);

  expects_continue_ = !http10_ && parser_->expects_continue();
  parser_->eager(true);
  state_ = State::Body;
  return {Event::HeadDone, consumed};
}

Http1Codec::Step Http1Codec::receive_body(std::string_view data) {
  if (parser_->chunked()) return receive_chunked(data);
  // A body of known length: Beast takes every byte it is given, up to the end of the body.
  beast::error_code ec;
  const std::size_t used = parser_->put(as_buffer(data), ec);
  if (parser_->budget_spent()) return refuse(503, used);
  if (ec == bhttp::error::body_limit) {
    request_.body_too_large = true;
    close_after_ = true;
    return complete(used);
  }
  if (ec == bhttp::error::need_more || (!ec && !parser_->is_done())) {
    return {Event::NeedMore, used};
  }
  if (ec) return refuse(400, used);
  return complete(used);
}

// Beast waits for a whole chunk-size line, and for the whole trailer section, without any bound
// of its own. It is shown the input a window at a time: chunk data passes through any window,
// and a line that does not end within one never will within the limit.
Http1Codec::Step Http1Codec::receive_chunked(std::string_view data) {
  std::size_t taken = 0;
  for (;;) {
    const std::size_t room = in_trailers_ ? kMaxHeaderBytes : kMaxChunkLineBytes;
    const std::string_view window = data.substr(taken, room);
    // Once Beast has read the zero-size line of the last chunk it takes the line in again with
    // at least two more bytes (its own assertion): a shorter window that starts with it waits,
    // as a message can only end with "0\r\n\r\n".
    if (window.size() < 5 && !window.empty() && window.front() == '0') return {Event::NeedMore, taken};
    beast::error_code ec;
    const std::size_t used = parser_->put(as_buffer(window), ec);
    taken += used;
    if (parser_->budget_spent()) return refuse(503, taken);
    if (ec == bhttp::error::body_limit) {
      request_.body_too_large = true;
      close_after_ = true;
      return complete(taken);
    }
    if (ec && ec != bhttp::error::need_more) return refuse(400, taken);
    if (parser_->is_done()) return complete(taken);
    if (window.size() < room) return {Event::NeedMore, taken};
    if (used > 0) continue;
    // A full window and nothing taken: the line, or the trailer section, is too long.
    if (in_trailers_) return refuse(431, taken);
    if (!chunk_line_complete(window)) return refuse(400, taken);
    in_trailers_ = true;
  }
}

Http1Codec::Step Http1Codec::complete(std::size_t consumed) {
  parser_.reset();
  state_ = close_after_ ? State::Ended : State::Answering;
  return {Event::Request, consumed};
}

Http1Codec::Step Http1Codec::refuse(int status, std::size_t consumed) {
  parser_.reset();
  // Nothing of a refused request is kept until the connection closes.
  std::string().swap(request_.body);
  request_.body_charge.release();
  refusal_status_ = status;
  close_after_ = true;
  state_ = State::Ended;
  return {Event::Refused, consumed};
}

void Http1Codec::encode_continue(GatherBuffer& out) const {
  out.append_text("HTTP/1.1 100 Continue\r\n\r\n");
}

void Http1Codec::encode_refusal(GatherBuffer& out) const {
  Response r;
  r.status = refusal_status_;
  std::string_view body;
  if (refusal_status_ == 503) {
    // Not the client's fault: it is told so, and when to try again.
    body = kBodyBudgetSpentBody;
    r.headers.emplace_back("content-type", "application/json");
    r.headers.emplace_back("retry-after", "1");
  }
  out.append_rendered([&](std::string& text) { http1_head(r, body.size(), false, true, text); });
  out.append_ref(body);
}

bool Http1Codec::encode_response(const Response& response, GatherBuffer& out) {
  if (!response.stream) {
    out.append_rendered([&](std::string& text) {
      http1_head(response, response.body.size(), false, closes_after_answer(), text);
    });
    if (!head_request_) out.append_ref(response.body);
    return false;
  }
  // An HTTP/1.0 client cannot take chunks: the end of the body is the end of the connection.
  if (http10_) close_after_ = true;
  out.append_rendered([&](std::string& text) {
    http1_head(response, std::nullopt, !http10_, closes_after_answer(), text);
  });
  return !head_request_;
}

void Http1Codec::encode_chunk(std::string_view data, GatherBuffer& out) const {
  if (data.empty()) return;
  if (http10_) return out.append_ref(data);
  out.append_rendered([&data](std::string& text) { append_chunk_size(data.size(), text); });
  out.append_ref(data);
  out.append_text("\r\n");
}

void Http1Codec::encode_owned_chunk(std::string data, GatherBuffer& out) const {
  if (data.empty()) return;
  if (!http10_) {
    out.append_rendered([&data](std::string& text) { append_chunk_size(data.size(), text); });
  }
  out.append_owned(std::move(data));
  if (!http10_) out.append_text("\r\n");
}

void Http1Codec::encode_end(GatherBuffer& out) const {
  if (!http10_) out.append_text("0\r\n\r\n");
}

void http1_head(const Response& response, std::optional<std::size_t> content_length, bool chunked,
                bool close, std::string& out) {
  out.reserve(out.size() + 256);  // most heads fit: one allocation at most, none once reused
  out += "HTTP/1.1 ";
  append_number(out, response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (is_connection_header(name) || !ascii::is_safe_field_value(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (content_length) {
    out += "content-length: ";
    append_number(out, *content_length);
    out += "\r\n";
  } else if (chunked) {
    out += "transfer-encoding: chunked\r\n";
  }
  if (close) out += "connection: close\r\n";
  out += "\r\n";
}

}  // namespace korvalin::http
