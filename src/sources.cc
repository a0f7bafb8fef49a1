#include "sources.h"

namespace rpzgen {

const std::span<const std::string> simpleListURLs;
const std::span<const std::string> complexListURLs;

std::string getData(std::span<const std::string>, const ClientTimeouts&) { return {}; }

}  // namespace rpzgen
