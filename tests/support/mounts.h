// SPDX-License-Identifier: MIT
#pragma once

// Mounts that last as long as the object, for tests in a private mount namespace
// (REQUIRE_PRIVATE_MOUNT_NAMESPACE()): nothing outside the test sees them.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace rpzgen::testing {

/// Bind-mounts `source` over `target` for the object's lifetime.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target)
      : target_(target) {
    ok_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path target_;
  bool ok_ = false;
};

/// A tmpfs mounted with `options` on the new directory `mountPoint` for the object's lifetime.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& mountPoint, const std::string& options)
      : mountPoint_(mountPoint) {
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
      error_ = "mount tmpfs on " + mountPoint.string() + ": " + std::strerror(errno);
  }
  ~TmpfsMount() {
    if (error_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  /// Empty when the tmpfs is mounted, else why not.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return mountPoint_; }

 private:
  std::filesystem::path mountPoint_;
  std::string error_;
};

}  // namespace rpzgen::testing
