/*
 * Joins an error's description and each of its causes into one line, with an arrow between them.
 */
#include "http_client/client.h"

namespace korvalin::http_client {

std::string describe_error_chain(const ClientError& error) {
  std::string text = error.description;
  for (const std::string& cause : error.causes) {
    text += " \u2192 ";
    text += cause;
  }
  return text;
}

}  // namespace korvalin::http_client
