#pragma once

// Replacing a file's content so that a reader, or the next start after a crash, finds either the
// old content or the new, never a part of it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvalin::config {

// The steps of a replacement, in order.
enum class WriteStep {
  Opened,     // the new file exists beside the old one, empty
  WrotePart,  // half of the content is written
  WroteAll,
  Synced,     // the new file is on disk
  Renamed,    // the new file has taken the old one's name
};

// Called after each step; returning false stops the replacement right there, as a crash would
// (the new file is left behind). A seam for tests.
using WriteProbe = std::function<bool(WriteStep)>;

// Makes the folder of `path` private (PrivateFolder, its missing parents created 0700; a folder
// of another user is refused), writes `bytes` to a new file beside `path` (0600, named
// "<name>.tmp-<process id>-<counter>"), flushes it to disk and renames it over `path` (over the
// file it leads to, when `path` is a symbolic link), so the file ends up private whatever its mode
// was. The error is the file system's, e.g. "Permission denied (os error 13)", or the folder's;
// after an error the new file is removed.
[[nodiscard]] Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                     const WriteProbe& probe = {});

// Removes the new files that replacements of `path` interrupted by a crash or a kill left beside
// it: regular files of the user (links and everything else are left alone) named exactly as
// replace_file names them, whose writing process has ended. Every error is ignored.
void remove_stale_temporary_files(const std::filesystem::path& path);

}  // namespace corvalin::config
