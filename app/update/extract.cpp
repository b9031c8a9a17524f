#include "app/update/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

namespace corvalin::update {

namespace {

namespace fs = std::filesystem;

using Reader = std::unique_ptr<archive, int (*)(archive*)>;
using Writer = std::unique_ptr<archive, int (*)(archive*)>;

// Every entry's path is checked here first and then written as an absolute path inside our own
// folder (so libarchive's refusal of absolute paths cannot be asked for); libarchive still refuses
// ".." and writing through a link.
constexpr int write_flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE;

std::string library_error(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? std::string(text) : std::string("unreadable update package");
}

std::string refused(std::string_view what, std::string_view path) {
  return "the update package " + std::string(what) + ": " + std::string(path);
}

// An entry's path as plain components ("." and empty ones dropped); none when it is absolute or
// climbs with "..".
std::optional<std::vector<std::string>> components_of(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto end = path.find('/');
    const std::string_view part = path.substr(0, end);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Whether a link at `entry` (components under the top folder, the link's own name last) pointing
// at the relative `target` stays inside the top folder. Its leading ".." climb through real
// folders (nothing is written through a link); a ".." after a name is refused, since that name
// may itself be a link of the package to a shallower folder.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = entry.size() - 2;  // the folders between the top folder and the link
  bool named = false;
  while (!target.empty()) {
    const auto end = target.find('/');
    const std::string_view part = target.substr(0, end);
    if (part == "..") {
      if (depth == 0 || named) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
      named = true;
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

Result<fs::path, std::string> extract_package(std::span<const std::uint8_t> package, const fs::path& into,
                                              std::string_view executable, const ExtractLimits& limits) {
  Reader reader(archive_read_new(), archive_read_free);
  Writer writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) return make_unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), write_flags);
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return make_unexpected(library_error(reader.get()));

  // Without links on the way: libarchive checks every folder of the path it writes.
  std::error_code error;
  const fs::path base = fs::canonical(into, error);
  if (error) return make_unexpected(into.string() + ": " + error.message());

  std::optional<std::string> top;
  std::size_t entries = 0;
  std::uint64_t written = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return make_unexpected(library_error(reader.get()));
    if (++entries > limits.max_entries) return make_unexpected(std::string("the update package holds too many entries"));

    const char* raw_path = archive_entry_pathname(entry);
    const std::string path = raw_path != nullptr ? raw_path : "";
    const auto parts = components_of(path);
    if (!parts) return make_unexpected(refused("has an entry outside its folder", path));
    if (!top) top = parts->front();
    if (parts->front() != *top) return make_unexpected(refused("has more than one top folder", path));

    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) return make_unexpected(refused("holds a hard link", path));
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (parts->size() < 2 || target == nullptr || !link_stays_inside(*parts, target))
        return make_unexpected(refused("holds a link that leaves the bundle", path));
    } else if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
    } else if (type == AE_IFREG) {
      if (parts->size() < 2) return make_unexpected(refused("has a file outside its folder", path));
      const bool program = parts->size() == 2 && (*parts)[1] == executable;
      archive_entry_set_perm(entry, program ? 0755 : 0644);
      if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (size > limits.max_bytes - written) return make_unexpected(std::string("the update package is too large when unpacked"));
      }
    } else {
      return make_unexpected(refused("holds a device, FIFO or socket", path));
    }

    fs::path target = base;
    for (const auto& part : *parts) target /= part;
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return make_unexpected(library_error(writer.get()));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) return make_unexpected(library_error(reader.get()));
        if (size > limits.max_bytes - written) return make_unexpected(std::string("the update package is too large when unpacked"));
        written += size;
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return make_unexpected(library_error(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return make_unexpected(library_error(writer.get()));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return make_unexpected(library_error(writer.get()));
  if (!top) return make_unexpected(std::string("the update package is empty"));
  return base / *top;
}

}  // namespace corvalin::update
