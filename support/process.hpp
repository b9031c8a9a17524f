#pragma once

// Child processes: a program and its arguments (never a shell), standard input on the null
// device, output captured. Texts follow the forms the rest of the system quotes:
// "exit status: 3", "signal: 9 (SIGKILL)", "No such file or directory (os error 2)".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace corvalin::support {

// The operating system's description of an error number followed by " (os error N)".
std::string os_error_text(int error_number);

// Whether no process with this id runs any more. One of another user still runs (it cannot be
// signalled, but it is there).
bool process_has_ended(pid_t pid);

class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(code, 0); }
  static ExitStatus signaled(int signal) { return ExitStatus(-1, signal); }
  // From a raw waitpid status.
  static ExitStatus from_wait_status(int status);

  bool success() const { return signal_ == 0 && code_ == 0; }
  std::optional<int> code() const { return signal_ == 0 ? std::optional<int>(code_) : std::nullopt; }
  std::optional<int> signal() const { return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt; }

  // "exit status: N" or "signal: N (SIGNAME)", nothing after the name (a written core is not told).
  std::string to_string() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(int code, int signal) : code_(code), signal_(signal) {}
  int code_;
  int signal_;
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Output {
  ExitStatus status = ExitStatus::exited(0);
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The time limit passed before the child ended and its output did: the child's process group
  // was killed. The status is the child's after the kill, or its own when it had already ended
  // and only what it started still held its output open.
  bool timed_out = false;
};

// Runs the command to its end and captures both outputs. The error is the OS error text of a
// failure to start or to wait (os_error_text). With a time limit the child leads a process group
// of its own; when the limit passes before the child has ended and both outputs have closed, the
// whole group is killed (whatever the child started goes with it) and `timed_out` is set.
[[nodiscard]] Result<Output, std::string> run(const Command& command,
                                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Ends every child process of this one, whoever started it: each is asked to end (SIGTERM, to its
// whole group when it leads one), killed (SIGKILL) when it still runs `grace` later, and reaped;
// a child started meanwhile goes the same way. A child that leads a session of its own was
// started to outlive this process (a URL opener and the browser it may run) and is left as it
// is. Returns once none other is left, or when the killed ones have not ended within a further
// `grace`. For a process about to replace its program, which could then neither end nor reap
// them. Linux only; elsewhere it does nothing.
void end_children(std::chrono::milliseconds grace);

// Waits for the child's end on a thread of its own, so that it leaves no zombie behind (when no
// thread can be made, it stays a zombie once it ends, which costs a process slot only).
void reap_when_ended(pid_t child);

// Reaps, as reap_when_ended, every child this process has now. For the start of a program that
// replaced another in its process: before it starts a child of its own, its children are those
// end_children left running. Linux only; elsewhere it does nothing.
void reap_inherited_children();

// Whether a child joins this process's group or leads a new one (then kill() ends the group).
enum class ProcessGroup { Shared, Own };

// A running child whose standard output and error are pipes read by the owner.
// Not thread-safe except for kill() and pid(), which may be called from any thread.
class Child {
 public:
  // Starts the command with standard input on the null device and both outputs piped, no blocked
  // signals and every signal's default disposition (whatever this process ignores).
  [[nodiscard]] static Result<Child, std::string> spawn(const Command& command,
                                                        ProcessGroup group = ProcessGroup::Shared);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes; a child not yet waited for is killed and reaped.
  ~Child();

  pid_t pid() const { return pid_; }

  // The pipes' reading ends, handed out once each (then -1); the caller owns and closes them.
  int take_stdout();
  int take_stderr();
  // Closes the pipes still held.
  void close_pipes();

  // Sends SIGKILL to the child, or to its whole group when it leads one; harmless once the child
  // has been reaped.
  void kill();
  // Waits for the end; the error is the OS error text.
  [[nodiscard]] Result<ExitStatus, std::string> wait();
  // The status when the child has ended, nothing while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>, std::string> try_wait();

 private:
  struct Reaping;
  Child(pid_t pid, bool leads_group, int out, int err);
  pid_t pid_ = -1;
  bool leads_group_ = false;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  // Whether the child was reaped (and its status), behind a lock: kill() must never signal a
  // process id that has been reaped, as the system may have given it to another process.
  std::unique_ptr<Reaping> reaping_;
};

// Reads a pipe line by line through a fixed buffer; a line may be of any length.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t buffer_size = 8192)
      : fd_(fd), buffer_(buffer_size > 0 ? buffer_size : 1) {}

  enum class Status { Line, End, Error };
  // The next line without its "\n" (a "\r" before it is kept). Retries interrupted reads.
  // End: the pipe ended (a last line without "\n" is returned as a Line first).
  Status next(std::string& line);
  int last_error() const { return last_error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  int last_error_ = 0;
};

}  // namespace corvalin::support
