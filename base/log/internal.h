// Internals of the logger shared by its sources and its tests.
#ifndef KELTO_BASE_LOG_INTERNAL_H_
#define KELTO_BASE_LOG_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/log/flags.h"
#include "base/log/log.h"

namespace kelto::log::internal {

using Clock = std::chrono::system_clock;

inline constexpr int kNumSeverity = 4;
inline constexpr const char* kSeverityName[kNumSeverity] = {"INFO", "WARNING",
                                                            "ERROR", "FATAL"};
inline constexpr std::string_view kNotParsedPrefix =
    "ERROR: logging before flag.Parse: ";
inline constexpr size_t kBufferSize = 256 * 1024;
inline constexpr std::chrono::seconds kFlushInterval{30};

extern const errors::Error ErrVmoduleSyntax;
extern const errors::Error ErrTraceSyntax;

class Logger;

// The log file of one severity behind a 256 KiB buffer. Every call is made
// with the logger's mutex held.
class SyncBuffer {
 public:
  SyncBuffer(Logger* logger, Severity sev) : logger_(logger), sev_(sev) {}
  ~SyncBuffer();
  errors::Error Flush();
  errors::Error Sync();
  // Writes `p`, first moving to a new file when the current one would
  // reach MaxSize(); a failure ends the process through Logger::Exit.
  void Write(std::string_view p);
  // Replaces the current file (if any) by a new one stamped `now`.
  errors::Error RotateFile(Clock::time_point now);
  uint64_t nbytes() const { return nbytes_; }

 private:
  Logger* logger_;
  Severity sev_;
  int fd_ = -1;
  uint64_t nbytes_ = 0;
  std::string buf_;
};

struct TraceLocation {
  std::string file;
  int line = 0;
  bool IsSet() const { return line > 0; }
};

struct ModulePat {
  std::string pattern;
  bool literal;
  int32_t level;
  bool operator==(const ModulePat&) const = default;
};

// The logger's state; one instance for the process, never destroyed.
class Logger {
 public:
  static Logger& Get();

  // Writes one composed line (header included) of severity `s`.
  void Output(Severity s, std::string& buf, std::string_view source, int line,
              bool copy_to_stderr);
  // Ends the process after an output error (mu held), unless a hook is set.
  void Exit(const errors::Error& err);
  // Creates the files of `sev` and each lower severity without one.
  errors::Error CreateFiles(Severity sev);  // mu held
  void FlushAll();                          // mu held
  void LockAndFlushAll();
  // Publishes a verbosity and (when `filter` is given) new rules; mu held.
  void SetVState(int32_t verbosity, const std::vector<ModulePat>* filter);

  std::atomic<bool> to_stderr{false};
  std::atomic<bool> also_to_stderr{false};
  std::atomic<int32_t> stderr_threshold{kError};
  std::atomic<int32_t> verbosity{0};
  std::atomic<int32_t> filter_length{0};
  std::atomic<int32_t> fatal_no_stacks{0};

  std::mutex mu;
  std::unique_ptr<SyncBuffer> file[kNumSeverity];       // guarded by mu
  TraceLocation trace_location;                         // guarded by mu
  std::vector<ModulePat> vmodule;                       // guarded by mu
  std::function<void(const errors::Error&)> exit_hook;  // guarded by mu
  TextFlag log_dir;

  std::atomic<int64_t> stat_lines[kNumSeverity - 1] = {};
  std::atomic<int64_t> stat_bytes[kNumSeverity - 1] = {};

  // Line buffers are reused; long ones are dropped.
  std::string TakeBuffer();
  void ReturnBuffer(std::string buf);

 private:
  Logger();

  std::mutex free_list_mu_;
  std::vector<std::string> free_list_;  // guarded by free_list_mu_
};

// Process values fixed at start-up.
int Pid();
const std::string& Program();
const std::string& Host();
const std::string& UserName();
Clock::time_point Now();

// The header of a line, as described in log.h.
std::string FormatHeader(Severity s, Clock::time_point t, std::string_view file,
                         int line);
// The file part of a source path (after the last "/").
std::string_view BaseName(std::string_view path);
// The stack of the current thread (the only one this program can read).
std::string StackTrace();
// The name of the log file for `tag` created at `t`, and of its link.
std::string LogName(std::string_view tag, Clock::time_point t);
std::string LinkName(std::string_view tag);
// The directories tried for log files, computed once.
const std::vector<std::string>& LogDirs();
// Runs the flush every kFlushInterval for the life of the process.
void StartFlushDaemon();

// The host name up to its first "."; "unknownhost" when empty.
std::string ShortHost(std::string_view name);
// The user name with "\\" replaced by "_"; "unknownuser" when empty.
std::string CleanUserName(std::string_view name);

// For tests.
void SetPidForTest(int pid);
void SetClockForTest(std::function<Clock::time_point()> clock);
void SetHostAndUserForTest(std::string host, std::string user);
// Closes the log files and forgets the log directories.
void ResetFilesForTest();

}  // namespace kelto::log::internal

#endif  // KELTO_BASE_LOG_INTERNAL_H_
