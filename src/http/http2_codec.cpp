#include "http/http2_codec.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "http/limits.h"
#include "http/request_target.h"
#include "http/response_headers.h"
#include "util/ascii.h"

namespace korvalin::http {

namespace {

// Request bodies are held back by flow control: a stream may send this much of its body before
// it is admitted, which every open stream may do at once within half the connection's ceiling.
constexpr std::int32_t kWaitingStreamWindow = 16 << 10;
// An admitted stream's window, acknowledged as its bytes arrive.
constexpr std::int32_t kAdmittedStreamWindow = 1 << 20;
// Room for the bodies of admitted streams: what is left of the ceiling once every stream has
// sent its waiting window. Each admitted stream takes its declared length, or a whole body.
constexpr std::size_t kAdmissionRoom =
    Http2Codec::kMaxBufferedBodyBytes - Http2Codec::kMaxConcurrentStreams * kWaitingStreamWindow;
static_assert(kAdmissionRoom >= kMaxBodyBytes, "a whole body must always be admissible");
// Twice the ceiling. Body bytes are acknowledged only once released, and nghttp2 sends
// WINDOW_UPDATE once half the window has been acknowledged; with at most the ceiling held, the
// client is never left without connection window for the admitted streams.
constexpr std::int32_t kConnectionWindow = 16 << 20;
static_assert(kConnectionWindow / 2 >= Http2Codec::kMaxBufferedBodyBytes);

std::string_view as_view(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string failure(const char* what, long code) {
  return std::string(what) + ": " + nghttp2_strerror(static_cast<int>(code));
}

}  // namespace

struct Http2Codec::Stream {
  std::int32_t id = 0;
  // Where its body's time runs from: the stream's opening, then its admission, since a stream
  // waiting for window is held back by the connection, not by its client.
  Http2Codec::Clock::time_point body_since;
  Request request;
  std::size_t header_bytes = 0;
  bool dispatched = false;
  std::optional<std::size_t> content_length;  // as declared; nghttp2 holds the body to it
  // Given its window: its bytes are acknowledged at stream level as they arrive.
  bool admitted = false;
  std::size_t reserved = 0;  // its share of kAdmissionRoom, while admitted and incomplete
  // Reset before its request was complete (its body took too long, or found no room); the
  // reset is on its way and nothing the stream receives meanwhile is kept.
  bool abandoned = false;
  bool responded = false;
  bool head_request = false;
  // The answer being sent: a fixed body, or a streamed one with its current chunk.
  std::string body;
  std::size_t body_offset = 0;
  std::shared_ptr<BodySource> source;
  std::shared_ptr<const void> keep;  // the answer's own, dropped with the stream
  bool deferred = false;  // the data provider is waiting for the source's wake
  bool parked = false;    // the data provider waits for the socket write to complete
  // The dispatched request's signal, while its answer is not complete: a stream that goes
  // with it still set (reset, or the connection closed) tells the handler its client left.
  std::shared_ptr<CancelSignal> cancel;

