#include "cli/internal/yara/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/concurrency/fan_out.h"
#include "base/concurrency/room.h"
#include "base/concurrency/thread.h"
#include "base/file/path.h"
#include "base/file/regular_file.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/environment_query.h"
#include "cli/internal/files.h"
#include "cli/internal/library_start.h"
#include "cli/internal/prepare_workers.h"
#include "cli/internal/yara/walk.h"
#include "rpc/call.h"
#include "rpc/status_error.h"
#include "yara/parser.h"
#include "yara/rule_file.h"

namespace kelto::cli::yara {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;
using strutils::Quote;

const errors::Error ErrRuleRequired = errors::New("a yara rule is required");
const errors::Error ErrOneRuleAtATime =
    errors::New("only a single yara rule is permitted");

namespace {

// The existing rules are listed in pages of this many.
constexpr uint32_t kExistingRulesPageLimit = 500;

// Opens a rule file for reading. Only regular files are read: a named pipe
// or a device met by the walk or named on the command line could block the
// run or stream forever, so it is opened without blocking and refused. A
// directory (reached through a link) is opened, and its read then fails.
errors::Result<int> OpenRuleFile(const std::string& path) {
  struct stat st;
  return file::OpenRegularFile(path, &st, file::DirectoryPolicy::kAllow);
}

// The version of each existing rule by name; the last listed wins.
errors::Result<std::unordered_map<std::string, int64_t>> ListExistingRules(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id) {
  std::unordered_map<std::string, int64_t> versions;
  RETURN_IF_ERROR(ForEachRulePage(
      auth, channel, environment_id, kExistingRulesPageLimit,
      [&versions](const RulePage& page) {
        for (const ::orrindale::api::Rule& rule : page.rules) {
          versions[rule.rule_id().name()] = rule.rule_id().version();
        }
        return errors::OK();
      }));
  return versions;
}

// One upload run: the settings read at set-up and what its workers share.
class Uploader {
 public:
  Uploader(const CallAuth& auth, std::shared_ptr<grpc::Channel> channel,
           std::string environment_id,
           std::unordered_map<std::string, int64_t> existing, int64_t attempts,
           int workers, bool recursive, std::ostream& out, std::ostream& err)
      : auth_(auth),
        channel_(std::move(channel)),
        environment_id_(std::move(environment_id)),
        existing_(std::move(existing)),
        attempts_(attempts),
        workers_(workers),
        recursive_(recursive),
        out_(out),
        err_(err) {}

  // Uploads the rules found at `arg`; returns the walk's error, after
  // printing it and every failure collected for the argument.
  errors::Error UploadPath(const std::string& arg) {
    const std::string clean_origin = file::CleanPath(arg);
    // The failures of the argument's rules, in the order they were met.
    std::vector<::kelto::yara::PairErr> collected;
    errors::Error walk_err =
        Walk(arg, [&](const std::string& path, const WalkEntry* entry,
                      const errors::Error& err) {
          return Visit(clean_origin, collected, path, entry, err);
        });
    errors::Error result;
    if (!walk_err.ok()) {
      result = errors::Errorf("filepath.Walk(<uploadFilePath of {}>, ...): {}",
                              Quote(arg), errors::W(walk_err));
      Print(result.Message() + "\n");
    }
    for (const ::kelto::yara::PairErr& record : collected) {
      Print("[" + record.file_name + " - Rule: " + Quote(record.key) +
            "]: " + record.err.Message() + "\n");
    }
    err_.flush();
    return result;
  }

  int failed_rules() const { return failed_rules_.load(); }
  int failed_files() const { return failed_files_; }

  // Ends the error stream's current line, when a message left it open.
  void EndLine() {
    if (line_open_) Print("\n");
  }

 private:
  // Writes `text` on the error stream (main thread only), noting whether
  // it ended its line.
  void Print(const std::string& text) {
    err_ << text;
    if (!text.empty()) line_open_ = text.back() != '\n';
  }

  errors::Error Visit(const std::string& clean_origin,
                      std::vector<::kelto::yara::PairErr>& collected,
                      const std::string& path, const WalkEntry* entry,
                      const errors::Error& err) {
    if (!err.ok()) return err;
    if (entry->is_dir) {
      if (file::CleanPath(path) == clean_origin || recursive_)
        return errors::OK();
      Print("-r not specified, omitting directory " + Quote(path) + "\n");
      return ErrSkipDir;
    }
    UploadFile(collected, path);
    return errors::OK();
  }

