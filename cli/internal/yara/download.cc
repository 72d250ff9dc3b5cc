#include "cli/internal/yara/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/path.h"
#include "base/text/strutils/quote.h"
#include "base/text/strutils/terminal.h"
#include "cli/internal/files.h"
#include "cli/internal/temp_files.h"
#include "cli/internal/yara/rule_pages.h"

namespace kelto::cli::yara {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

constexpr int kTempNameAttempts = 10000;

errors::Error WriteAll(int fd, const std::string& path,
                       const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::OsError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return errors::OK();
}

// Whether a rule name from the server may become a file name in the target
// directory: a plain file name, holding nothing that a terminal would act
// on when the name is shown (escapes, line ends and other controls).
bool IsSafeFileName(const std::string& name) {
  return file::IsPlainFileName(name) &&
         name.find_first_of("\t\n") == std::string::npos &&
         strutils::TerminalSafe(name) == name;
}

// Fails unless `target` is an existing directory.
errors::Error CheckTarget(const std::string& target) {
  struct stat st;
  if (stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return errors::Errorf("the target directory does not exist: {}", target);
    }
    return errors::OsError("stat", target, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return errors::Errorf("the target is not a directory: {}", target);
  }
  return errors::OK();
}

errors::Error YaraDownload(Settings& settings, Command& cmd) {
  ASSIGN_OR_RETURN(std::string target, cmd.GetString("target_directory"));
  ASSIGN_OR_RETURN(bool force, cmd.GetBool("force"));
  RETURN_IF_ERROR(CheckTarget(target));

  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  // A page holds whole rule definitions: no receive limit.
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn(/*max_receive_message_size=*/-1));
  std::unique_ptr<fe::Query::Stub> query = fe::Query::NewStub(channel);

  return ForEachRulePage(
      auth, *query, environment_id, /*page_limit=*/0,
      [&](const RulePage& page) -> errors::Error {
        for (const ::orrindale::api::Rule& rule : page.rules) {
          const std::string& name = rule.rule_id().name();
          if (!IsSafeFileName(name)) {
            return errors::Errorf(
                "refusing to write rule {}: its name is not a plain file name",
                strutils::Quote(name));
          }
          std::string path = file::JoinPath(target, name + ".yara");
          struct stat st;
          if (!force && lstat(path.c_str(), &st) == 0) {
            return errors::Errorf("{} already exists", path);
          }
          RETURN_IF_ERROR(WriteFileAtomically(target, path, rule.definition()));
          cmd.Out() << "wrote rule to " << strutils::TerminalSafe(path) << "\n";
          cmd.Out().flush();
        }
        return errors::OK();
      });
}

}  // namespace

errors::Error WriteFileAtomically(const std::string& dir,
                                  const std::string& path,
                                  const std::string& content) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::string temp;
  int fd = -1;
  // Errors name `path`, the file the user asked for; the temporary file is
  // gone by the time they are read.
  for (int i = 0; i < kTempNameAttempts && fd < 0; ++i) {
    temp = file::JoinPath(
        dir, "_inprogress" + std::to_string(random() % 1000000000) + ".yara");
    fd = tempfiles::CreateExclusive(temp, O_WRONLY, 0664);
    if (fd < 0 && errno != EEXIST) return errors::OsError("open", path, errno);
  }
  if (fd < 0) return errors::OsError("open", path, EEXIST);

  errors::Error err = WriteAll(fd, path, content);
  if (close(fd) != 0 && err.ok()) err = errors::OsError("close", path, errno);
  if (err.ok() && tempfiles::RenameToFinal(temp, path) != 0) {
    err = errors::OsError("rename", path, errno);
  }
  if (!err.ok()) tempfiles::Remove(temp);
  return err;
}

std::unique_ptr<Command> NewDownloadCmd(Settings& settings,
                                        std::ostream& warn) {
  auto cmd = std::make_unique<Command>("download", "Download yara rules");
  cmd->set_args(framework::NoArgs());
  cmd->Flags()
      .String("target_directory", "t", DefaultTargetDirectory(warn),
              "directory where the files should be downloaded to.")
      .MarkDirname();
  cmd->Flags().Bool("force", "f", false,
                    "overwrite existing files if necessary");
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return YaraDownload(settings, c);
  });
  return cmd;
}

}  // namespace kelto::cli::yara
