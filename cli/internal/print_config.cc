// Printing the effective configuration, and the small operations that
// onboarding needs to write a configuration file of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/errors/os_error.h"
#include "base/file/temp_file.h"
#include "base/file/write_file.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/config_formats.h"
#include "cli/internal/hiding/hiding.h"
#include "cli/internal/settings.h"

namespace kelto::cli {
namespace {

// The keys `PrintConfig` prints, in the order they are taken.
constexpr const char* kPrintedKeys[] = {
    kConfigFileKey,     kFrontendAddressKey, kGrpcIntakeAddressKey,
    kIntakeAddressKey,  kInsecureKey,        kPlaintextKey,
    kOrganizationIdKey, kEnvironmentIdKey,   kParallelKey,
    kAssetIdKey,
};

// The temporary file of the printing: "kelto-config" plus a random number
// in the temporary directory, made exclusively with mode 0600, and the
// open directory that it is made in.
struct ConfigTemp {
  // Declared before `file` so that it is destroyed after it: members go in reverse order, and the
  // directory outlives the file made in it.
  file::Directory dir;
  file::TempFile file;
};

// An unset or empty TMPDIR selects /tmp. The directory must be open before the file can be created
// in it, and the first error of the two is returned.
errors::Result<ConfigTemp> CreateConfigTemp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  file::TempFileOptions options;
  // CopyTo reads the content back through this same descriptor.
  options.readable = true;
  ASSIGN_OR_RETURN(file::Directory dir,
                   file::OpenTempDirectory(base, "kelto-config", "", options));
  ASSIGN_OR_RETURN(file::TempFile temp,
                   file::TempFile::Create(dir, "kelto-config", "", options));
  return ConfigTemp{std::move(dir), std::move(temp)};
}

// Copies the whole content of `temp` to `w`.
errors::Error CopyTo(const file::TempFile& temp, std::ostream& w) {
  // Reading starts at the current file offset, so it is set back to byte 0, wherever the writing
  // left it.
  if (::lseek(temp.fd(), 0, SEEK_SET) < 0) {
    return errors::OsError("seek", temp.path(), errno);
  }
  // A file of 40000 bytes can arrive as reads of 16384, 16384 and 7232 bytes, followed by the 0
  // that ends the loop.
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::read(temp.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::OsError("read", temp.path(), errno);
    if (n == 0) break;
    w.write(buf, n);
    if (!w) return errors::New("writing the configuration failed");
  }
  // A buffering stream can accept bytes and fail only when they are pushed out, hence the second
  // check.
  w.flush();
  if (!w) return errors::New("writing the configuration failed");
  return errors::OK();
}

}  // namespace

// The values are collected, encoded and written to a temporary file, which is then copied to `w`.
// Only that last step touches `w`, so a failure before it prints nothing.
errors::Error Settings::PrintConfig(std::ostream& w,
                                    const std::string& config_type) const {
  errors::Result<ConfigTemp> created = CreateConfigTemp();
  if (!created.ok()) {
    return errors::Errorf("os.CreateTemp: {}", errors::W(created.error()));
  }
  file::TempFile& tmp = created->file;
  std::vector<std::string> keys;
  std::vector<ConfigValue> values;
  for (const char* key : kPrintedKeys) {
    std::optional<ConfigValue> v = store_.Get(key);
    // An organization ID that is unset or empty in the store is taken from the credentials. The
    // key is printed even if that one is empty too, because `v` then holds a value.
    if (std::string_view(key) == kOrganizationIdKey &&
        (!v || ToText(*v).empty())) {
      v = ConfigValue::String(creds_.organization_id);
    }
    // Unset keys are left out of both lists, which must stay matched index by index.
    if (!v) continue;
    keys.push_back(key);
    values.push_back(std::move(*v));
  }
  ConfigValue map = ConfigValue::Map(std::move(keys), std::move(values));

  errors::Result<std::string> encoded = errors::New("");
  if (config_type.empty()) {
    encoded = errors::Errorf("config type could not be determined for {}",
                             tmp.path());
  } else if (!IsSupportedConfigType(config_type)) {
    encoded = UnsupportedConfigType(config_type);
  } else {
    encoded = EncodeConfig(config_type, map);
  }
  // Nothing is written when encoding failed, and both kinds of failure get the same wrapping
  // below.
  errors::Error written = encoded.ok() ? tmp.Write(*encoded) : encoded.error();
  if (!written.ok()) {
    return errors::Errorf("ConfigStore.WriteFile({}): {}",
                          strutils::Quote(tmp.path()), errors::W(written));
  }
  return CopyTo(tmp, w);
}

// With the home directory /home/u this makes /home/u/.config/kelto. With an empty one the path is
// relative to the working directory.
errors::Error Settings::MakeDefaultConfigDir() const {
  std::string cfg = home_dir_.empty() ? ".config" : home_dir_ + "/.config";
  if (errors::Error err = file::MkdirAll(cfg + "/kelto", 0755); !err.ok()) {
    return errors::Errorf("making config dir: {}", errors::W(err));
  }
  // Runs after MkdirAll, so .config exists by now. It is .config itself that is hidden, not kelto
  // below it.
  if (errors::Error err = hiding::HideFile(cfg); !err.ok()) {
    return errors::Errorf("hiding .config directory: {}", errors::W(err));
  }
  return errors::OK();
}

}  // namespace kelto::cli
