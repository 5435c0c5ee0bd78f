// The real zemra_server on a simulated host with four NVMe drives and a GPU
// that lets it become ready, driven over its API: the program started and
// stopped, and the RAID5 of drives 0-2 with drive 3 as its hot spare and one
// virtual drive that several system tests build first.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/win.h"
#include "tests/server_program.h"
#include "zemraapi.grpc.pb.h"

namespace zemra_test {

inline std::string nvme_nqn(int i) { return "nqn.2024-01.io.zemra:sim:nvme" + std::to_string(i); }

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class RaidApiTest : public ::testing::Test {
 protected:
  // `tag` names the test's temporary folder; every drive has `drive_bytes`.
  RaidApiTest(const char* tag, uint64_t drive_bytes) : tag_(tag), drive_bytes_(drive_bytes) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / (tag_ + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    hostsim::json m = hostsim::basic_machine(4);
    for (int i = 0; i < 4; ++i) hostsim::add_nvme_drive(m, i, drive_bytes_);
    // A GPU in TCC mode with hardware scheduling on: nothing waits for a reboot.
    m["gpus"] = hostsim::json::array({{{"driver_model", "TCC"}}});
    m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 2;
    host_ = hostsim::Host::create(root_ / "host", m);
    install_ = make_install_folder(root_);
  }
  void TearDown() override {
    stub_.reset();
    server_.stop();
    host_.reset();
    std::filesystem::remove_all(root_);
  }

  // Starts the program and waits until the service is ready.
  void start() {
    using namespace std::chrono_literals;
    const int port = port_ = free_port();
    server_ = start_server(root_, {"debug", "-p", std::to_string(port)});
    // A new channel for each try: one whose first connect was refused backs
    // off for seconds before it tries again.
    ASSERT_TRUE(until(30s, [&] {
      stub_ = zmapi::ZemraAPI::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                           grpc::InsecureChannelCredentials()));
      zmapi::ServiceStatusReply st;
      return stub_->ServiceStatus(ctx().get(), zmapi::ServiceStatusRequest(), &st).ok() &&
             st.service_ready();
    })) << "service not ready: " << log_text();
  }
  // Ctrl-C and the ordered stop, which ends with exit code 0.
  void stop() {
    using namespace std::chrono_literals;
    stub_.reset();
    ASSERT_EQ(::kill(server_.pid, SIGINT), 0);
    ASSERT_EQ(server_.wait(30s), 0) << log_text();
  }
  std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return c;
  }
  std::string log_text() const { return read_text(install_ / "logs" / "zemra_server.log"); }

  // PD0-PD3 created by NQN, DG0 a RAID5 of PD0-PD2, PD3 its hot spare, and
  // DG0/VD0 of `vd_bytes`; every answer checked.
  void build_raid5_with_spare(uint64_t vd_bytes) {
    zmapi::PhysicalDriveCreateRequest create;
    for (int i = 0; i < 4; ++i) create.add_nvme_devs(nvme_nqn(i));
    zmapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(stub_->PhysicalDriveCreate(ctx().get(), create, &created).ok());
    ASSERT_EQ(created.pds_size(), 4);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(created.pds(i).code(), 0) << created.pds(i).error_message();
      EXPECT_EQ(created.pds(i).pd_id(), i);
      EXPECT_EQ(created.pds(i).guid(), nvme_nqn(i));
    }

    zmapi::DriveGroupCreateRequest dg_req;
    for (uint32_t id : {0u, 1u, 2u}) dg_req.add_pd_ids(id);
    dg_req.set_mode(zmapi::DGM_RAID5);
    zmapi::DriveGroupCreateReply dg_reply;
    grpc::Status s = stub_->DriveGroupCreate(ctx().get(), dg_req, &dg_reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
    ASSERT_EQ(dg_reply.dg_id(), 0);

    zmapi::PhysicalDriveEditRequest spare;
    spare.set_pd_id(3);
    spare.set_attr("hotspare");
    spare.set_val("0");
    zmapi::PhysicalDriveEditReply edited;
    ASSERT_TRUE(stub_->PhysicalDriveEdit(ctx().get(), spare, &edited).ok());

    zmapi::VirtualDriveCreateRequest vd_req;
    vd_req.set_dg_id(0);
    vd_req.set_size(vd_bytes);
    zmapi::VirtualDriveCreateReply vd_reply;
    s = stub_->VirtualDriveCreate(ctx().get(), vd_req, &vd_reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  // \\.\PHYSICALDRIVEn of the group's virtual disk, once it is there.
  std::string vd_disk_path() {
    std::string path;
    until(std::chrono::seconds(10), [&] {
      for (const auto& d : hostsim::section(*host_->view(), "disks"))
        if (d.value("kind", std::string()) == "virtual" && d.contains("vd_key"))
          path = "\\\\.\\PHYSICALDRIVE" + std::to_string(d.value("device_number", 0));
      return !path.empty();
    });
    return path;
  }

  // Reads or writes `data` from the start of the disk in 1 MiB requests,
  // through the host's disk calls; false at the first failure.
  static bool whole_disk(const std::string& path, std::vector<uint8_t>& data, bool write) {
    namespace win = hostsim::win;
    constexpr uint64_t kChunk = 1 << 20;
    win::HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                     win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING,
                                     0, nullptr);
    if (h == win::INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (uint64_t off = 0; ok && off < data.size(); off += kChunk) {
      win::DWORD n = 0;
      ok = write ? win::WriteFile(h, data.data() + off, win::DWORD(kChunk), &n, nullptr)
                 : win::ReadFile(h, data.data() + off, win::DWORD(kChunk), &n, nullptr);
      ok = ok && n == kChunk;
    }
    win::CloseHandle(h);
    return ok;
  }

  std::string tag_;
  uint64_t drive_bytes_;
  std::filesystem::path root_;
  std::filesystem::path install_;
  std::shared_ptr<hostsim::Host> host_;
  Proc server_;
  int port_ = 0;  // the program's port, once started
  std::unique_ptr<zmapi::ZemraAPI::Stub> stub_;
};

}  // namespace zemra_test
