#include "http/http2_codec.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "http/limits.h"
#include "http/request_target.h"
#include "http/response_headers.h"
#include "util/ascii.h"

namespace korvalin::http {

namespace {

constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;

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
  Http2Codec::Clock::time_point opened;
  Request request;
  std::size_t header_bytes = 0;
  bool dispatched = false;
  bool expired = false;  // reset for a body that took too long; the reset is on its way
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
    stream->opened = self->owner_.now();
    self->streams_.emplace(frame->hd.stream_id, std::move(stream));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Http2Codec*>(user);
    Stream* stream = self->find(frame->hd.stream_id);
    if (!stream || stream->dispatched || stream->expired ||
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
      stream->request.headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  // The body limit: bytes past it are dropped and the request is flagged; flow control keeps
  // running (nghttp2 acknowledges the data by itself), so nothing more is kept.
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Codec*>(user);
    Stream* stream = self->find(id);
    if (!stream || stream->dispatched || stream->expired) return 0;
    Request& r = stream->request;
    if (r.body_too_large) return 0;
    if (r.body.size() + len > kMaxBodyBytes) {
      self->drop_body(*stream);
      r.body_too_large = true;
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

Http2Codec::Http2Codec(Owner& owner) : owner_(owner) {}

Http2Codec::~Http2Codec() {
  if (session_) nghttp2_session_del(session_);
}

Result<std::unique_ptr<Http2Codec>, std::string> Http2Codec::create(Owner& owner) {
  std::unique_ptr<Http2Codec> codec(new Http2Codec(owner));
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return Err{failure("callbacks", rv)};
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  const int rv = nghttp2_session_server_new(&codec->session_, cbs, codec.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Err{failure("session", rv)};

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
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
    if (stream->dispatched || stream->expired) continue;
    if (!oldest || stream->opened < *oldest) oldest = stream->opened;
  }
  if (!oldest) return std::nullopt;
  return *oldest + kIdleTimeout;
}

std::size_t Http2Codec::expire_bodies(Clock::time_point now) {
  std::size_t expired = 0;
  for (auto& [id, stream] : streams_) {
    if (stream->dispatched || stream->expired || now - stream->opened < kIdleTimeout) continue;
    // The stream stays until the reset is sent; nothing it receives meanwhile is kept.
    stream->expired = true;
    drop_body(*stream);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    ++expired;
  }
  return expired;
}

Http2Codec::Stream* Http2Codec::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Codec::dispatch(Stream& stream) {
  if (stream.dispatched || stream.expired) return;
  stream.dispatched = true;
  stream.cancel = stream.request.cancel;
  buffered_ -= stream.request.body.size();  // the handler holds it from here on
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
  std::string().swap(stream.request.body);
}

BodyItem Http2Codec::pull(Stream& stream) {
  try {
    return stream.source->pull(owner_.wake_for(stream.id));
  } catch (...) {
    return BodyItem{BodyItem::Kind::Error, {}};
  }
}

}  // namespace korvalin::http