  void UploadFile(std::vector<::kelto::yara::PairErr>& collected,
                  const std::string& path) {
    errors::Result<int> opened = OpenRuleFile(path);
    if (!opened.ok()) {
      Print("failed to open " + Quote(path) + ": " + opened.error().Message() +
            "\n");
      ++failed_files_;
      return;
    }
    file::ScopedFd fd(*opened);
    // One byte past the parser's limit is enough for it to refuse the
    // file, so an endless or huge "rule file" never fills the memory.
    errors::Result<std::string> content =
        file::ReadAll(fd.get(), path, ::kelto::yara::kMaxSourceBytes + 1);
    if (!content.ok()) {
      // No line end: the next message follows on the same line.
      Print("failed to read contents of " + Quote(path) + ": " +
            content.error().Message());
      ++failed_files_;
      return;
    }
    // The file is checked whole before anything is sent, but only the
    // place of each rule is kept: the workers print each rule again from
    // the text, so that memory holds the file and the rules in flight, not
    // every printed rule of the file as well.
    errors::Result<::kelto::yara::RuleIndex> parsed =
        ::kelto::yara::IndexRuleFile(*content);
    if (!parsed.ok()) {
      Print("parseRules(file: <" + path + ">): " + parsed.error().Message());
      ++failed_files_;
      return;
    }
    for (::kelto::yara::PairErr& skipped : parsed->errors) {
      skipped.file_name = path;
      collected.push_back(std::move(skipped));
    }
    UploadRules(collected, path, *content, parsed->rules);
  }

  // Sends the file's rules with at most `workers_` in flight, taken in
  // source order; returns when all are done.
  void UploadRules(std::vector<::kelto::yara::PairErr>& collected,
                   const std::string& path, const std::string& content,
                   const std::vector<::kelto::yara::RuleSpan>& rules) {
    // Made here, so that a worker records its rule's failure without
    // memory; the failures join the list once all are done.
    std::vector<errors::Error> failed(rules.size());
    // No more at once than the file has rules.
    const int asked = static_cast<int>(std::min<size_t>(
        std::max(workers_, 1), std::max<size_t>(rules.size(), 1)));
    const concurrency::Room room = RoomFor(asked, rules);
    if (!room.bound.empty() && !told_room_) {
      if (line_open_) Print("\n");
      Print(room.Notice(asked));
      told_room_ = true;
    }
    concurrency::FanOutGivingBack(
        rules.size(), room.slots, [&](size_t i, bool last) {
          bool sending = false;
          errors::Error e;
          try {
            errors::Result<std::string> text =
                ::kelto::yara::CanonicalRuleAt(content, rules[i]);
            // The file printed whole a moment ago; only a fault of the program
            // could fail this.
            if (!text.ok()) {
              e = text.error();
            } else {
              sending = true;
              e = UploadOne(path, {rules[i].key, std::move(*text)});
            }
          } catch (const std::bad_alloc&) {
            // Before anything of it was sent, the rule is another worker's to
            // do, while there is another; else it fails alone.
            if (!sending && !last) return concurrency::Taken::kGiveBack;
            e = concurrency::ErrOutOfMemory;
          }
          if (!e.ok()) {
            ++failed_rules_;
            failed[i] = std::move(e);
          }
          return concurrency::Taken::kDone;
        });
    // Every rule of the file is done here, before the next entry.
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!failed[i].ok()) collected.push_back({path, rules[i].key, failed[i]});
    }
  }

  // How many of `asked` rules fit in flight at once in the limits of the
  // process. A rule in flight takes its worker, with its stack, and copies
  // of its text: the parse that prints it, the printed text, the request
  // and the reply that holds the rule again, as they are made, sent and
  // received, each no larger than a few times the text.
  concurrency::Room RoomFor(
      int asked, const std::vector<::kelto::yara::RuleSpan>& rules) const {
    size_t largest = 0;
    for (const ::kelto::yara::RuleSpan& rule : rules) {
      largest = std::max(largest, rule.end - rule.begin);
    }
    const concurrency::SlotNeeds per_rule = {
        .threads = 1,
        .address_space = concurrency::kThreadAddressSpace + 16 * largest +
                         (uint64_t{1} << 20),
    };
    return concurrency::RoomFor(asked, per_rule, internal::kLibraryBeside);
  }

  // Creates the rule, printing that it did; else its error.
  errors::Error UploadOne(const std::string& path,
                          const ::kelto::yara::Pair& pair) {
    int64_t replace_version = 0;
    if (auto found = existing_.find(pair.key); found != existing_.end()) {
      replace_version = found->second;
    }
    for (int64_t i = 0; i <= attempts_; ++i) {
      errors::Result<::orrindale::api::Rule> created = UploadRule(
          auth_, *channel_, environment_id_, pair.rule, replace_version);
      if (created.ok()) {
        std::string line = "[" + path + " - Rule: " + Quote(pair.key) + "] - " +
                           (replace_version != 0 ? "Successfully updated\n"
                                                 : "Successfully created\n");
        std::lock_guard<std::mutex> lock(out_mu_);
        out_ << line;
        out_.flush();
        return errors::OK();
      }
      if (i + 1 <= attempts_ &&
          rpc::Code(created.error()) == grpc::StatusCode::UNAVAILABLE) {
        continue;
      }
      return created.error();
    }
    return errors::OK();  // not reached: the last attempt returns above
  }

