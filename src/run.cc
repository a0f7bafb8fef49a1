#include "run.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "clean.h"
#include "http_client.h"
#include "log.h"
#include "retrieval.h"
#include "settings.h"
#include "zone.h"

namespace rpzgen {

int run(int argc, char** argv) {
  initHttpLibrary();

  InitInput input;
  input.env = processEnvironment();
  input.programName = argc > 0 ? argv[0] : "rpzgen";
  for (int i = 1; i < argc; ++i) input.args.emplace_back(argv[i]);
  input.now = std::chrono::system_clock::now();

  InitResult init = initialize(input);
  if (!init.settings) return init.exitStatus;
  Settings& settings = *init.settings;

  RetrievalResult retrieved = getListData(settings.timeouts);
  if (!retrieved.anySourceFetched) {
    // An outage must not switch blocking off by overwriting the zone with an empty one.
    logf("[FATAL] No blocklist could be downloaded; leaving %s unchanged\n",
         settings.outputPath.c_str());
    return 1;
  }

  settings.zone.BadDomains = cleanBadDomains(std::move(retrieved.list.names));

  if (auto error = buildBindResponsePolicyFile(settings.zone, settings.outputPath)) {
    logger().log(*error);
    return 1;
  }
  return 0;
}

}  // namespace rpzgen
