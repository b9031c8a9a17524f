#pragma once

// Unpacking an update package (a gzip-compressed tar archive holding the application bundle as
// its one top folder) into a folder of ours. Only folders, regular files and symbolic links that
// stay inside the bundle are written; an entry leaving the folder, an absolute or escaping link, a
// hard link, a device, a FIFO or a socket refuses the whole package. No owner, mode or time is
// taken from the archive: folders get 0755, the bundle's program 0755, other files 0644.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvalin::update {

struct ExtractLimits {
  std::size_t max_entries = 10'000;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // the files' contents together
};

// Unpacks `archive` into the existing empty folder `into` and answers the bundle's folder (the
// archive's top folder, inside `into`). `executable` names the bundle's program, directly inside
// the top folder. On an error `into` may hold part of the package: the caller removes it.
[[nodiscard]] Result<std::filesystem::path, std::string> extract_package(std::span<const std::uint8_t> archive,
                                                                         const std::filesystem::path& into,
                                                                         std::string_view executable,
                                                                         const ExtractLimits& limits = {});

}  // namespace corvalin::update
