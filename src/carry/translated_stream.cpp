/*
 * Wraps a local chat-completions stream so the client reads it as a Messages or Responses stream.
 * Each pull reads upstream chunks, counts their tokens from the raw chat text, and feeds them to
 * the translator chosen once at construction. Whatever events come out are handed on; the private
 * helpers only dispatch to that translator through std::visit. State moves from Open to Ending on
 * completion, or to Failed when reading or translating breaks, and either way the upstream body is
 * dropped.
 */
#include "carry/translated_stream.h"

#include "carry/elapsed.h"
#include "log/clip.h"
#include "log/log.h"

namespace korvalin::carry {

namespace {

// Any api other than Responses gets the Messages translator; only Responses takes the custom
// tools.
std::variant<translate::MessagesStream, translate::ResponsesStream> translator(
    const plan::AnswerTranslation& translation) {
  if (translation.api == plan::AnswerApi::Responses) {
    return translate::ResponsesStream(
        translate::ResponsesAnswerOptions{translation.model, translation.custom_tools, translation.input_estimate});
  }
  return translate::MessagesStream(translate::MessagesAnswerOptions{translation.model, translation.input_estimate});
}

}  // namespace

TranslatedStream::TranslatedStream(std::unique_ptr<http_client::Body> upstream,
                                   const plan::AnswerTranslation& translation, std::string model,
                                   std::shared_ptr<RequestTrack> track)
    : upstream_(std::move(upstream)),
      translator_(translator(translation)),
      model_(std::move(model)),
      track_(std::move(track)),
      usage_(usage::Dialect::Chat),
      start_(std::chrono::steady_clock::now()) {}

bool TranslatedStream::feed(std::string_view chunk, std::string& out) {
  return std::visit([&](auto& t) { return t.feed(chunk, out); }, translator_);
}

bool TranslatedStream::finish() {
  return std::visit([](auto& t) { return t.finish(); }, translator_);
}

bool TranslatedStream::complete() const {
  return std::visit([](const auto& t) { return t.complete(); }, translator_);
}

std::string TranslatedStream::fault() const {
  return std::visit([](const auto& t) { return t.fault(); }, translator_);
}

// `out` may already hold events translated before the fault. The failure event is appended after
// them and returned as one chunk, and the Failed state makes the next pull the abnormal end.
http::BodyItem TranslatedStream::fail(std::string message, std::string out) {
  std::visit([&](auto& t) { t.fail(message, out); }, translator_);
  state_ = State::Failed;
  upstream_.reset();  // nothing more is read of it
  return {http::BodyItem::Kind::Chunk, std::move(out)};
}

http::BodyItem TranslatedStream::pull(std::function<void()> wake) {
  using Kind = http::BodyItem::Kind;
  switch (state_) {
    case State::Failed: return {Kind::Error, {}};
    case State::Ending: return {Kind::End, {}};
    case State::Open: break;
  }
  for (;;) {
    // upstream_ is reset only when leaving Open, so it is still held here.
    http::BodyItem item = upstream_->pull(wake);
    switch (item.kind) {
      case Kind::NotReady:
        return item;
      case Kind::Chunk: {
        bytes_read_ += item.data.size();
        // Usage is noted before translation, so tokens a chunk reports still count if that chunk
        // then fails to translate.
        if (auto added = usage_.feed(item.data)) track_->stream_tokens(*added);
        std::string out;
        if (!feed(item.data, out)) {
          log::error(log::kServer, "Local LLM stream unreadable (model={} elapsed={:.1f}s bytes={}): {}", model_,
                     seconds_since(start_), bytes_read_, log::clip(fault()));
          track_->stream_broke(metrics::FailureKind::Decode);
          return fail("the local model's stream could not be read: " + fault(), std::move(out));
        }
        if (complete()) {
          log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                    seconds_since(start_), bytes_read_);
          state_ = State::Ending;
          upstream_.reset();
        }
        // A chunk that yields no event is never handed on empty: the loop reads more, or ends the
        // body if the stream just completed. A non-empty final chunk is returned first, and the
        // next pull ends.
        if (out.empty()) {
          if (state_ == State::Ending) return {Kind::End, {}};
          continue;
        }
        return {Kind::Chunk, std::move(out)};
      }
      case Kind::End: {
        // A complete stream ended the body at its last event; an end before is a fault.
        if (finish() && complete()) return item;
        log::error(log::kServer, "Local LLM stream ended early (model={} elapsed={:.1f}s bytes={}): {}", model_,
                   seconds_since(start_), bytes_read_, log::clip(fault()));
        track_->stream_broke(metrics::FailureKind::Body);
        return fail("the local model's stream ended early: " + fault(), {});
      }
      case Kind::Error: {
        // With no recorded error, a default ClientError is logged and reported.
        http_client::ClientError error = upstream_->error().value_or(http_client::ClientError{});
        log::error(log::kServer,
                   "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                   model_, seconds_since(start_), bytes_read_, error.connect, error.timeout,
                   http_client::describe_error_chain(error));
        track_->stream_broke(error);
        return fail("the local model's stream broke: " + error.description, {});
      }
    }
  }
}

}  // namespace korvalin::carry
