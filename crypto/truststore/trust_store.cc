#include "crypto/truststore/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/regular_file.h"
#include "crypto/truststore/certificate_blocks.h"

namespace kelto::truststore {
namespace {

using internal::ForEachCertificate;

// Where the system's trusted certificates live, tried in order.
constexpr const char* kSystemCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

errors::Result<std::string> ReadFile(const std::string& path) {
  // SSL_CERT_FILE may name a pipe or a device, and SSL_CERT_DIR may hold a
  // huge file: never blocks, reads forever or takes a file whole that no
  // certificate bundle comes near.
  struct stat st;
  ASSIGN_OR_RETURN(int opened, file::OpenRegularFile(path, &st));
  file::ScopedFd fd(opened);
  return file::ReadAllWithinLimit(fd.get(), path);
}

// The bundle file: the one SSL_CERT_FILE names, else the system's.
errors::Result<std::string> BundleFile() {
  const char* override_file = std::getenv("SSL_CERT_FILE");
  if (override_file != nullptr && override_file[0] != '\0') {
    return ReadFile(override_file);
  }
  errors::Error first;
  for (const char* path : kSystemCertFiles) {
    errors::Result<std::string> pem = ReadFile(path);
    if (pem.ok() && !pem->empty()) return pem;
    if (!pem.ok() && first.ok()) first = pem.error();
  }
  if (first.ok()) first = errors::New("no trusted certificates found");
  return first;
}

// The certificates of the regular files in `dir`, in name order, that are
// not in `seen` yet (a directory often holds the bundle file as well as
// each certificate under two names); adds them to `seen`.
errors::Result<std::string> DirectoryCertificates(
    const std::string& dir, std::unordered_set<std::string>& seen) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return errors::OsError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    // Hashed names are often links to the certificate files: followed.
    // Anything but a regular file is passed over, and so is a file larger
    // than the bound.
    errors::Result<std::string> pem = ReadFile(dir + "/" + name);
    if (!pem.ok()) continue;
    ForEachCertificate(*pem, [&](std::string_view cert) {
      if (!seen.emplace(cert).second) return;
      out.append(cert);
      out.push_back('\n');
    });
  }
  return out;
}

}  // namespace

errors::Result<std::string> SystemCertPool() {
  errors::Error first;
  std::string roots;
  errors::Result<std::string> bundle = BundleFile();
  if (bundle.ok()) {
    roots = std::move(*bundle);
  } else {
    first = bundle.error();
  }
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (dirs != nullptr && dirs[0] != '\0') {
    std::unordered_set<std::string> seen;
    ForEachCertificate(roots,
                       [&](std::string_view cert) { seen.emplace(cert); });
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view()
                                             : rest.substr(colon + 1);
      if (dir.empty()) continue;
      errors::Result<std::string> certs = DirectoryCertificates(dir, seen);
      if (!certs.ok()) {
        if (first.ok()) first = certs.error();
        continue;
      }
      if (certs->empty()) continue;
      if (!roots.empty() && roots.back() != '\n') roots.push_back('\n');
      roots += *certs;
    }
  }
  if (!roots.empty()) return roots;
  if (first.ok()) first = errors::New("no trusted certificates found");
  return first;
}

}  // namespace kelto::truststore
