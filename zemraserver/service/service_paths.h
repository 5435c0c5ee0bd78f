// The files of the service in its install folder (<ProgramFiles>/Vazerazuro).
#pragma once

#include <string>
#include <vector>

namespace zemra {

std::string service_event_db_path();    // conf/event.db
std::string service_l10n_path();        // l10n/en-us.json
std::string service_log_path();         // logs/zemra_server.log
std::string service_stdout_log_path();  // logs/zemra_server.stdout.log

// Creates the install folder's conf/ and logs/ when missing; one line for
// each folder that could not be made, naming it.
std::vector<std::string> ensure_service_dirs();

// Reads a whole file (not trimmed); 0 or minus the Win32 error.
int service_read_file(const std::string& path, std::string& out);

}  // namespace zemra
