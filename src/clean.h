#pragma once

#include "domain_list.h"

namespace rpzgen {

/// Each name once, none too long or allow-listed, in ascending byte order; logs four counts.
NameList cleanBadDomains(NameList names);

}  // namespace rpzgen
