#include "zemraserver/service/server_run.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "zemraserver/platform/win32.h"
#include "zemraserver/api_v2/api_v2_service.h"
#include "zemraserver/common/log.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/platform/nvme_bind.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/common/process.h"
#include "zemraserver/service/service_host.h"
#include "zemraserver/common/shutdown_cleaner.h"
#include "zemraserver/service/device_events.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

namespace {

constexpr win::DWORD kExitDevNotExist = 55;   // ERROR_DEV_NOT_EXIST
constexpr win::DWORD kExitInvalidHandle = 6;  // ERROR_INVALID_HANDLE
constexpr win::DWORD kExitNoListen = 52;      // ERROR_DUP_NAME: the address is taken

// True when another socket holds the loopback port, the one cause of a
// failed listen that a user can act on.
bool port_in_use(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool in_use =
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(s);
  return in_use;
}

}  // namespace

void follow_readiness(ZemraService& service, grpc::Server& server) {
  if (grpc::HealthCheckServiceInterface* health = server.GetHealthCheckService()) {
    service.set_ready_observer(
        [health](bool ready) { health->SetServingStatus(kZemraApiServiceName, ready); });
  }
}

unsigned cpunr_from_driver(int cpus) { return std::min(static_cast<unsigned>(cpus), 128u); }

int RunServer() {
  auto run = std::make_unique<ShutdownCleaner>();

  // Every queue-pair entry reads unused until a drive or drive group sets
  // its own up.
  fill_nvme_qp_table();

  std::shared_ptr<ZemraHandle> kernel = open_zemra_interface();
  if (!kernel) {
    log()->error("Failed to open zemra kernel interface");
    run->run_all();
    SetServiceState(win::SERVICE_STOPPED, kExitDevNotExist, 0);
    return -19;
  }
  run->add([&kernel] { kernel.reset(); });  // C1

  std::shared_ptr<ZemraHandle> vnvme = open_vnvme_interface();
  if (!vnvme) {
    log()->error("Failed to open zemra virtaul-nvme kernel interface");
    run->run_all();
    SetServiceState(win::SERVICE_STOPPED, kExitDevNotExist, 0);
    return -19;
  }
  run->add([&vnvme] { vnvme.reset(); });  // C2

  log()->info("Zemra Server starting v{}... (PID: {})", ZemraConfig::build_string(),
              win::GetCurrentProcessId());

  std::string driver_version;
  if (ioctl_get_driver_version(kernel, driver_version) == 0)
    log()->info("zemra kernel driver version: {}", driver_version);

  std::shared_ptr<zmapi::ZemraConfig> store = ZemraConfig::load();
  if (!store) {
    log()->error("Failed to initialize zemra config");
    run->run_all();
    SetServiceState(win::SERVICE_STOPPED, kExitInvalidHandle, 0);
    return -9;
  }
  // The store is a process singleton: the process clean-up list drops it.
  add_process_cleanup([] { ZemraConfig::release(); });

  const int cpus = ioctl_get_cpu_nr(kernel);
  log()->info("System have {} cpus", cpus);
  const unsigned cpunr = cpunr_from_driver(cpus);

  // The first call, before any other thread can make one.
  std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::GetInstance();

  auto service = std::make_shared<ZemraService>(kernel, static_cast<int>(cpunr), notifier, store);
  service->set_config_uuid(store->uuid_low(), store->uuid_high());
  set_current_service(service.get());
  run->add([&service] {  // C3
    set_current_service(nullptr);
    service.reset();
  });

  auto v2 = std::make_unique<ZemraAPIV2Service>(notifier, service);
  set_current_api_v2(v2.get());
  run->add([&v2] {  // C4
    // The stop paths must not reach the service once it may be destroyed.
    set_current_service(nullptr);
    set_current_api_v2(nullptr);
    v2.reset();
  });

  // Console mode: the hidden notification window registers the device
  // notifications itself.
  if (console_mode()) start_console_window_thread(kernel->NativeHandle());

  // A failed initialisation is not fatal: the server still starts, and every
  // gated request answers "Service not activated" for the rest of the run.
  (void)service->initialize();

  run->add([&service] {  // C5
    if (service) service->stop();
    service.reset();
  });

  // Service mode: the device notifications are registered here.
  if (!console_mode() && !RegisterDeviceNotifications(kernel->NativeHandle())) {
    log()->error("Failed to register device interface notify");
    SetServiceState(win::SERVICE_STOPPED, kExitInvalidHandle, 0);
    run->run_all();
    return -22;
  }
  run->add([] {  // C6
    stop_console_window_thread();
    UnregisterDeviceNotifications();
  });

  // NVMe controllers bound to the kernel driver that the stored
  // configuration does not name go back to the standard NVMe driver.
  {
    std::vector<std::string> nqns;
    for (const auto& [pd_id, rec] : store->pd_map_v3()) nqns.push_back(rec.guid());
    (void)unbind_unused_nvme(nqns);
  }

  const std::string address = "127.0.0.1:" + std::to_string(service_port());
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // A second server on a taken port must fail, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(service.get());
  builder.RegisterService(v2.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    log()->error("Failed to start server on {}", address);
    if (port_in_use(service_port())) {
      log()->error("port {} is in use", service_port());
      std::fprintf(stderr, "zemra_server: port %d is in use\n", service_port());
    }
    server.reset();
    log()->info("Shutting down...");
    run->run_all();
    SetServiceState(win::SERVICE_STOPPED, kExitNoListen, 0);
    return -98;
  }
  follow_readiness(*service, *server);
  set_current_server(server.get());
  run->add([&server, &service] {  // C7
    if (service) service->set_ready_observer(nullptr);
    set_current_server(nullptr);
    server.reset();
  });

  log()->info("Server listening on {}", address);

  if (service_state() == static_cast<int>(win::SERVICE_START_PENDING)) {
    SetServiceState(win::SERVICE_RUNNING, 0, 0);
    server->Wait();
  }

  // Console mode: the window thread ends and gives back the registrations.
  stop_console_window_thread();

  log()->info("Shutting down...");
  run->run_all();
  run.reset();
  SetServiceState(win::SERVICE_STOPPED, 0, 0);
  return 0;
}

}  // namespace zemra
