/*
 * Answers process creation without running anything. CreateProcessA first checks the
 * "CreateProcess" fault rules and then answer_command. answer_command tries the added handlers in
 * the order they were added, then the machine's "commands" table, and the first match wins. On
 * success the answer's stdout goes to the caller's stdout handle, and the caller gets process and
 * thread handles. GetExitCodeProcess reads the exit code fixed into the process object at
 * creation. The handler list is shared by the whole process and guarded by g_mu.
 */
#include "hostsim/process.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/win.h"

namespace hostsim {

using namespace win;

namespace {

std::mutex g_mu;
// Allocated once with new and never deleted, so the list stays valid even when handlers are added
// from other static initialisers.
std::vector<CommandHandler>& handlers() {
  static auto* v = new std::vector<CommandHandler>;
  return *v;
}

class ProcessObject : public Object {
 public:
  explicit ProcessObject(DWORD code) : exit_code(code) {}
  DWORD exit_code;
};

class ThreadObject : public Object {};

// Advanced only when a caller asks for PROCESS_INFORMATION; a start that fails or passes no info
// uses no id.
std::atomic<DWORD> g_next_pid{4000};

}  // namespace

void add_command_handler(CommandHandler handler) {
  std::lock_guard<std::mutex> g(g_mu);
  handlers().push_back(std::move(handler));
}

std::optional<CommandResult> answer_command(Host& host, const std::string& line) {
  std::vector<CommandHandler> list;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Copied under the lock and run without it, so a handler that calls add_command_handler does
    // not deadlock on the non-recursive mutex.
    list = handlers();
  }
  for (auto& h : list)
    if (auto r = h(host, line)) return r;
  auto m_view = host.view();
  const json& m = *m_view;
  if (!m.contains("commands")) return std::nullopt;
  for (const auto& c : m["commands"]) {
    bool match = false;
    // When an entry has both keys, "command" wins and "prefix" is ignored.
    if (c.contains("command")) match = c["command"].get<std::string>() == line;
    else if (c.contains("prefix")) match = line.rfind(c["prefix"].get<std::string>(), 0) == 0;
    if (!match) continue;
    CommandResult r;
    r.stdout_text = c.value("stdout", std::string());
    r.exit_code = c.value("exit_code", 0u);
    r.start_error = c.value("start_error", 0u);
    return r;
  }
  return std::nullopt;
}

namespace win {

BOOL CreateProcessA(LPCSTR application, LPSTR command_line, SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*, BOOL, DWORD, LPVOID, LPCSTR, STARTUPINFOA* startup,
                    PROCESS_INFORMATION* info) {
  // The command line wins; the application name is used only when no command line is given.
  std::string line = command_line ? command_line : (application ? application : "");
  auto host = host_or_fail();
  if (!host) return FALSE;
  if (line.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  json entry = {{"command_line", line}};
  if (auto rule = host->faults().check("CreateProcess", line)) {
    entry["fault"] = true;
    entry["start_error"] = rule->error;
    host->journal().record("CreateProcess", entry);
    // A fault rule whose error is 0 still fails the start, with ERROR_FILE_NOT_FOUND.
    SetLastError(rule->error ? rule->error : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  auto r = answer_command(*host, line);
  if (!r || r->start_error) {
    // No answer at all is reported like a missing program, and it is still journalled.
    DWORD e = r ? r->start_error : ERROR_FILE_NOT_FOUND;
    entry["start_error"] = e;
    host->journal().record("CreateProcess", entry);
    SetLastError(e);
    return FALSE;
  }
  entry["exit_code"] = r->exit_code;
  entry["stdout"] = r->stdout_text;
  host->journal().record("CreateProcess", entry);
  // The output is written only when the caller set STARTF_USESTDHANDLES and gave a stdout handle;
  // otherwise it is only journalled.
  if (startup && (startup->dwFlags & STARTF_USESTDHANDLES) && startup->hStdOutput)
    pipe_write(startup->hStdOutput, r->stdout_text);
  if (info) {
    info->hProcess = add_handle(std::make_shared<ProcessObject>(r->exit_code));
    info->hThread = add_handle(std::make_shared<ThreadObject>());
    info->dwProcessId = g_next_pid++;
    info->dwThreadId = info->dwProcessId + 1;
  }
  SetLastError(0);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD code) {
  auto p = find_handle_as<ProcessObject>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The simulated process has already finished, so the code given at creation is answered at once;
  // a null `code` only checks the handle.
  if (code) *code = p->exit_code;
  return TRUE;
}

}  // namespace win
}  // namespace hostsim
