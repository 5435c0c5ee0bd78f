/*
 * Builds the server's install paths by appending fixed suffixes to the Program Files folder that
 * the win32 layer reports, and moves fixed Windows paths under that folder onto it. Each getter
 * calls program_files_dir() afresh, so nothing is cached, and when the folder lookup fails each
 * result is just its suffix.
 */
#include "zemraserver/platform/paths.h"

#include <algorithm>

#include "zemraserver/platform/win32.h"

namespace zemra {

std::string program_files_dir() {
  char buf[win::MAX_PATH] = {};
  if (!win::SHGetSpecialFolderPathA(nullptr, buf, win::CSIDL_PROGRAM_FILES,
                                             win::FALSE))
    return std::string();  // the path then starts with the suffix
  std::string s(buf);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

static std::string under(const char* suffix) { return program_files_dir() + suffix; }

std::string config_file_path() { return under("/Vazerazuro/conf/zemra.conf"); }
std::string server_conf_file_path() { return under("/Vazerazuro/conf/zemraserver.conf"); }
std::string event_db_file_path() { return under("/Vazerazuro/conf/event.db"); }
std::string log_dir_path() { return under("/Vazerazuro/logs/"); }
std::string log_file_path() { return under("/Vazerazuro/logs/zemra_server.log"); }
std::string stdout_log_file_path() { return under("/Vazerazuro/logs/zemra_server.stdout.log"); }
std::string led_conf_dir_path() { return under("/Vazerazuro/led_conf/"); }
std::string vendor_yaml_file_path() { return under("/Vazerazuro/led_conf/vendor.yaml"); }
std::string l10n_dir_path() { return under("/Vazerazuro/l10n/"); }

std::string map_windows_path(const std::string& windows_path) {
  std::string p = windows_path;
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::string prefix = "c:/program files";
  if (p.size() >= prefix.size()) {
    std::string head = p.substr(0, prefix.size());
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only the first 16 characters are compared, ignoring case, and an end or a "/" must follow
    // them: "C:\Program Files\Vazerazuro\l10n\en-us.json" becomes program_files_dir() +
    // "/Vazerazuro/l10n/en-us.json", while "C:/Program Files (x86)/x" is left as is because a
    // space follows.
    if (head == prefix && (p.size() == prefix.size() || p[prefix.size()] == '/'))
      return program_files_dir() + p.substr(prefix.size());
  }
  return p;
}

}  // namespace zemra
