#include "zone.h"

namespace rpzgen {

std::string renderZone(const namedConfigStruct&) { return {}; }

std::optional<std::string> buildBindResponsePolicyFile(const namedConfigStruct&,
                                                       const std::string&) {
  return std::nullopt;
}

}  // namespace rpzgen
