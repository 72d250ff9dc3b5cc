/*
 * Builds the `upload` command and turns its flags into the UploadOptions that ObjectsUpload works
 * from. NewUploadCmd declares the flags and stores a callback; running the command enters
 * RunUpload, which looks the flags up by the same names, so a rename must be made in both. A flag
 * or setting that cannot be read ends the run before the client is created.
 */
#include "cli/internal/objects/upload.h"

#include "cli/internal/objects/upload_job.h"
#include "cli/internal/settings.h"
#include "intake/httpintake/client/client.h"

namespace kelto::objects {

using cli::framework::Command;

namespace {

errors::Error RunUpload(cli::Settings& settings, Command& cmd,
                        const std::vector<std::string>& args) {
  UploadOptions o;
  ASSIGN_OR_RETURN(o.asset, cmd.GetString("asset"));
  ASSIGN_OR_RETURN(std::string format_text, cmd.GetString("format"));
  ASSIGN_OR_RETURN(o.format, ParseFormat(format_text));
  ASSIGN_OR_RETURN(int64_t attempts, cmd.GetInt("attempts"));
  if (attempts < 1) {
    // Zero attempts would upload nothing and still report success.
    return errors::Errorf("--attempts flag was set to {}, want at least 1",
                          attempts);
  }
  // Capped before narrowing to int: 5000000000 becomes 1048576 instead of a truncated value.
  o.attempts = static_cast<int>(std::min<int64_t>(attempts, 1 << 20));
  ASSIGN_OR_RETURN(o.password, cmd.GetString("password"));
  ASSIGN_OR_RETURN(o.timeout, cmd.GetDuration("timeout"));
  ASSIGN_OR_RETURN(o.store_filename, cmd.GetBool("store_filename"));
  ASSIGN_OR_RETURN(o.max_size, cmd.GetInt64("max_size"));
  ASSIGN_OR_RETURN(o.file_list, cmd.GetString("file"));
  ASSIGN_OR_RETURN(o.parallel, settings.GetParallel());
  // Lent by reference to the upload's workers, which end before ObjectsUpload returns.
  std::unique_ptr<httpintake::Client> client =
      httpintake::Client::New(settings.HTTPIntakeServerBase());
  return ObjectsUpload(o, args, *client, cmd.Out(), cmd.Err());
}

}  // namespace

std::unique_ptr<Command> NewUploadCmd(cli::Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "upload",
      "This program uploads an object for you and associates it with an asset");
  auto& flags = cmd->Flags();
  flags
      .String("asset", "", "",
              "ID of the asset to associate uploaded files with")
      .MarkRequired();
  flags.String("password", "", "", "password for encrypted file");
  flags.String("file", "f", "", "file containing a list of files to import")
      .MarkFilename();
  flags.String("format", "", "raw",
               "format of the file, can be zip, gzip, 7z, or raw");
  // Counts the first try, so 2 allows one retry.
  flags.Int("attempts", "", 2, "number of times to try uploading each file");
  // Compared with the size on disk, before any unpacking; a file of exactly 134217728 bytes still
  // goes up.
  flags.Int64("max_size", "", 128 * 1024 * 1024,
              "skip files larger than this number of bytes. -1 means no limit "
              "is enforced.");
  flags.Bool("store_filename", "", true,
             "if true, store the filename of the object in plinthwork");
  // Each attempt starts a new deadline, so two attempts can take about 20 minutes.
  flags.Duration("timeout", "", std::chrono::minutes(10),
                 "timeout for uploading each file (<=0 for unlimited)");
  // Captures `settings` by reference, so it must outlive the command.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return RunUpload(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::objects
