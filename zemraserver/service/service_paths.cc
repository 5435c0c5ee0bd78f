/*
 * Gives the service's file locations, mostly by passing on the platform path helpers, and creates
 * the folders for the configuration and the logs. Both folders are always tried, even when the
 * first fails, and an empty result means both exist.
 */
#include "zemraserver/service/service_paths.h"

#include <filesystem>
#include <system_error>

#include "zemraserver/platform/files.h"
#include "zemraserver/platform/paths.h"

namespace zemra {

std::string service_event_db_path() { return event_db_file_path(); }
// The localisation file's fixed Windows path, mapped onto this platform.
std::string service_l10n_path() {
  return map_windows_path("C:/Program Files/Vazerazuro/l10n/en-us.json");
}
std::string service_log_path() { return log_file_path(); }
std::string service_stdout_log_path() { return stdout_log_file_path(); }

std::vector<std::string> ensure_service_dirs() {
  namespace fs = std::filesystem;
  std::vector<std::string> failed;
  for (const fs::path& dir : {fs::path(config_file_path()).parent_path(), fs::path(log_dir_path())}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A folder counts as made only with no error and a directory at the path; the message then
    // carries the error text, or "not a folder" when there was none.
    if (ec || !fs::is_directory(dir))
      failed.push_back("Failed to create folder " + dir.string() + ": " +
                       (ec ? ec.message() : "not a folder"));
  }
  return failed;
}

int service_read_file(const std::string& path, std::string& out) {
  return read_file(path, out, false);
}

}  // namespace zemra
