// The process-wide leveled logger.
//
// `Infof`, `Warningf`, `Errorf` and `Fatalf` take a {fmt} format and its
// arguments and write one line that starts with a fixed header:
//
//   Lmmdd hh:mm:ss.uuuuuu  pid file:line] message
//
// (L is the severity letter I, W, E or F; the time is local; the file is the
// caller's source file without directories). While the logger's flags
// (flags.h) are not parsed, which is always the case in this program, each
// line goes to standard error behind "ERROR: logging before flag.Parse: ".
// Once parsed, the flags route lines to per-severity log files (log files
// are created exclusively, never through an existing name or link) and
// standard error. `Fatalf` writes its line with stack traces, flushes, and
// ends the process with status 255.
#ifndef KELTO_BASE_LOG_LOG_H_
#define KELTO_BASE_LOG_LOG_H_

#include <fmt/format.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace kelto::log {

enum Severity : int32_t {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
};

namespace internal {

// A format string together with the source position of the call that gave
// it, so that the entry points below can name their caller.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(  // NOLINT: implicit so callers pass plain literals
      const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

void Log(Severity severity, const std::source_location& loc,
         std::string message);
[[noreturn]] void LogFatal(const std::source_location& loc,
                           std::string message);

}  // namespace internal

template <typename... Args>
void Infof(internal::FormatAt<std::type_identity_t<Args>...> f,
           Args&&... args) {
  internal::Log(kInfo, f.location,
                fmt::format(f.format, std::forward<Args>(args)...));
}

template <typename... Args>
void Warningf(internal::FormatAt<std::type_identity_t<Args>...> f,
              Args&&... args) {
  internal::Log(kWarning, f.location,
                fmt::format(f.format, std::forward<Args>(args)...));
}

template <typename... Args>
void Errorf(internal::FormatAt<std::type_identity_t<Args>...> f,
            Args&&... args) {
  internal::Log(kError, f.location,
                fmt::format(f.format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(internal::FormatAt<std::type_identity_t<Args>...> f,
                         Args&&... args) {
  internal::LogFatal(f.location,
                     fmt::format(f.format, std::forward<Args>(args)...));
}

// Writes buffered log-file bytes to their files and syncs them. Does
// nothing when no log file exists.
void Flush();

// Log files are replaced by a new file before a line would bring them to
// this many bytes (1800 MiB unless changed).
uint64_t MaxSize();
void SetMaxSize(uint64_t bytes);

// Lines and bytes written per severity (FATAL is not counted).
struct OutputStats {
  int64_t lines;
  int64_t bytes;
};
OutputStats Stats(Severity severity);

}  // namespace kelto::log

#endif  // KELTO_BASE_LOG_LOG_H_
