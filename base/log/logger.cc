/*
 * Turns a log call into one finished line and sends it where the flags say. Log builds header and
 * message in a reused buffer, and Output, holding the logger's mutex, writes it to standard error,
 * to the log files or to both; a fatal line then adds stacks, flushes and ends the process. The
 * flag classes parse text first and change the logger's state only once the value is accepted,
 * apart from clearing the trace location. The scalar settings are atomics, while the rules, trace
 * location, files and exit hook need the mutex. The logger is created during static initialization
 * and never destroyed.
 */
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "base/concurrency/thread.h"
#include "base/log/internal.h"
#include "base/text/strutils/duration.h"
#include "base/text/strutils/fold.h"
#include "base/text/strutils/quote.h"

namespace kelto::log {
namespace internal {

// Returned as this object when an item has the wrong shape; a level that is not a number gives a
// separate error with the same text.
const errors::Error ErrVmoduleSyntax =
    errors::New("syntax error: expect comma-separated list of filename=N");
const errors::Error ErrTraceSyntax =
    errors::New("syntax error: expect file:234");

namespace {

std::atomic<int> pid{static_cast<int>(getpid())};
// Set by tests before any line is logged.
std::function<Clock::time_point()>* clock_override = nullptr;

// One write may take only part of the text, so the loop continues with the rest and retries when a
// signal interrupts it.
void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // errors on standard error are ignored
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A signed decimal integer of at most `bits` bits, with the parser's own
// error texts.
errors::Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed here; error
  // texts still quote the full input.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be used up: "12x" stops at the "x" and is a syntax error. A number too
  // large for 64 bits still consumes all its digits, so it gets past this check to the range
  // error.
  if (digits.empty() || (digits[0] == '-' && digits.size() == 1) ||
      ec == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    return errors::Errorf("strconv.ParseInt: parsing {}: invalid syntax",
                          strutils::Quote(s));
  }
  // For 32 bits the limit is 2147483648, so -2147483648 is accepted and 2147483648 is not. The
  // int32_t casts in the callers depend on this.
  int64_t lim = int64_t{1} << (bits - 1);
  if (ec == std::errc::result_out_of_range ||
      (bits < 64 && (v >= lim || v < -lim))) {
    return errors::Errorf("strconv.ParseInt: parsing {}: value out of range",
                          strutils::Quote(s));
  }
  return v;
}

// Yields one piece more than there are separators, keeping empty ones: "a,,b" gives three and ""
// gives one empty piece. The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Accepts a severity name or any 32-bit number. Above 3 no line reaches standard error through the
// threshold; at 0 or below each line does. The value is an atomic, so the mutex is not taken.
class SeverityFlag : public FlagValue {
 public:
  explicit SeverityFlag(Logger* l) : l_(l) {}
  errors::Error Set(std::string_view value) override {
    for (int s = 0; s < kNumSeverity; s++) {
      if (strutils::EqualFold(value, kSeverityName[s])) {
        l_->stderr_threshold.store(s);
        return errors::OK();
      }
    }
    auto v = ParseInt(value, 32);
    if (!v.ok()) return v.error();
    l_->stderr_threshold.store(static_cast<int32_t>(*v));
    return errors::OK();
  }
  std::string String() const override {
    return std::to_string(l_->stderr_threshold.load());
  }

 private:
  Logger* l_;
};

class LevelFlag : public FlagValue {
 public:
  explicit LevelFlag(Logger* l) : l_(l) {}
  errors::Error Set(std::string_view value) override {
    auto v = ParseInt(value, 32);
    if (!v.ok()) return v.error();
    // SetVState must run with mu held. The null filter keeps the current vmodule rules.
    std::lock_guard<std::mutex> lock(l_->mu);
    l_->SetVState(static_cast<int32_t>(*v), nullptr);
    return errors::OK();
  }
  std::string String() const override {
    return std::to_string(l_->verbosity.load());
  }