  const CallAuth& auth_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::string environment_id_;
  const std::unordered_map<std::string, int64_t> existing_;
  const int64_t attempts_;
  const int workers_;
  const bool recursive_;
  std::ostream& out_;
  std::mutex out_mu_;
  std::ostream& err_;
  std::atomic<int> failed_rules_{0};
  int failed_files_ = 0;    // main thread only
  bool line_open_ = false;  // main thread only
  // The room for fewer workers than asked has been told.
  bool told_room_ = false;  // main thread only
};

// "N rule(s)" and the like.
std::string Count(int n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

errors::Error YaraUpload(Settings& settings, Command& cmd,
                         const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string file_of_files, cmd.GetString("file"));
  ASSIGN_OR_RETURN(bool replace, cmd.GetBool("replace_existing_rules"));
  ASSIGN_OR_RETURN(bool recursive, cmd.GetBool("recursive"));
  ASSIGN_OR_RETURN(int64_t attempts, cmd.GetInt("attempts"));
  if (attempts < 0) {
    return errors::Errorf(
        "invalid argument \"{}\" for \"--attempts\" flag: must be 0 or more",
        attempts);
  }

  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  ASSIGN_OR_RETURN(int workers, settings.GetParallel());
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  // Rule listings carry whole definitions: no receive limit.
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn(/*max_receive_message_size=*/-1));

  std::vector<std::string> paths = args;
  if (!file_of_files.empty()) {
    ASSIGN_OR_RETURN(std::vector<std::string> listed,
                     cli::ReadListFile(file_of_files));
    paths.insert(paths.end(), std::make_move_iterator(listed.begin()),
                 std::make_move_iterator(listed.end()));
  }

  std::unordered_map<std::string, int64_t> existing;
  if (replace) {
    ASSIGN_OR_RETURN(existing,
                     ListExistingRules(auth, *channel, environment_id));
  }

  return UploadRuleFiles(auth, channel, environment_id, std::move(existing),
                         attempts, workers, recursive, paths, cmd.Out(),
                         cmd.Err());
}

}  // namespace

errors::Error UploadRuleFiles(const CallAuth& auth,
                              std::shared_ptr<grpc::Channel> channel,
                              const std::string& environment_id,
                              std::unordered_map<std::string, int64_t> existing,
                              int64_t attempts, int workers, bool recursive,
                              const std::vector<std::string>& paths,
                              std::ostream& out, std::ostream& err) {
  PrepareWorkers({}, KELTO_RPC_METHOD(fe::Rules, CreateRule));
  Uploader uploader(auth, std::move(channel), environment_id,
                    std::move(existing), attempts, workers, recursive, out,
                    err);
  errors::Error first_walk_err;
  for (const std::string& path : paths) {
    errors::Error walked = uploader.UploadPath(path);
    if (first_walk_err.ok()) first_walk_err = walked;
  }
  if (!first_walk_err.ok()) return first_walk_err;
  if (uploader.failed_rules() > 0 || uploader.failed_files() > 0) {
    // The summary is a line of its own, also after a message that does not
    // end its line.
    uploader.EndLine();
    err.flush();
    return errors::Errorf(
        "upload incomplete: {} failed, {} could not be read or parsed",
        Count(uploader.failed_rules(), "rule"),
        Count(uploader.failed_files(), "file"));
  }
  return errors::OK();
}

errors::Result<::orrindale::api::Rule> UploadRule(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id, const std::string& rule,
    int64_t replace_rule_version) {
  if (rule.empty()) return ErrRuleRequired;
  ASSIGN_OR_RETURN(std::vector<::kelto::yara::Rule> parsed,
                   ::kelto::yara::ParseRules(rule));
  if (parsed.size() != 1) return ErrOneRuleAtATime;

  fe::CreateRuleRequest request;
  // The service still reads the environment from its deprecated text field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request.set_environment_id(environment_id);
#pragma GCC diagnostic pop
  request.set_rule_definition(rule);
  request.set_status(::orrindale::api::STATUS_ACTIVE);
  request.set_replace_version(replace_rule_version);

  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  errors::Result<::orrindale::api::Rule> created = rpc::Call(
      channel, KELTO_RPC_METHOD(fe::Rules, CreateRule), *context, request);
  if (!created.ok()) {
    return errors::Errorf("c.CreateRule error: {}", errors::W(created.error()));
  }
  return created;
}

std::unique_ptr<Command> NewUploadCmd(Settings& settings) {
  auto cmd =
      std::make_unique<Command>("upload", "Upload yara rules to plinthwork");
  framework::FlagSet& flags = cmd->Flags();
  flags.String("file", "f", "", "file containing a list of files to import")
      .MarkFilename();
  flags.Bool("replace_existing_rules", "", false,
             "if true, rules uploaded will replace previous versions");
  flags.Bool("recursive", "r", false, "upload directories recursively");
  flags.Int("attempts", "", 5,
            "try this many times to create a rule if transient errors are "
            "encountered");
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return YaraUpload(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::cli::yara
