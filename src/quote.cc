#include "quote.h"

namespace rpzgen {

std::string quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace rpzgen
