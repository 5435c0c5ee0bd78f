// The program entry of zemra_server.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/service/instance_lock.h"
#include "zemraserver/service/logging.h"
#include "zemraserver/common/process.h"
#include "zemraserver/service/server_run.h"
#include "zemraserver/service/service_paths.h"
#include "zemraserver/service/service_host.h"
#include "zemraserver/common/shutdown_cleaner.h"

namespace zemra {

std::string host_problem() { return win::OpenMachine(); }

int server_main(int argc, char** argv) {
  // Every request below goes to the simulated host: without one the program
  // can do nothing, and says so.
  const std::string no_host = host_problem();
  if (!no_host.empty()) {
    std::fprintf(stderr, "zemra_server: %s\n", no_host.c_str());
    return 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const EntryCommand cmd = parse_entry_command(args);

  const std::vector<std::string> dir_failures = ensure_service_dirs();
  for (const std::string& line : dir_failures) std::fprintf(stderr, "zemra_server: %s\n", line.c_str());

  // One server per host. A second one ends here, before it touches the host,
  // the logs or the configuration of the one that runs.
  if (cmd.action == EntryAction::kDebug || cmd.action == EntryAction::kDispatcher) {
    const InstanceLock lock = take_instance_lock(instance_lock_path());
    if (!lock.held) {
      std::fprintf(stderr, "%s\n", lock.refusal.c_str());
      return 1;
    }
  }

  // Before anything logs: the console sink writes into the stdout log.
  redirect_stdout();

  std::unique_ptr<ShutdownCleaner> cleaner(new (std::nothrow) ShutdownCleaner());
  if (!cleaner) {
    std::fprintf(stderr, "Failed to allocate shutdown cleaner\n");
    return -12;
  }
  std::recursive_mutex singleton_mutex;
  set_process_objects(cleaner.get(), &singleton_mutex);
  cleaner->add([] { set_process_objects(nullptr, nullptr); });  // P1

  std::shared_ptr<spdlog::logger> logger;
  try {
    logger = create_server_logger();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create the logger: %s\n", e.what());
    cleaner.reset();
    close_stdout();
    return 1;
  }
  cleaner->add([] { shutdown_server_logger(); });  // P2

  logger->error("========ZemraServer startup!========");
  for (const std::string& line : dir_failures) logger->error("{}", line);

  // A port that is no port would serve where no client looks: refuse it.
  if (!cmd.port_error.empty()) {
    std::fprintf(stderr, "%s\n", cmd.port_error.c_str());
    logger->error("{}", cmd.port_error);
    logger.reset();
    cleaner.reset();
    close_stdout();
    return 1;
  }

  int rc = 0;
  switch (cmd.action) {
    case EntryAction::kInstall:
      InstallService();
      logger->info("Zemra service installed");
      break;
    case EntryAction::kUninstall:
      UninstallService();
      logger->info("Zemra service uninstalled");
      break;
    case EntryAction::kVersion:
      std::printf("%.*s\n", static_cast<int>(ZemraConfig::build_string().size()),
                  ZemraConfig::build_string().data());
      std::fflush(stdout);
      break;
    case EntryAction::kDebug:
      if (!win::SetConsoleCtrlHandler(ConsoleCtrlHandler, win::TRUE)) {
        logger->error("Failed to set control handler");
        rc = 1;
        break;
      }
      set_console_mode(true);
      set_service_port(cmd.port);
      SetServiceState(win::SERVICE_START_PENDING, 0, 0);
      rc = RunServer();
      break;
    case EntryAction::kDispatcher:
      set_service_port(cmd.port);
      RunServiceDispatcher();
      break;
  }

  logger.reset();
  cleaner.reset();  // the singletons' callbacks, then P2, then P1
  close_stdout();
  return rc;
}

}  // namespace zemra
