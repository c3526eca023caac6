// Where the server and the panel keep their runtime files; both use these paths.
#include "internal/config/config.h"
#include "internal/platform/files/files.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

std::optional<std::string> CacheFolder() {
  auto dir = pf::UserCacheDir();
  if (!dir || dir->empty()) return std::nullopt;
  return pf::JoinPath(*dir, "Kelvra");
}

std::string ServerPIDPath(const std::string& fallbackDir) {
  auto dir = CacheFolder();
  return pf::JoinPath(dir ? *dir : fallbackDir, ServerPIDName);
}

std::string LogsDir(const std::string& fallbackDir) {
  auto dir = CacheFolder();
  return pf::JoinPath(dir ? *dir : fallbackDir, "logs");
}

}  // namespace kelvra::config
