#include "metrics/label_sets.h"

#include <algorithm>

namespace korvalin::metrics {

LabelSets::LabelSets(const Config& config) {
  std::vector<LabelId> upstream_of;
  for (const UpstreamConfig& u : config.upstreams) upstream_of.push_back(add_upstream(u.name));
  // Appended last, in this order: the accessors count back from the end.
  upstreams_.push_back("default");
  upstreams_.push_back("local");
  upstreams_.push_back("none");

  const LabelId default_id = default_upstream();
  for (std::size_t i = 0; i < config.upstreams.size(); ++i) {
    for (const std::string& model : config.upstreams[i].models) {
      // The first upstream listing a model serves it, as in the proxy's own choice.
      by_model_.try_emplace(model, RemoteLabels{add_model(model), upstream_of[i]});
    }
  }
  local_model_ = add_model(config.llm.model);
  // The local model asked for by name goes remote only through a fallback: its default upstream.
  by_model_.try_emplace(config.llm.model, RemoteLabels{local_model_, default_id});
  models_.push_back("other");
}

LabelId LabelSets::add_model(const std::string& name) {
  auto it = std::find(models_.begin(), models_.end(), name);
  if (it != models_.end()) return static_cast<LabelId>(it - models_.begin());
  models_.push_back(name);
  return static_cast<LabelId>(models_.size() - 1);
}

LabelId LabelSets::add_upstream(const std::string& name) {
  auto it = std::find(upstreams_.begin(), upstreams_.end(), name);
  if (it != upstreams_.end()) return static_cast<LabelId>(it - upstreams_.begin());
  upstreams_.push_back(name);
  return static_cast<LabelId>(upstreams_.size() - 1);
}

LabelSets::RemoteLabels LabelSets::remote(std::string_view model) const {
  if (auto it = by_model_.find(model); it != by_model_.end()) return it->second;
  return {other_model(), default_upstream()};
}

}  // namespace korvalin::metrics
