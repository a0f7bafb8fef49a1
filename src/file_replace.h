// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rpzgen {

/// Why a file could not be written: the step that failed and its system error number.
struct FileWriteError {
  enum class Step { kOpen, kWrite };
  Step step = Step::kOpen;
  /// The errno value, or 0 for a write that stored fewer bytes without reporting an error.
  int error = 0;
};

/// The system's description of `error` ("short write" for 0).
std::string describeFileError(int error);

/// Who may write at `path`, for a refused write: the owner, group and mode of the file (or
/// of its directory when the file is missing) and the process's user, as
/// "owned by root:root, mode 0644; this run is the user rpzgen", or the owner of a link that
/// is not followed; empty when unknown.
std::string describeWriteAccess(const std::string& path);

/// Replaces the file at `path` with `contents`, returning nullopt on success.
///
/// The text goes to a new temporary file beside the target (symbolic links at `path` are
/// followed to their final target, which is created when missing, except a link that the
/// kernel's fs.protected_symlinks rule would not follow: that fails the open with EACCES), is
/// flushed to disk and renamed over the target, which keeps its permission bits, owner and group.
/// When that cannot be done (no temporary file can be made, the target is not a regular file with
/// one link, or its owner or group cannot be kept) the file is truncated and written in place. A
/// failure while the temporary file is written leaves the previous file unchanged and removes the
/// temporary file.
std::optional<FileWriteError> replaceFileContents(const std::string& path,
                                                  std::string_view contents);

/// The next piece of contents made front to back, valid until the following call; an empty
/// piece after the last one.
using NextPiece = std::function<std::string_view()>;

/// `replaceFileContents` of contents still being made, piece by piece. The temporary file is
/// written as the pieces come, and each piece's way to the disk begins as soon as it is written,
/// so the final flush finds little left to do. Where the file has to be written in place, every
/// piece is taken before the file is opened, so that it is truncated only once the new text is
/// whole.
std::optional<FileWriteError> replaceFileContents(const std::string& path, const NextPiece& next);

/// "create: " or "write: " and the description of `failure`, for a file the run can do without.
std::string describeWriteFailure(const FileWriteError& failure);

/// Replaces the file at `path`, in a directory only this program writes, with `pieces` one
/// after another and permission bits `mode` (whatever the umask): a new temporary file beside
/// it is flushed to disk and renamed over it, then the directory is flushed. No link is
/// followed and nothing of the old file is kept; calls for different paths may run at once,
/// and removePendingTemporaryFile does not know their files.
std::optional<FileWriteError> replaceOwnFile(const std::string& path,
                                             std::span<const std::string_view> pieces, mode_t mode);

/// Unlinks the temporary file of a replacement in progress, if there is one. It is
/// async-signal-safe, for a handler that ends the process during a replacement.
void removePendingTemporaryFile() noexcept;

}  // namespace rpzgen
