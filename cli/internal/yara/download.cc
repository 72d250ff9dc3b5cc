#include "cli/internal/yara/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "base/errors/os_error.h"
#include "base/file/directory.h"
#include "base/file/path.h"
#include "base/file/write_file.h"
#include "base/text/strutils/quote.h"
#include "base/text/strutils/terminal.h"
#include "cli/internal/environment_query.h"
#include "cli/internal/files.h"

namespace kelto::cli::yara {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

// Whether a rule name from the server may become a file name in the target
// directory: a plain file name, holding nothing that a terminal would act
// on when the name is shown (escapes, line ends and other controls).
bool IsSafeFileName(const std::string& name) {
  return file::IsPlainFileName(name) &&
         name.find_first_of("\t\n") == std::string::npos &&
         strutils::TerminalSafe(name) == name;
}

// Writes `content` to the file `name` in `dir`, which `path` names, whole:
// through a temporary file in the target directory, with permissions 0664
// before the file-creation mask. Without `force` a file that appeared under
// the name meanwhile stays and the write fails with "%v already exists". On
// failure nothing is left behind, the file is unchanged and the error
// names `path`.
errors::Error WriteRuleFile(const file::Directory& dir, const std::string& name,
                            const std::string& path, const std::string& content,
                            bool force) {
  file::WriteOptions options;
  options.mode = 0664;
  options.replace = force ? file::Replace::kYes : file::Replace::kNo;
  options.temp_prefix = "_inprogress";
  options.errors_name_target = true;
  errors::Error err = file::WriteFile(dir, name, content, options);
  if (!force && errors::IsExist(err)) {
    return errors::Errorf("{} already exists", path);
  }
  return err;
}

errors::Error YaraDownload(Settings& settings, Command& cmd) {
  ASSIGN_OR_RETURN(std::string target, cmd.GetString("target_directory"));
  ASSIGN_OR_RETURN(bool force, cmd.GetBool("force"));
  // Every rule is written through this one descriptor, whatever becomes of
  // the path meanwhile.
  ASSIGN_OR_RETURN(file::Directory dir, OpenTargetDirectory(target));

  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  // The download keeps gRPC's default receive limit, so a larger page fails
  // its call before any of its rules is written; only the listings of
  // `yara list` and `yara upload` lift the limit.
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());

  return ForEachRulePage(
      auth, *channel, environment_id, /*page_limit=*/0,
      [&](const RulePage& page) -> errors::Error {
        for (const ::orrindale::api::Rule& rule : page.rules) {
          const std::string& name = rule.rule_id().name();
          if (!IsSafeFileName(name)) {
            return errors::Errorf(
                "refusing to write rule {}: its name is not a plain file name",
                strutils::Quote(name));
          }
          const std::string file_name = name + ".yara";
          const std::string path = file::JoinPath(target, file_name);
          struct stat st;
          if (!force && fstatat(dir.fd(), file_name.c_str(), &st,
                                AT_SYMLINK_NOFOLLOW) == 0) {
            return errors::Errorf("{} already exists", path);
          }
          RETURN_IF_ERROR(
              WriteRuleFile(dir, file_name, path, rule.definition(), force));
          cmd.Out() << "wrote rule to " << strutils::TerminalSafe(path) << "\n";
          cmd.Out().flush();
        }
        return errors::OK();
      });
}

}  // namespace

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
