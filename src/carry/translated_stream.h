#pragma once
// The body of a streamed local answer given back in the API the client spoke, when its request
// was translated into chat completions for the local server: the chat stream is fed to the
// Messages or Responses stream translator as it arrives, and the events it completes are handed
// on. Usage is read from the chat stream itself (usage::Dialect::Chat), as the local server
// reported it, never from the translated events, and goes into the request's record as it
// passes, as StreamRelay does.
//
// A chat stream that cannot be translated (a line that is no JSON, an error it reports, an end
// before [DONE]) or that breaks (cut, timed out) gets the translator's failure event (Messages:
// an "error" event; Responses: response.failed) and then an abnormal end, so that a client that
// does not raise on the event still sees its stream fail. Once the translated stream is complete
// the body ends, whatever the local server still sends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "carry/request_track.h"
#include "http/http_types.h"
#include "http_client/client.h"
#include "plan/call_plan.h"
#include "translate/messages_stream.h"
#include "translate/responses_stream.h"
#include "usage/stream_reader.h"

namespace korvalin::carry {

class TranslatedStream : public http::BodySource {
 public:
  // `translation` says into which API; `model` names the local model in log lines; `track`
  // receives the tokens and a failure mid-way.
  TranslatedStream(std::unique_ptr<http_client::Body> upstream, const plan::AnswerTranslation& translation,
                   std::string model, std::shared_ptr<RequestTrack> track);

  http::BodyItem pull(std::function<void()> wake) override;

 private:
  enum class State { Open, Ending, Failed };

  bool feed(std::string_view chunk, std::string& out);
  bool finish();
  bool complete() const;
  std::string fault() const;
  // Appends the failure event with `message` and turns the body to its abnormal end.
  http::BodyItem fail(std::string message, std::string out);

  std::unique_ptr<http_client::Body> upstream_;
  std::variant<translate::MessagesStream, translate::ResponsesStream> translator_;
  std::string model_;
  std::shared_ptr<RequestTrack> track_;
  usage::StreamReader usage_;
  State state_ = State::Open;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace korvalin::carry
