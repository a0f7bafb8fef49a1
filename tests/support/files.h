#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rpzgen::testing {

/// The whole content of `path`, or nullopt when it cannot be read.
inline std::optional<std::string> readExistingFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

/// The whole content of `path`; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  return readExistingFile(path).value_or("");
}

/// Replaces the content of `path` with `content`; throws when it cannot be written.
inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace rpzgen::testing