 private:
  Logger* l_;
};

class ModuleSpecFlag : public FlagValue {
 public:
  explicit ModuleSpecFlag(Logger* l) : l_(l) {}
  errors::Error Set(std::string_view value) override {
    // Collected in full before the logger is touched, so an error in a late item leaves the old
    // rules standing.
    std::vector<ModulePat> filter;
    for (std::string_view item : Split(value, ',')) {
      if (item.empty()) continue;
      std::vector<std::string_view> parts = Split(item, '=');
      if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
        return ErrVmoduleSyntax;
      }
      auto v = ParseInt(parts[1], 32);
      if (!v.ok()) {
        return errors::New(
            "syntax error: expect comma-separated list of filename=N");
      }
      if (*v < 0) return errors::New("negative value for vmodule level");
      // A zero level adds no rule: "a=0,b=2" is stored as "b=2". An empty flag value therefore
      // stores an empty list and clears the rules.
      if (*v == 0) continue;
      // Marks patterns without glob characters: "y" is literal, "x*" is not.
      bool literal = parts[0].find_first_of("*?[]") == std::string_view::npos;
      filter.push_back(
          ModulePat{std::string(parts[0]), literal, static_cast<int32_t>(*v)});
    }
    std::lock_guard<std::mutex> lock(l_->mu);
    // SetVState briefly sets the verbosity to 0, so the current one is passed in to be restored.
    l_->SetVState(l_->verbosity.load(), &filter);
    return errors::OK();
  }
  std::string String() const override {
    // The mutex is not recursive, so String must not be called by code that already holds it.
    std::lock_guard<std::mutex> lock(l_->mu);
    std::string out;
    for (const ModulePat& p : l_->vmodule) {
      if (!out.empty()) out += ",";
      out += fmt::format("{}={}", p.pattern, p.level);
    }
    return out;
  }

 private:
  Logger* l_;
};

// Takes exactly "file:line", where the file has a dot and the line is positive, since
// TraceLocation treats 0 as unset. The file is compared with a base name in Output, so a value
// with directories never matches.
class TraceLocationFlag : public FlagValue {
 public:
  explicit TraceLocationFlag(Logger* l) : l_(l) {}
  errors::Error Set(std::string_view value) override {
    if (value.empty()) {
      std::lock_guard<std::mutex> lock(l_->mu);
      l_->trace_location = TraceLocation{};
      return ErrTraceSyntax;
    }
    std::vector<std::string_view> fields = Split(value, ':');
    if (fields.size() != 2) return ErrTraceSyntax;
    if (fields[0].find('.') == std::string_view::npos) return ErrTraceSyntax;
    auto v = ParseInt(fields[1], 32);
    // ParseInt's own message is replaced, so "a.go:x" gives the same sentinel as a missing colon.
    if (!v.ok()) return ErrTraceSyntax;
    if (*v <= 0) return errors::New("negative or zero value for level");
    std::lock_guard<std::mutex> lock(l_->mu);
    l_->trace_location =
        TraceLocation{std::string(fields[0]), static_cast<int>(*v)};
    return errors::OK();
  }
  std::string String() const override {
    std::lock_guard<std::mutex> lock(l_->mu);
    return fmt::format("{}:{}", l_->trace_location.file,
                       l_->trace_location.line);
  }

 private:
  Logger* l_;
};

// Runs Flush, giving up waiting after `limit`.
void TimeoutFlush(std::chrono::seconds limit) {
  // Shared with the thread, which can still be flushing after this function has timed out and
  // returned; a promise on the stack would be gone by then.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  errors::Result<std::thread> flusher = concurrency::StartThread([done] {
    Flush();
    done->set_value();
  });
  if (!flusher.ok()) {
    // No room for the thread: flushed here, without the time limit.
    Flush();
    return;
  }
  // Detached because a stuck flush cannot be joined within the limit; a timeout stops only the
  // waiting, not the flush.
  flusher->detach();
  if (finished.wait_for(limit) == std::future_status::timeout) {
    WriteStderr("glog: Flush took longer than " +
                strutils::FormatDuration(limit) + "\n");
  }
}

// Kubernetes sets this variable in its containers; there the exit is held back for ten seconds.
void SleepOnKubernetes() {
  if (std::getenv("KUBERNETES_SERVICE_HOST") != nullptr) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
}

}  // namespace

int Pid() { return pid.load(); }

// The string is never freed, so the reference stays valid while the process shuts down.
const std::string& Program() {
  static const std::string* program =
      new std::string(program_invocation_short_name != nullptr &&
                              program_invocation_short_name[0] != '\0'
                          ? program_invocation_short_name
                          : "kelto");
  return *program;
}