  ~Stream() {
    if (cancel) cancel->fire();
  }
};

struct Http2Codec::Callbacks {
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Codec*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (self->buffered_ >= kMaxBufferedBodyBytes) {
      // No Stream: its header fields and data are ignored until the reset closes it.
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    stream->body_since = self->owner_.now();
    stream->request.body_charge = BodyCharge(self->budget_);
    self->streams_.emplace(frame->hd.stream_id, std::move(stream));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Http2Codec*>(user);
    Stream* stream = self->find(frame->hd.stream_id);
    if (!stream || stream->dispatched || stream->abandoned ||
        frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    stream->header_bytes += namelen + valuelen;
    // nghttp2 answers this with RST_STREAM INTERNAL_ERROR for the stream alone.
    if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const auto n = as_view(name, namelen);
    const auto v = as_view(value, valuelen);
    if (n == ":method") {
      stream->request.method = std::string(v);
      stream->head_request = v == "HEAD";
    } else if (n == ":path") {
      TargetParts parts = split_target(v);
      stream->request.path = std::move(parts.path);
      stream->request.query = std::move(parts.query);
    } else if (n == ":authority") {
      // What HTTP/1.1 calls Host; handlers read it under that name.
      stream->request.headers.emplace_back("host", std::string(v));
    } else if (!n.empty() && n.front() != ':') {
      if (n == "content-length") {
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        if (ec == std::errc{} && end == v.data() + v.size()) stream->content_length = length;
      }
      stream->request.headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  // Every byte given here is acknowledged at connection level exactly once: at once when it is
  // not kept, else when its body is handed over or dropped. The body limit: bytes past it are
  // dropped and the request is flagged; the stream's window keeps running, so the client
  // finishes sending and nothing more is kept. The ceilings on what bodies hold together are
  // checked as the bytes arrive, whatever flow control let through: a stream whose bytes find
  // no room, on the connection or in the process, is refused.
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Codec*>(user);
    Stream* stream = self->find(id);
    if (!stream || stream->dispatched || stream->abandoned) {
      self->acknowledge(len);
      return 0;
    }
    if (stream->admitted) nghttp2_session_consume_stream(self->session_, id, len);
    Request& r = stream->request;
    if (r.body_too_large) {
      self->acknowledge(len);
      return 0;
    }
    if (r.body.size() + len > kMaxBodyBytes) {
      self->drop_body(*stream);
      r.body_too_large = true;
      self->acknowledge(len);
      return 0;
    }
    if (!self->make_room(*stream, len) || !r.body_charge.grow(len)) {
      self->abandon(*stream, NGHTTP2_REFUSED_STREAM);
      self->acknowledge(len);
      return 0;
    }
    if (r.body.empty()) {
      r.body.reserve(std::min<std::size_t>(len * 4, kMaxBodyBytes) + kBodyPadding);
    }
    r.body.append(reinterpret_cast<const char*>(data), len);
    self->buffered_ += len;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Codec*>(user);
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends) {
      if (Stream* stream = self->find(frame->hd.stream_id)) self->dispatch(*stream);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    // A reset or finished stream: its answer and streamed body go at once, which cancels the
    // transfer behind a streamed body. Our END_STREAM went out only if the answer is complete.
    auto* self = static_cast<Http2Codec*>(user);
    Stream* stream = self->find(id);
    const bool dispatched = stream && stream->dispatched;
    if (stream) {
      self->drop_body(*stream);
      if (nghttp2_session_get_stream_local_close(session, id) == 1) stream->cancel.reset();
    }
    self->streams_.erase(id);
    if (dispatched) self->owner_.on_request_closed(id);
    return 0;
  }

  // nghttp2 asks for the next DATA payload. A streamed body is pulled here, that is, only
  // while output is being produced, which happens after the previous write completed.
  static ssize_t on_read_data(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* flags,
                              nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Http2Codec*>(user);
    auto* stream = static_cast<Stream*>(source->ptr);
    while (stream->body_offset == stream->body.size()) {
      if (!stream->source) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // Streamed bodies are pulled for about kWriteBatch bytes in all per socket write: what is
      // ready goes out in one write, the next items are taken only once it has completed, so a
      // slow client holds its sources back and an error can never overtake data already
      // produced.
      if (self->pulled_bytes_ >= kWriteBatch) {
        stream->parked = true;
        self->parked_.push_back(stream->id);
        return NGHTTP2_ERR_DEFERRED;
      }
      BodyItem item = self->pull(*stream);
      switch (item.kind) {
        case BodyItem::Kind::Chunk:
          if (item.data.empty()) break;  // nothing to send: ask again
          self->pulled_bytes_ += item.data.size();
          stream->body = std::move(item.data);
          stream->body_offset = 0;
          break;
        case BodyItem::Kind::End:
          stream->source.reset();
          stream->body.clear();
          stream->body_offset = 0;
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        case BodyItem::Kind::NotReady:
          stream->deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        case BodyItem::Kind::Error:
          // RST_STREAM with INTERNAL_ERROR: the client sees the body break off. The answer
          // broke on our side; the client did not leave.
          stream->source.reset();
          stream->cancel.reset();
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
    const std::size_t n = std::min(length, stream->body.size() - stream->body_offset);
    std::memcpy(buf, stream->body.data() + stream->body_offset, n);
    stream->body_offset += n;
    if (stream->body_offset == stream->body.size() && !stream->source) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Codec::Http2Codec(Owner& owner, BodyBudget& budget) : owner_(owner), budget_(budget) {}

Http2Codec::~Http2Codec() {
  if (session_) nghttp2_session_del(session_);
}

Result<std::unique_ptr<Http2Codec>, std::string> Http2Codec::create(Owner& owner, BodyBudget& budget) {
  std::unique_ptr<Http2Codec> codec(new Http2Codec(owner, budget));
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return Err{failure("callbacks", rv)};
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  nghttp2_option* option = nullptr;
  if (int rv = nghttp2_option_new(&option); rv != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Err{failure("options", rv)};
  }
  // WINDOW_UPDATE only for what is acknowledged: see on_data_chunk and admit().
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_server_new2(&codec->session_, cbs, codec.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Err{failure("session", rv)};

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWaitingStreamWindow)},
  }};
  if (int rv = nghttp2_submit_settings(codec->session_, NGHTTP2_FLAG_NONE, settings.data(),
                                       settings.size());
      rv != 0) {
    return Err{failure("settings", rv)};
  }
  if (int rv = nghttp2_session_set_local_window_size(codec->session_, NGHTTP2_FLAG_NONE, 0,
                                                     kConnectionWindow);
      rv != 0) {
    return Err{failure("connection window", rv)};
  }
  return codec;
}

Result<void, std::string> Http2Codec::receive(std::string_view bytes) {
  const auto rv = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) return Err{failure("receive", rv)};
  admit();
  return {};
}

Result<void, std::string> Http2Codec::take_output(std::string& out) {
  out.clear();
  while (out.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Err{failure("send", n)};
    if (n == 0) break;
    // The pointer is valid only until the next call: copy now.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return {};
}

void Http2Codec::write_completed() {
  pulled_bytes_ = 0;
  for (std::int32_t id : parked_) {
    Stream* stream = find(id);
    if (!stream || !stream->parked) continue;
    stream->parked = false;
    nghttp2_session_resume_data(session_, id);
  }
  parked_.clear();
}

bool Http2Codec::submit_response(std::int32_t id, Response response) {
  Stream* stream = find(id);
  if (!stream || stream->responded) return false;  // reset by the client meanwhile, or answered
  stream->responded = true;
  stream->keep = std::move(response.keep);

  const std::string status = std::to_string(response.status);
  const std::string length = std::to_string(response.body.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 2);
  nva.push_back(make_nv(":status", status));
  for (const auto& [name, value] : response.headers) {
    if (!is_connection_header(name) && ascii::is_safe_field_value(value)) nva.push_back(make_nv(name, value));
  }
  if (!response.stream) nva.push_back(make_nv("content-length", length));

  const bool has_data = !stream->head_request && (response.stream || !response.body.empty());
  int rv = 0;
  if (!has_data) {
    rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
  } else {
    if (response.stream) {
      stream->source = std::move(response.stream);
    } else {
      stream->body = std::move(response.body);
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream;
    provider.read_callback = &Callbacks::on_read_data;
    rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
  }
  if (rv != 0) {
    stream->source.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
  return true;
}

bool Http2Codec::resume(std::int32_t id) {
  // The stream may have been reset while its body was waiting.
  Stream* stream = find(id);
  if (!stream || !stream->deferred) return false;
  stream->deferred = false;
  nghttp2_session_resume_data(session_, id);
  return true;
}

void Http2Codec::reset(std::int32_t id, std::uint32_t error_code) {
  Stream* stream = find(id);
  if (!stream) return;  // closed already
  stream->source.reset();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error_code);
}

void Http2Codec::shut_down() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

bool Http2Codec::should_close() const {
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

bool Http2Codec::has_streams() const { return !streams_.empty(); }

std::optional<Http2Codec::Clock::time_point> Http2Codec::body_deadline() const {
  std::optional<Clock::time_point> oldest;
  for (const auto& [id, stream] : streams_) {
    if (stream->dispatched || stream->abandoned) continue;
    if (!oldest || stream->body_since < *oldest) oldest = stream->body_since;
  }
  if (!oldest) return std::nullopt;
  return *oldest + kIdleTimeout;
}

std::size_t Http2Codec::expire_bodies(Clock::time_point now) {
  std::size_t expired = 0;
  for (auto& [id, stream] : streams_) {
    if (stream->dispatched || stream->abandoned || now - stream->body_since < kIdleTimeout) continue;
    abandon(*stream, NGHTTP2_CANCEL);
    ++expired;
  }
  admit();
  return expired;
}

Http2Codec::Stream* Http2Codec::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Codec::dispatch(Stream& stream) {
  if (stream.dispatched || stream.abandoned) return;
  stream.dispatched = true;
  stream.cancel = stream.request.cancel;
  // The handler holds the body from here on: the connection takes more.
  buffered_ -= stream.request.body.size();
  acknowledge(stream.request.body.size());
  leave_admission(stream);
  // Room for the JSON parser to read the body in place.
  if (stream.request.body.capacity() < stream.request.body.size() + kBodyPadding) {
    stream.request.body.reserve(stream.request.body.size() + kBodyPadding);
  }
  owner_.on_request(stream.id, std::move(stream.request));
}

// Releases what an incomplete request had received.
void Http2Codec::drop_body(Stream& stream) {
  if (stream.dispatched) return;
  buffered_ -= stream.request.body.size();
  acknowledge(stream.request.body.size());
  std::string().swap(stream.request.body);
  stream.request.body_charge.release();
  leave_admission(stream);
}

void Http2Codec::acknowledge(std::size_t bytes) {
  if (bytes > 0) nghttp2_session_consume_connection(session_, bytes);
}

// The stream holds no more of kAdmissionRoom: its body is complete or dropped.
void Http2Codec::leave_admission(Stream& stream) {
  reserved_ -= stream.reserved;
  stream.reserved = 0;
}

// Gives streams their window, in the order they opened, while their bodies fit in
// kAdmissionRoom. A stream waits until every earlier one is admitted, so a large body is not
// overtaken for ever. The earliest incomplete stream is admitted whenever the streams before it
// are done, and it can always finish: the connection cannot fill up with bodies none of which
// completes, as it could if window were granted to whichever stream sent first.
void Http2Codec::admit() {
  for (auto& [id, stream] : streams_) {
    if (stream->admitted || stream->dispatched || stream->abandoned) continue;
    const std::size_t need = std::min(stream->content_length.value_or(kMaxBodyBytes), kMaxBodyBytes);
    if (reserved_ + need > kAdmissionRoom) return;
    stream->admitted = true;
    stream->reserved = need;
    stream->body_since = owner_.now();
    reserved_ += need;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, id, kAdmittedStreamWindow);
    // What it sent while waiting counts against the window it now has.
    nghttp2_session_consume_stream(session_, id, stream->request.body.size());
  }
}

// Ends an incomplete request with RST_STREAM. The stream stays until the reset is sent; nothing
// it receives meanwhile is kept.
void Http2Codec::abandon(Stream& stream, std::uint32_t error_code) {
  stream.abandoned = true;
  drop_body(stream);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
}

// Whether `len` more body bytes for `stream` fit under kMaxBufferedBodyBytes, once the streams
// opened after it that hold body bytes have been refused, the latest first, as far as it takes.
// The earliest streams keep their place, so the request a connection began first can always
// complete (one body never fills the connection), and a client's retry of a refused stream,
// being a new stream, is the first to go when room runs short again.
bool Http2Codec::make_room(const Stream& stream, std::size_t len) {
  for (auto it = streams_.rbegin();
       buffered_ + len > kMaxBufferedBodyBytes && it != streams_.rend() && it->first > stream.id; ++it) {
    Stream& later = *it->second;
    if (later.dispatched || later.abandoned || later.request.body.empty()) continue;
    abandon(later, NGHTTP2_REFUSED_STREAM);  // the stream stays in streams_ until the reset is out
  }
  return buffered_ + len <= kMaxBufferedBodyBytes;
}

BodyItem Http2Codec::pull(Stream& stream) {
  try {
    return stream.source->pull(owner_.wake_for(stream.id));
  } catch (...) {
    return BodyItem{BodyItem::Kind::Error, {}};
  }
}

}  // namespace korvalin::http
