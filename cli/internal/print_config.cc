// Printing the effective configuration, and the small operations that
// onboarding needs to write a configuration file of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/errors/os_error.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/config_formats.h"
#include "cli/internal/files.h"
#include "cli/internal/hiding/hiding.h"
#include "cli/internal/settings.h"
#include "cli/internal/temp_files.h"

namespace kelto::cli {
namespace {

// The keys `PrintConfig` prints, in the order they are taken.
constexpr const char* kPrintedKeys[] = {
    kConfigFileKey,     kFrontendAddressKey, kGrpcIntakeAddressKey,
    kIntakeAddressKey,  kInsecureKey,        kPlaintextKey,
    kOrganizationIdKey, kEnvironmentIdKey,   kParallelKey,
    kAssetIdKey,
};

// A temporary file that is closed and removed when it goes out of scope.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) tempfiles::Remove(path_);
  }

  // Creates "kelto-config" plus a random number in the temporary directory,
  // exclusively, with mode 0600.
  errors::Error Create() {
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
    std::random_device seed;
    std::mt19937 rng(seed());
    int e = 0;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = base + "/kelto-config" + std::to_string(rng());
      int fd = tempfiles::CreateExclusive(path, O_RDWR, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = path;
        return errors::OK();
      }
      e = errno;
      if (e != EEXIST) {
        return errors::OsError("open", path, e);
      }
    }
    return errors::OsError("open", base + "/kelto-config*", e);
  }

  const std::string& path() const { return path_; }

  errors::Error Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::OsError("write", path_, errno);
      done += static_cast<size_t>(n);
    }
    return errors::OK();
  }

  // Copies the whole content to `w`.
  errors::Error CopyTo(std::ostream& w) {
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
      return errors::OsError("seek", path_, errno);
    }
    char buf[16 * 1024];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::OsError("read", path_, errno);
      if (n == 0) break;
      w.write(buf, n);
      if (!w) return errors::New("writing the configuration failed");
    }
    w.flush();
    if (!w) return errors::New("writing the configuration failed");
    return errors::OK();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

errors::Error Settings::PrintConfig(std::ostream& w,
                                    const std::string& config_type) const {
  TempFile tmp;
  if (errors::Error err = tmp.Create(); !err.ok()) {
    return errors::Errorf("os.CreateTemp: {}", errors::W(err));
  }
  std::vector<std::string> keys;
  std::vector<ConfigValue> values;
  for (const char* key : kPrintedKeys) {
    std::optional<ConfigValue> v = store_.Get(key);
    if (std::string_view(key) == kOrganizationIdKey &&
        (!v || ToText(*v).empty())) {
      v = ConfigValue::String(creds_.organization_id);
    }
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
  errors::Error written = encoded.ok() ? tmp.Write(*encoded) : encoded.error();
  if (!written.ok()) {
    return errors::Errorf("ConfigStore.WriteFile({}): {}",
                          strutils::Quote(tmp.path()), errors::W(written));
  }
  return tmp.CopyTo(w);
}

errors::Error Settings::MakeDefaultConfigDir() const {
  std::string cfg = home_dir_.empty() ? ".config" : home_dir_ + "/.config";
  if (errors::Error err = MakeDirs(cfg + "/kelto", 0755); !err.ok()) {
    return errors::Errorf("making config dir: {}", errors::W(err));
  }
  if (errors::Error err = hiding::HideFile(cfg); !err.ok()) {
    return errors::Errorf("hiding .config directory: {}", errors::W(err));
  }
  return errors::OK();
}

}  // namespace kelto::cli
