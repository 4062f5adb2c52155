#pragma once
// The bounded label values that come from the configuration: the models (every upstream's
// `models` and `llm.model`, all else is "other") and the upstreams (each `upstreams[].name`,
// "default" for server.upstream_url, "local" for the local model, "none" for requests that went
// to neither). Built once at start-up; a client naming random models cannot add a value.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"

namespace korvalin::metrics {

using LabelId = std::uint16_t;

class LabelSets {
 public:
  explicit LabelSets(const Config& config);

  // Where a remote request for `model` is labelled: its model (or other) and the upstream that
  // serves it (the first that lists it, else default).
  struct RemoteLabels {
    LabelId model;
    LabelId upstream;
  };
  RemoteLabels remote(std::string_view model) const;
  LabelId local_model() const { return local_model_; }

  LabelId other_model() const { return static_cast<LabelId>(models_.size() - 1); }
  LabelId default_upstream() const { return static_cast<LabelId>(upstreams_.size() - 3); }
  LabelId local_upstream() const { return static_cast<LabelId>(upstreams_.size() - 2); }
  LabelId no_upstream() const { return static_cast<LabelId>(upstreams_.size() - 1); }

  std::size_t model_count() const { return models_.size(); }
  std::size_t upstream_count() const { return upstreams_.size(); }
  const std::string& model_name(LabelId id) const { return models_[id]; }
  const std::string& upstream_name(LabelId id) const { return upstreams_[id]; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  LabelId add_model(const std::string& name);
  LabelId add_upstream(const std::string& name);

  std::vector<std::string> models_;     // configured models, then "other"
  std::vector<std::string> upstreams_;  // configured names, then default, local, none
  std::unordered_map<std::string, RemoteLabels, Hash, std::equal_to<>> by_model_;
  LabelId local_model_ = 0;
};

}  // namespace korvalin::metrics
