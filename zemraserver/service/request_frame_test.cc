/*
 * Tests the shared request frame and the service's answers around it. The free functions are
 * checked directly: the order of the gate's texts, the refusal's log line and the catch of a
 * thrown exception. Services built with a null kernel are then called with null contexts and
 * requests, some with their reboot and readiness flags set by hand. This shows which methods the
 * gate holds back, which answer whatever the flags say, and which answer UNIMPLEMENTED or an empty
 * OK.
 */
#include "zemraserver/service/request_frame.h"

#include <gtest/gtest.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/common/ping.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {
namespace {

// The TCC reboot text wins over everything, even for a ready service; the HAGS text comes next;
// only with neither reboot pending does readiness decide.
TEST(RequestFrame, GateTextsInOrder) {
  struct Case {
    bool tcc, hags, ready;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {true, true, true, grpc::StatusCode::UNAVAILABLE, kGateTccText},
      {true, false, false, grpc::StatusCode::UNAVAILABLE, kGateTccText},
      {false, true, true, grpc::StatusCode::UNAVAILABLE, kGateHagsText},
      {false, false, false, grpc::StatusCode::UNAVAILABLE, "Service not activated"},
      {false, false, true, grpc::StatusCode::OK, ""},
  };
  for (auto& c : cases) {
    grpc::Status s = readiness_gate(c.tcc, c.hags, c.ready);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
  }
  // "Service not activated" is 21 characters, and CR plus LF make 23, so the reboot texts open
  // with the plain not-ready text.
  EXPECT_EQ(std::string(kGateTccText).substr(0, 23), "Service not activated\r\n");
}

TEST(RequestFrame, RefusalLogsPrefixOnlyInTheLogLine) {
  testing::LogCapture cap;
  grpc::Status s = refuse(grpc::StatusCode::NOT_FOUND, "CreateVD: ", spdlog::level::err, "DG9 not found");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG9 not found");
  EXPECT_TRUE(cap.has(spdlog::level::err, "CreateVD: DG9 not found"));
  cap.clear();
  // With an empty prefix no line is written at any level; only the status with the text is made.
  refuse(grpc::StatusCode::NOT_FOUND, "", spdlog::level::err, "quiet");
  EXPECT_TRUE(cap.lines().empty());
}

TEST(RequestFrame, ExceptionAnswersUnknown) {
  testing::LogCapture cap;
  // The runtime_error is caught by the std::exception branch, so its what() text reaches the error
  // log while the client sees only the fixed text.
  grpc::Status s = guarded("Test", []() -> grpc::Status { throw std::runtime_error("list too long"); });
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "Unexpected error in RPC handling");
  EXPECT_TRUE(cap.has(spdlog::level::err, "list too long"));
}