Clock::time_point Now() {
  return clock_override != nullptr ? (*clock_override)() : Clock::now();
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string FormatHeader(Severity s, Clock::time_point t, std::string_view file,
                         int line) {
  // Out-of-range input is made printable rather than rejected; the severity also indexes "IWEF"
  // below.
  if (line < 0) line = 0;
  if (s < kInfo || s > kFatal) s = kInfo;
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  int64_t usec = std::chrono::duration_cast<std::chrono::microseconds>(
                     t.time_since_epoch())
                     .count() %
                 1000000;
  // The remainder of a negative count is negative in C++; -1 becomes 999999, which keeps the
  // digits valid.
  if (usec < 0) usec += 1000000;

  char tmp[64];
  // Writes the last two digits of `d` at `i`, so March gives "03".
  auto two = [&](int i, int d) {
    tmp[i + 1] = static_cast<char>('0' + d % 10);
    tmp[i] = static_cast<char>('0' + (d / 10) % 10);
  };
  // Right-aligns `d` in `n` characters from `i`: 42 in six places padded with '0' is "000042".
  // Zero gives padding only, and digits beyond the width are dropped from the left.
  auto n_digits = [&](int n, int i, int64_t d, char pad) {
    int j = n - 1;
    for (; j >= 0 && d > 0; j--) {
      tmp[i + j] = static_cast<char>('0' + d % 10);
      d /= 10;
    }
    for (; j >= 0; j--) tmp[i + j] = pad;
  };
  tmp[0] = "IWEF"[s];
  two(1, tm.tm_mon + 1);
  two(3, tm.tm_mday);
  tmp[5] = ' ';
  two(6, tm.tm_hour);
  tmp[8] = ':';
  two(9, tm.tm_min);
  tmp[11] = ':';
  two(12, tm.tm_sec);
  tmp[14] = '.';
  n_digits(6, 15, usec, '0');
  tmp[21] = ' ';
  n_digits(7, 22, Pid(), ' ');
  tmp[29] = ' ';
  // The positions above fill exactly 30 characters, the last being the space at 29. There is no
  // terminator, so the length is passed.
  std::string header(tmp, 30);
  header.append(file);
  header.push_back(':');
  header += std::to_string(line);
  header += "] ";
  return header;
}

// Lists at most 128 frames. backtrace_symbols returns one allocated block, freed once as a whole;
// if it fails, each frame prints as "?".
std::string StackTrace() {
  void* frames[128];
  int n = backtrace(frames, 128);
  char** symbols = backtrace_symbols(frames, n);
  std::string out = fmt::format("thread {} [running]:\n", gettid());
  for (int i = 0; i < n; i++) {
    out += "\t";
    out += symbols != nullptr ? symbols[i] : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

// Static initialization runs the constructor once even with several threads calling. The
// constructor must not call Get itself, so the flags it creates are handed `this`.
Logger& Logger::Get() {
  static Logger* logger = new Logger();
  return *logger;
}

// The order of registration is the order in which Flags() lists them, and the tests check it.
Logger::Logger() {
  FlagRegistry& flags = LogFlags();
  flags.Register("log_dir", "If non-empty, write log files in this directory",
                 &log_dir);
  flags.Register("logtostderr", "log to standard error instead of files",
                 new BoolFlag(&to_stderr));
  flags.Register("alsologtostderr", "log to standard error as well as files",
                 new BoolFlag(&also_to_stderr));
  flags.Register("v", "log level for V logs", new LevelFlag(this));
  stderr_threshold.store(kError);
  flags.Register("stderrthreshold",
                 "logs at or above this threshold go to stderr",
                 new SeverityFlag(this));
  flags.Register(
      "vmodule",
      "comma-separated list of pattern=N settings for file-filtered logging",
      new ModuleSpecFlag(this));
  flags.Register("log_backtrace_at",
                 "when logging hits line file:N, emit a stack trace",
                 new TraceLocationFlag(this));
  {
    std::lock_guard<std::mutex> lock(mu);
    // An empty list, unlike a null pointer, replaces the rules.
    std::vector<ModulePat> none;
    SetVState(0, &none);
  }
  StartFlushDaemon();
  Host();
  UserName();
  // Bazel sets this variable for tests. Output looks at the setting only once the flags are parsed
  // and to_stderr is off.
  if (std::getenv("TEST_UNDECLARED_OUTPUTS_DIR") != nullptr) {
    also_to_stderr.store(true);
  }
}

std::string Logger::TakeBuffer() {
  // Output returns buffers while holding mu, so the lock order is mu, then free_list_mu_; code
  // holding free_list_mu_ must not take mu.
  std::lock_guard<std::mutex> lock(free_list_mu_);
  if (free_list_.empty()) return std::string();
  std::string buf = std::move(free_list_.back());
  free_list_.pop_back();
  buf.clear();
  return buf;
}

void Logger::ReturnBuffer(std::string buf) {
  // Long lines are not kept, so one of them does not pin memory.
  if (buf.size() >= 256) return;
  std::lock_guard<std::mutex> lock(free_list_mu_);
  free_list_.push_back(std::move(buf));
}

void Logger::SetVState(int32_t v, const std::vector<ModulePat>* filter) {
  // Readers that see a verbosity above 0 see a complete rule list.
  verbosity.store(0);
  filter_length.store(0);
  if (filter != nullptr) vmodule = *filter;
  // Also needed when the rules were kept, because the length was zeroed above.
  filter_length.store(static_cast<int32_t>(vmodule.size()));
  verbosity.store(v);
}

// `s` must be 0 to 3, as it indexes the files. The buffer is moved away at the end, so the caller
// must not use its contents afterwards. Fatal lines do not return.
void Logger::Output(Severity s, std::string& buf, std::string_view source,
                    int line, bool copy_to_stderr) {
  std::unique_lock<std::mutex> lock(mu);
  // The stack becomes part of the line, so it goes wherever the line goes and counts in its bytes.
  // This check comes before the one for parsed flags and applies in either state.
  if (trace_location.IsSet() && trace_location.line == line &&
      trace_location.file == BaseName(source)) {
    buf += StackTrace();
  }
  if (!LogFlags().Parsed()) {
    WriteStderr(kNotParsedPrefix);
    WriteStderr(buf);
  } else if (to_stderr.load()) {
    WriteStderr(buf);
  } else {
    if (copy_to_stderr || also_to_stderr.load() ||
        s >= stderr_threshold.load()) {
      WriteStderr(buf);
    }
    // Files are created when the first line needs them. If that fails and an exit hook is set,
    // Exit returns, and the null checks below skip the missing files.
    if (this->file[s] == nullptr) {
      if (errors::Error err = CreateFiles(s); !err.ok()) {
        WriteStderr(buf);  // the line must show somewhere
        Exit(err);
      }
    }
    // A line goes to the file of its own severity and each lower one: an error is written to the
    // ERROR, WARNING and INFO files.
    for (int f = s; f >= kInfo; f--) {
      if (this->file[f] != nullptr) this->file[f]->Write(buf);
    }
  }
  if (s == kFatal) {
    if (fatal_no_stacks.load() > 0) {
      // The flush works on file buffers that require mu, so holding it here would block the flush.
      lock.unlock();
      TimeoutFlush(std::chrono::seconds(10));
      SleepOnKubernetes();
      std::exit(1);
    }
    if (!to_stderr.load()) WriteStderr(StackTrace());
    // Only the current thread's stack can be read in this program.
    std::string trace = StackTrace();
    // A failing Write calls Exit, which would otherwise end the process with status 2 halfway
    // through the loop. With this hook Exit returns, the remaining files get their trace, and the
    // status stays 255.
    exit_hook = [](const errors::Error&) {};
    for (int f = kFatal; f >= kInfo; f--) {
      if (this->file[f] != nullptr) this->file[f]->Write(trace);
    }
    lock.unlock();
    TimeoutFlush(std::chrono::seconds(10));
    SleepOnKubernetes();
    std::exit(255);
  }
  // Taken before the buffer is moved away, since its size is not reliable afterwards.
  int64_t len = static_cast<int64_t>(buf.size());
  ReturnBuffer(std::move(buf));
  lock.unlock();
  stat_lines[s].fetch_add(1);
  stat_bytes[s].fetch_add(len);
}

// Returns only when a hook is set, so callers must be able to carry on after a failed write or
// file creation.
void Logger::Exit(const errors::Error& err) {
  WriteStderr(
      fmt::format("log: exiting because of error: {}\n", err.Message()));
  if (exit_hook) {
    exit_hook(err);
    return;
  }
  FlushAll();
  std::exit(2);
}

void Log(Severity severity, const std::source_location& loc,
         std::string message) {
  std::string_view file = loc.file_name();
  int line = static_cast<int>(loc.line());
  if (file.empty()) {
    file = "???";
    line = 1;
  } else {
    file = BaseName(file);
  }
  Logger& logger = Logger::Get();
  std::string buf = logger.TakeBuffer();
  buf += FormatHeader(severity, Now(), file, line);
  buf += message;
  // The header guarantees that the buffer is not empty, so back() is valid. A message that already
  // ends in a newline gets no second one.
  if (buf.back() != '\n') buf.push_back('\n');
  logger.Output(severity, buf, file, line, false);
}

void LogFatal(const std::source_location& loc, std::string message) {
  Log(kFatal, loc, std::move(message));
  std::abort();  // not reached: Output ends the process
}

void SetPidForTest(int p) { pid.store(p); }

// An empty function brings back the real clock. The pointer is neither atomic nor locked, so no
// other thread may be in Now() during the swap.
void SetClockForTest(std::function<Clock::time_point()> clock) {
  delete clock_override;
  clock_override =
      clock ? new std::function<Clock::time_point()>(std::move(clock))
            : nullptr;
}

}  // namespace internal

// The counters have no slot for FATAL, so it and out-of-range values report zeros instead of
// indexing past the arrays.
OutputStats Stats(Severity severity) {
  if (severity < kInfo || severity >= kFatal) return OutputStats{0, 0};
  internal::Logger& l = internal::Logger::Get();
  // Two separate loads: a line logged in between can show up in the bytes but not in the lines.
  return OutputStats{l.stat_lines[severity].load(),
                     l.stat_bytes[severity].load()};
}

namespace {
// The logger starts with the program: flags registered, flush thread running.
[[maybe_unused]] const bool kStarted = (internal::Logger::Get(), true);
}  // namespace

}  // namespace kelto::log
