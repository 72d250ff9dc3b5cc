// Saving the credentials file.
#include <string>

#include "base/file/write_file.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/config_formats.h"
#include "cli/internal/files.h"
#include "cli/internal/settings.h"

namespace kelto::cli {

errors::Error Settings::SaveCredentials() const {
  // The directory is everything before the last slash: "conf/creds.yaml" gives "conf", and a bare
  // "creds.yaml" gives ".".
  size_t slash = creds_path_.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".")
                                               : creds_path_.substr(0, slash);
  // The directory has to exist before the write, which puts its file at a path inside it.
  if (errors::Error err = file::MkdirAll(dir, 0755); !err.ok()) {
    return errors::Errorf("os.MkdirAll({}): {}", strutils::Quote(dir),
                          errors::W(err));
  }
  // Three top-level YAML keys, one a line; each value passes through YamlScalar rather than being
  // pasted in raw.
  std::string data = "auth_token: " + YamlScalar(creds_.auth_token) + "\n" +
                     "user_id: " + YamlScalar(creds_.user_id) + "\n" +
                     "organization_id: " + YamlScalar(creds_.organization_id) +
                     "\n";
  // The options hold a reference to `*warn_`, which a wait for the file's lock writes to.
  if (errors::Error err =
          file::WriteFile(creds_path_, data,
                          ConfigFileWriteOptions(".credentials.yaml.", *warn_));
      !err.ok()) {
    return errors::Errorf("os.WriteFile({}): {}", strutils::Quote(creds_path_),
                          errors::W(err));
  }
  return errors::OK();
}

}  // namespace kelto::cli