TEST(ZemraServiceFrame, NotReadyService) {
  // A null kernel and 8 CPUs; initialize() is never called, so the service is not ready and data
  // requests stop at the gate.
  ZemraService svc(nullptr, 8);
  testing::LogCapture cap;
  zmapi::PhysicalDriveListReply pd;
  // The null context and request are never read here, because the gate answers before the handler
  // looks at them.
  grpc::Status s = svc.PhysicalDriveList(nullptr, nullptr, &pd);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");
  zmapi::PhysicalDriveReplaceReply rep;
  EXPECT_EQ(svc.PhysicalDriveReplace(nullptr, nullptr, &rep).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  // Debug is the lowest level counted, so zero lines means neither refusal logged anything.
  EXPECT_EQ(cap.count_at_least(spdlog::level::debug), 0u);  // the gate writes no line

  zmapi::ServiceStatusReply st;
  ASSERT_TRUE(svc.ServiceStatus(nullptr, nullptr, &st).ok());
  EXPECT_FALSE(st.service_ready());
  // The controller reads as available even with a null kernel handle.
  EXPECT_TRUE(st.controller_available());
  EXPECT_FALSE(st.need_reboot());

  zmapi::PingRequest ping;
  ping.set_seed(0);
  zmapi::PingReply pong;
  ASSERT_TRUE(svc.Ping(nullptr, &ping, &pong).ok());
  // The reply is the seed XORed with kPingMagic, so seed 0 comes back as the mask itself.
  EXPECT_EQ(pong.seed(), kPingMagic);

  zmapi::VersionReply v;
  ASSERT_TRUE(svc.Version(nullptr, nullptr, &v).ok());
  EXPECT_EQ(v.server_version(), "1.2.5-85.gbf28c6f2.001");
  // An empty kernel module version is what a service without a kernel interface reports.
  EXPECT_EQ(v.kmod_version(), "");  // no kernel interface
  EXPECT_EQ(v.gpu_type(), 1);
  EXPECT_EQ(v.product_line(), "Vazerazuro");

  zmapi::NVMeoFTargetListReply nv;
  EXPECT_TRUE(svc.NVMeoFTargetList(nullptr, nullptr, &nv).ok());
  // prepare_shutdown succeeds on a service that was never initialised.
  EXPECT_TRUE(svc.prepare_shutdown());
}

// A service whose flags the test sets, as initialisation would.
class FlagService : public ZemraService {
 public:
  FlagService() : ZemraService(nullptr, 8) {}
  // Writes the protected flags directly, skipping initialisation, so each gate case can be set up
  // on its own.
  void set(bool tcc, bool hags, bool ready) {
    tcc_reboot_pending_ = tcc;
    hags_reboot_pending_ = hags;
    ready_ = ready;
  }
};

TEST(ZemraServiceFrame, RebootPendingAndReadiness) {
  struct Case {
    bool tcc, hags, ready;
    const char* gate;  // nullptr: the gate lets the request through
    bool need_reboot;
  } cases[] = {
      {true, true, true, kGateTccText, true},
      {true, false, false, kGateTccText, true},
      {false, true, true, kGateHagsText, true},
      {false, false, false, kGateNotReadyText, false},
      {false, false, true, nullptr, false},
  };
  // need_reboot is true exactly when a reboot flag is set, and service_ready mirrors the ready
  // flag alone, even when a reboot text closes the gate.
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tcc << c.hags << c.ready);
    FlagService svc;
    svc.set(c.tcc, c.hags, c.ready);
    zmapi::DriveGroupListRequest dg_req;
    zmapi::DriveGroupListReply dg;
    grpc::Status s = svc.DriveGroupList(nullptr, &dg_req, &dg);
    if (c.gate) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(s.error_message(), c.gate);
    } else {
      // Past the gate, DriveGroupList on a service with no kernel may answer any other code; only
      // that it is not the gate's answer is pinned.
      EXPECT_NE(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
    zmapi::ServiceStatusReply st;
    ASSERT_TRUE(svc.ServiceStatus(nullptr, nullptr, &st).ok());
    EXPECT_EQ(st.service_ready(), c.ready);
    EXPECT_TRUE(st.controller_available());
    EXPECT_EQ(st.need_reboot(), c.need_reboot);
    // The free methods answer whatever the flags say.
    zmapi::VersionReply v;
    ASSERT_TRUE(svc.Version(nullptr, nullptr, &v).ok());
    EXPECT_EQ(v.server_version(), "1.2.5-85.gbf28c6f2.001");
    EXPECT_EQ(v.gpu_type(), 1);
    zmapi::PingRequest ping;
    ping.set_seed(7);
    zmapi::PingReply pong;
    ASSERT_TRUE(svc.Ping(nullptr, &ping, &pong).ok());
    // Seed 7 comes back XORed with kPingMagic, whatever the flags.
    EXPECT_EQ(pong.seed(), 7u ^ kPingMagic);
  }
}

TEST(ZemraServiceFrame, UnsupportedFeatureMethods) {
  ZemraService svc(nullptr, 8);
  zmapi::RemoteTargetConnectReply c;
  zmapi::RemoteTargetDisconnectReply d;
  zmapi::RemoteTargetListReply l;
  // Each remote-target method answers UNIMPLEMENTED with the same fixed text.
  for (grpc::Status s : {svc.RemoteTargetConnect(nullptr, nullptr, &c),
                         svc.RemoteTargetDisconnect(nullptr, nullptr, &d),
                         svc.RemoteTargetList(nullptr, nullptr, &l)}) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "Feature not supported for Windows");
  }
  zmapi::NVMeoFTargetCreateReply r1;
  zmapi::NVMeoFTargetDeleteReply r2;
  zmapi::NVMeoFTargetExportReply r3;
  zmapi::NVMeoFTargetUnexportReply r4;
  zmapi::NVMeoFTargetListReply r5;
  zmapi::NVMeoFTargetDescribeReply r6;
  for (grpc::Status s : {svc.NVMeoFTargetCreate(nullptr, nullptr, &r1),
                         svc.NVMeoFTargetDelete(nullptr, nullptr, &r2),
                         svc.NVMeoFTargetExport(nullptr, nullptr, &r3),
                         svc.NVMeoFTargetUnexport(nullptr, nullptr, &r4),
                         svc.NVMeoFTargetList(nullptr, nullptr, &r5),
                         svc.NVMeoFTargetDescribe(nullptr, nullptr, &r6)})
    EXPECT_TRUE(s.ok());
  // Zero bytes means every field of the list reply stayed at its default, so the list holds no
  // targets.
  EXPECT_EQ(r5.ByteSizeLong(), 0u);  // an empty list
}

}  // namespace
}  // namespace zemra
