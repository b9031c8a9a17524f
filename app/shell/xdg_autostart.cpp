#include "app/shell/xdg_autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "support/process.hpp"
#include "support/text.hpp"

namespace corvalin::shell {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view entry_name = "Corvalin.desktop";
// Nothing in the entry is private, and only its owner may change it either way.
constexpr mode_t entry_mode = 0644;
// What the XDG base directory rules ask of a configuration folder that has to be made.
constexpr mode_t folder_mode = 0700;

Result<void, std::string> os_error() { return make_unexpected(support::os_error_text(errno)); }

// An open descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own error.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Opens `folder`, making it and its missing parents first.
Result<int, std::string> open_folder(const fs::path& folder) {
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), folder_mode) != 0 && errno != EEXIST) return make_unexpected(support::os_error_text(errno));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_unexpected(support::os_error_text(errno));
  return fd;
}

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Replaces `name` in the open folder with `text`: a new file beside it, flushed, then renamed
// over it, so the session finds the old entry or the new one, never a part of one.
Result<void, std::string> replace_in(int folder, std::string_view name, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  Descriptor file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry_mode));
  if (file.get() < 0) return os_error();
  const auto written = [&]() -> Result<void, std::string> {
    if (::fchmod(file.get(), entry_mode) != 0) return os_error();  // whatever the umask took away
    if (auto all = write_all(file.get(), text); !all) return all;
    if (::fsync(file.get()) != 0 || !file.close()) return os_error();
    if (::renameat(folder, temporary.c_str(), folder, std::string(name).c_str()) != 0) return os_error();
    return {};
  }();
  if (!written) ::unlinkat(folder, temporary.c_str(), 0);
  else ::fsync(folder);  // the rename on disk, where the file system can
  return written;
}

// One argument quoted by the Desktop Entry rules, then escaped as a key file's string value.
std::string exec_value(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

bool writable_in_entry(std::string_view text) {
  if (!support::is_valid_utf8(text)) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte == 0x7f) && c != '\n' && c != '\t' && c != '\r') return false;
  }
  return true;
}

class XdgAutostartItem final : public LoginItem {
 public:
  XdgAutostartItem(std::optional<fs::path> entry, std::optional<fs::path> program)
      : entry_(std::move(entry)), program_(std::move(program)) {}

  Result<void, std::string> enable() override {
    if (!entry_) return make_unexpected(std::string("no home folder to keep the autostart entry in"));
    if (!program_) return make_unexpected(std::string("the program's own path is unknown"));
    auto text = autostart_entry_text(*program_);
    if (!text) return make_unexpected(std::move(text.error()));
    auto folder = open_folder(entry_->parent_path());
    if (!folder) return make_unexpected(std::move(folder.error()));
    const Descriptor held(*folder);
    return replace_in(held.get(), entry_->filename().string(), *text);
  }

  Result<void, std::string> disable() override {
    if (!entry_) return {};
    // No folder, or a file where the folder would be: there is no entry either.
    if (::unlink(entry_->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return os_error();
    return {};
  }

 private:
  std::optional<fs::path> entry_;
  std::optional<fs::path> program_;
};

}  // namespace

std::optional<fs::path> autostart_entry_path(const std::optional<std::string>& home,
                                             const std::optional<std::string>& xdg_config_home) {
  fs::path config;
  if (xdg_config_home && fs::path(*xdg_config_home).is_absolute()) {
    config = *xdg_config_home;
  } else if (home && !home->empty()) {
    config = fs::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / entry_name;
}

Result<std::string, std::string> autostart_entry_text(const fs::path& program) {
  if (!writable_in_entry(program.native()))
    return make_unexpected(std::string("the program's path cannot be written into an autostart entry"));
  return "[Desktop Entry]\nType=Application\nName=Corvalin\nExec=" + exec_value(program.native()) + "\n";
}

std::shared_ptr<LoginItem> xdg_autostart_item(std::optional<fs::path> entry, std::optional<fs::path> program) {
  return std::make_shared<XdgAutostartItem>(std::move(entry), std::move(program));
}

}  // namespace corvalin::shell
