/*
 * Scans a remote call's body with the secret guard and turns the verdict into a GuardStep: empty
 * for a pass, an off or absent guard, or a warning; a refusal for a failed scan or a block; for a
 * redaction, the new body swapped into the call plus a header value, which with_guard_header then
 * adds to whatever answer is sent.
 */
#include "carry/guard_step.h"

#include "log/clip.h"
#include "log/log.h"

namespace korvalin::carry {

namespace {

// The guard's own copy of a rule's name: a finding's is gone with its verdict, the record's must
// last until the request ends.
std::string_view stable_rule_name(const guard::Guard& guard, std::string_view rule) {
  for (const std::string& name : guard.rule_names()) {
    if (name == rule) return name;
  }
  // A literal outlives the request too, so an unlisted rule is noted as "other".
  return "other";
}

void note_findings(const guard::Guard& guard, const guard::Verdict& verdict, RequestTrack& track) {
  metrics::RequestRecord& record = track.record();
  record.guard_action = guard::action_name(verdict.action);
  for (const guard::Finding& f : verdict.findings) record.guard_rules.push_back(stable_rule_name(guard, f.rule));
}

}  // namespace

GuardStep guard_call(const guard::Guard* guard, http_client::Request& call, std::string_view model,
                     RequestTrack& track) {
  // A missing guard or Off mode sends the body unscanned.
  if (guard == nullptr || guard->mode() == guard::Mode::Off) return {};
  guard::Verdict verdict = guard->check(call.body);
  switch (verdict.action) {
    case guard::Action::Pass:
      return {};
    case guard::Action::Failed:
      log::error(log::kGuard, "Secret scan failed (model={}): the request is refused unscanned", log::clip(model));
      return {AppError::make(AppError::Kind::Overloaded,
                             "the secret guard could not scan this request (out of memory); try again"),
              std::nullopt};
    case guard::Action::Redact:
    case guard::Action::Block:
    case guard::Action::Warn:
      break;
  }
  // Reached only for Redact, Block and Warn, so all three are logged and recorded before acting.
  note_findings(*guard, verdict, track);
  log::warn(log::kGuard, "Secrets in request (model={} action={}): {}", log::clip(model),
            guard::action_name(verdict.action), verdict.summary());
  if (verdict.action == guard::Action::Block) {
    return {AppError::make(AppError::Kind::SecretInRequest, verdict.block_message()), std::nullopt};
  }
  if (verdict.action == guard::Action::Warn) return {};
  // Only a redaction reaches here; the call now sends the redacted body.
  call.body = std::move(verdict.body);
  return {std::nullopt, verdict.header_value()};
}

http::Respond with_guard_header(http::Respond respond, std::string value) {
  return [inner = std::move(respond), value = std::move(value)](http::Response response) {
    response.headers.emplace_back("x-korvalin-guard", value);
    inner(std::move(response));
  };
}

}  // namespace korvalin::carry
