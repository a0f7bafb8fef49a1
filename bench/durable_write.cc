// SPDX-License-Identifier: MIT
// Writes SIZE bytes to PATH the way rpzgen replaces its zone file: a new temporary file beside
// PATH, one write, fsync, rename over PATH, fsync of the directory, and prints the seconds that
// took. bench/run-whole adds them to the download floor as the part of the whole job that no
// run can skip. Making the bytes is not timed: a run makes its zone text in its own time.
//
//   durable_write SIZE PATH
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "durable_write: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: durable_write SIZE PATH\n");
    return 2;
  }
  const std::size_t size = std::strtoull(argv[1], nullptr, 10);
  const std::string path = argv[2];
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string temporary = directory + ".durable_write." + std::to_string(::getpid());

  // Zone-like lines, so that the bytes are as ordinary as the zone's.
  constexpr std::string_view kLine = "\nads.example.org\t\tIN\tCNAME\tblocked.example.com.";
  const auto text = std::make_unique_for_overwrite<char[]>(size);
  for (std::size_t at = 0; at < size; at += kLine.size()) {
    std::memcpy(text.get() + at, kLine.data(), std::min(kLine.size(), size - at));
  }

  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", temporary);
  for (std::size_t at = 0; at < size;) {
    const ssize_t written = ::write(fd, text.get() + at, size - at);
    if (written <= 0) fail("write", temporary);
    at += static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0) fail("fsync", temporary);
  if (::close(fd) != 0) fail("close", temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("rename", path);
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) fail("fsync", directory);
  ::close(dir);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  return 0;
}
