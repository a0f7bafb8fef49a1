// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/files.h"

namespace rpzgen::testing {

/// True once `done` holds, asking every `every` for up to `limit`.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

/// True when the file at `path` holds `text`.
inline bool fileHolds(const std::filesystem::path& path, const std::string& text) {
  return readFile(path).find(text) != std::string::npos;
}

}  // namespace rpzgen::testing
