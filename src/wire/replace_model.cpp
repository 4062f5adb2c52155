#include "wire/replace_model.h"

#include "json/value.h"
#include "wire/json_path.h"

namespace korvalin::wire {

void replace_model(std::string& body, std::size_t model_index, std::string_view model) {
  const PathStep step{true, model_index, "model"};
  const std::size_t start = value_start(body, {&step, 1});
  const std::size_t end = value_end(body, start);
  std::string value;
  json::write_string(model, value);
  body.replace(start, end - start, value);
}

}  // namespace korvalin::wire
