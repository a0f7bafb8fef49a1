#include "settings.h"

#include <cstdlib>

namespace rpzgen {

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

InitResult initialize(const InitInput&) {
  InitResult result;
  result.settings.emplace();
  result.settings->outputPath = "./response-policy.bind";
  return result;
}

}  // namespace rpzgen
