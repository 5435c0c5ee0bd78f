// Install paths under the Program Files folder. On this platform the folder
// is the `ProgramFiles` environment variable ("/opt" when unset) and the
// suffixes use "/" where Windows has "\". Folders end with "/".
#pragma once

#include <string>

namespace zemra {

std::string program_files_dir();  // without a trailing separator

std::string config_file_path();         // .../Vazerazuro/conf/zemra.conf
std::string server_conf_file_path();    // .../Vazerazuro/conf/zemraserver.conf
std::string event_db_file_path();       // .../Vazerazuro/conf/event.db
std::string log_dir_path();             // .../Vazerazuro/logs/
std::string log_file_path();            // .../Vazerazuro/logs/zemra_server.log
std::string stdout_log_file_path();     // .../Vazerazuro/logs/zemra_server.stdout.log
std::string led_conf_dir_path();        // .../Vazerazuro/led_conf/
std::string vendor_yaml_file_path();    // .../Vazerazuro/led_conf/vendor.yaml
std::string l10n_dir_path();            // .../Vazerazuro/l10n/

// Maps a fixed Windows path of the system (for example
// "C:/Program Files/Vazerazuro/l10n/en-us.json") onto this platform: a path
// under "C:/Program Files" (either slash, any letter case of the drive and
// folder) moves under program_files_dir(); any other path is returned with
// its backslashes turned into slashes.
std::string map_windows_path(const std::string& windows_path);

}  // namespace zemra
