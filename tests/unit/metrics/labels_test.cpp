/*
 * Checks status classes and LabelSets, which turns a Config into fixed lists of model and upstream
 * label names. Configured models come first in config order, then the local model and "other".
 * Each upstream name appears once, followed by "default", "local" and "none". remote maps a
 * requested model name to its model label and the upstream that serves it.
 */
#include "metrics/label_sets.h"
#include "metrics/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin::metrics {
namespace {

TEST(Labels, StatusClassBoundaries) {
  // Codes 101 to 299 are 2xx, the 300s are 3xx and the 400s are 4xx. Codes 0, 500 and everything
  // above, even 999, count as 5xx.
  const std::pair<int, const char*> cases[] = {{0, "5xx"},   {101, "2xx"}, {200, "2xx"}, {299, "2xx"}, {300, "3xx"},
                                               {399, "3xx"}, {400, "4xx"}, {499, "4xx"}, {500, "5xx"}, {599, "5xx"},
                                               {999, "5xx"}};
  for (const auto& [status, label] : cases) EXPECT_EQ(status_class_label(status_class(status)), label) << status;
}

Config two_upstreams() {
  Config config;
  config.llm.model = "local-q4";
  UpstreamConfig a;
  a.name = "alpha";
  a.models = {"m1", "m2"};
  UpstreamConfig b;
  b.name = "beta";
  b.models = {"m3"};
  UpstreamConfig a_again;  // a second entry under a name already used
  a_again.name = "alpha";
  a_again.models = {"m4"};
  config.upstreams = {a, b, a_again};
  return config;
}

TEST(LabelSets, ModelsAndUpstreamsAreTheConfiguredOnesPlusFixedNames) {
  const LabelSets labels(two_upstreams());
  std::vector<std::string> models;
  for (std::size_t i = 0; i < labels.model_count(); ++i) models.push_back(labels.model_name(static_cast<LabelId>(i)));
  // m4 is its own model label even though its upstream entry repeats the name "alpha".
  EXPECT_EQ(models, (std::vector<std::string>{"m1", "m2", "m3", "m4", "local-q4", "other"}));
  std::vector<std::string> upstreams;
  for (std::size_t i = 0; i < labels.upstream_count(); ++i) {
    upstreams.push_back(labels.upstream_name(static_cast<LabelId>(i)));
  }
  // "alpha" appears once although two upstream entries use it.
  EXPECT_EQ(upstreams, (std::vector<std::string>{"alpha", "beta", "default", "local", "none"}));
  EXPECT_EQ(labels.upstream_name(labels.default_upstream()), "default");
  EXPECT_EQ(labels.upstream_name(labels.local_upstream()), "local");
  EXPECT_EQ(labels.upstream_name(labels.no_upstream()), "none");
  EXPECT_EQ(labels.model_name(labels.local_model()), "local-q4");
  EXPECT_EQ(labels.model_name(labels.other_model()), "other");
}

TEST(LabelSets, RemoteModelMapsToItsUpstreamOrToOtherAndDefault) {
  const LabelSets labels(two_upstreams());
  struct Case {
    const char* model;
    const char* model_label;
    const char* upstream_label;
  };
  const Case cases[] = {
      {"m1", "m1", "alpha"},
      {"m3", "m3", "beta"},
      {"m4", "m4", "alpha"},
      {"local-q4", "local-q4", "default"},  // the local model reached remotely: a fallback
      {"gpt-x", "other", "default"},
      {"M1", "other", "default"},  // names are matched exactly
      {"", "other", "default"},
  };
  for (const Case& c : cases) {
    // remote looks the name up exactly; any name not configured, including the empty one, gets
    // "other" and "default".
    const auto remote = labels.remote(c.model);
    EXPECT_EQ(labels.model_name(remote.model), c.model_label) << c.model;
    EXPECT_EQ(labels.upstream_name(remote.upstream), c.upstream_label) << c.model;
  }
}

TEST(LabelSets, NoUpstreamsLeavesTheFixedNames) {
  Config config;
  config.llm.model = "solo";
  const LabelSets labels(config);
  // With no upstreams there are only two models (the local one and "other") and three upstreams
  // (default, local and none).
  EXPECT_EQ(labels.model_count(), 2u);
  EXPECT_EQ(labels.upstream_count(), 3u);
  EXPECT_EQ(labels.upstream_name(labels.remote("anything").upstream), "default");
}

}  // namespace
}  // namespace korvalin::metrics
