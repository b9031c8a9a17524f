#pragma once

// Replacing a file's content so that a reader, or the next start after a crash, finds either the
// old content or the new, never a part of it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/private_folder.hpp"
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

// Writes `bytes` to a new file in `folder` (0600, named "<name>.tmp-<process id>-<counter>"),
// flushes it to disk and renames it over `name`, so the file ends up private whatever its mode
// was; whatever stood under `name` (a link too) is replaced, never followed. Everything goes
// through the folder's descriptor. The error is the file system's, e.g. "Permission denied (os
// error 13)"; after an error the new file is removed.
[[nodiscard]] Result<void, std::string> replace_file(const PrivateFolder& folder, std::string_view name,
                                                     std::string_view bytes, const WriteProbe& probe = {});

// The same for `path`, once its folder is made private (PrivateFolder, its missing parents
// created 0700; a link in its place or a folder of another user is refused, with the folder's
// error).
[[nodiscard]] Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                     const WriteProbe& probe = {});

// Removes the new files that replacements of `name` interrupted by a crash or a kill left in
// `folder`: regular files of the user (links and everything else are left alone) named exactly as
// replace_file names them, whose writing process has ended. Every error is ignored.
void remove_stale_temporary_files(const PrivateFolder& folder, std::string_view name);

// The whole of the regular file `name` in `folder`, opened without following a link; nothing when
// there is none. The error is the system's text ("Too many levels of symbolic links (os error
// 40)" for a link), "not a regular file" or "the file belongs to another user".
[[nodiscard]] Result<std::optional<std::string>, std::string> read_private_file(const PrivateFolder& folder,
                                                                              std::string_view name);

}  // namespace corvalin::config
