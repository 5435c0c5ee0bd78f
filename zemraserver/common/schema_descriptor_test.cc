// The registered descriptors: file names (the v2 import and server
// reflection use them), declaration order, and both service tables.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "zemraapi.grpc.pb.h"
#include "zemraapi.pb.h"
#include "zemraapiv2.grpc.pb.h"
#include "zemraapiv2.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

// Each generated file is reached through the descriptor of one of its messages: Void belongs to
// the v1 file, ResourceChangeInfo to the v2 file.
const FileDescriptor* v1_file() { return zmapi::Void::descriptor()->file(); }
const FileDescriptor* v2_file() { return zmapiv2::ResourceChangeInfo::descriptor()->file(); }

TEST(SchemaFiles, NamesPackagesImportAndOptions) {
  const FileDescriptor* v1 = v1_file();
  EXPECT_EQ(v1->name(), "zemraapi.proto");
  EXPECT_EQ(v1->package(), "zmapi");
  EXPECT_EQ(v1->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(v1->dependency_count(), 0);
  google::protobuf::FileOptions only_go_package;
  only_go_package.set_go_package("zemractl/internal/zmapi");
  // The options are compared as serialized bytes against a FileOptions that holds only go_package,
  // so setting any other file option in the schema fails this check.
  EXPECT_EQ(v1->options().SerializeAsString(), only_go_package.SerializeAsString());

  const FileDescriptor* v2 = v2_file();
  EXPECT_EQ(v2->name(), "zemraapiv2.proto");
  EXPECT_EQ(v2->package(), "zmapiv2");
  EXPECT_EQ(v2->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(v2->dependency_count(), 1);
  // This is pointer equality: the import must resolve to the very descriptor that the generated
  // pool holds for v1, not to a second copy.
  EXPECT_EQ(v2->dependency(0), v1);
  // A size of zero means the v2 file sets no options at all.
  EXPECT_EQ(v2->options().ByteSizeLong(), 0u);

  // Reflection finds both by file name in the generated pool.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("zemraapi.proto"), v1);
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("zemraapiv2.proto"), v2);
}

TEST(SchemaFiles, EnumerationsInDeclarationOrder) {
  // Enumerations are compared by position, so renaming, inserting, removing or reordering one in
  // the schema fails here even if its values are unchanged.
  const std::vector<std::string> want = {
      "PhysicalDriveState", "PhysicalDriveFlag", "PhysicalDriveType", "PhysicalDriveMarker",
      "DriveGroupMode",     "DriveGroupState",   "DriveGroupFlag",    "RebuildSpeed",
      "DriveGroupInitType", "VirtualDriveFlag",  "LedType",           "LedState",
      "LedPattern",         "ControllerState",   "ThrottleReason",    "ConfigType",
      "EventSeverity",      "CCScheduleMode",    "CCPolicy",          "CCEvent",
      "EnableStatus",       "DriveGroupJournalMode", "StripeCacheState"};
  const FileDescriptor* f = v1_file();
  std::vector<std::string> got;
  for (int i = 0; i < f->enum_type_count(); ++i) got.push_back(f->enum_type(i)->name());
  EXPECT_EQ(got, want);

  // Every value name keeps one prefix ending in "_", and every enumeration
  // starts at 0 (the client strips the prefix for display).
  for (int i = 0; i < f->enum_type_count(); ++i) {
    const auto* e = f->enum_type(i);
    // value(0) is the first value in declaration order, which proto3 requires to be zero;
    // streaming the name tells which enumeration fails.
    EXPECT_EQ(e->value(0)->number(), 0) << e->name();
    for (int j = 0; j < e->value_count(); ++j)
      EXPECT_NE(e->value(j)->name().find('_'), std::string::npos) << e->value(j)->name();
  }
}

TEST(SchemaFiles, ValuesOtherSubsystemsAddedToTheSchema) {
  // 32768 is bit 15 of the flags word; the field numbers and types below are pinned because
  // changing any of them changes the stored and wire form that other readers depend on.
  EXPECT_EQ(zmapi::DGF_READONLY, 32768);
  const auto* readonly = zmapi::DriveGroupInfo::descriptor()->FindFieldByName("is_readonly_mode_enabled");
  ASSERT_NE(readonly, nullptr);
  EXPECT_EQ(readonly->number(), 43);
  EXPECT_EQ(readonly->type(), google::protobuf::FieldDescriptor::TYPE_BOOL);
  const auto* product = zmapi::VersionReply::descriptor()->FindFieldByName("product_line");
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->number(), 6);
  EXPECT_EQ(product->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
}

TEST(SchemaFiles, ResourceTypeHasNoNine) {
  // Numbers are collected in declaration order, so the expected list also fixes the order: 10 must
  // follow 8 directly, and 9 must stay unused.
  const auto* e = zmapiv2::ResourceType_descriptor();
  std::vector<int> numbers;
  for (int i = 0; i < e->value_count(); ++i) numbers.push_back(e->value(i)->number());
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10}));
  // FindValueByNumber returns null for a number that is absent; the comparison above has already
  // shown that 10 is present, so the dereference holds when that check passes.
  EXPECT_EQ(e->FindValueByNumber(10)->name(), "SERVICE_STATUS");
}

TEST(SchemaFiles, MessagesInDeclarationOrder) {
  // Top-level messages in declaration order; nested types are not part of message_type() and are
  // checked separately below.
  const std::vector<std::string> want = {
      "Void", "VersionRequest", "VersionReply", "ServiceStatusRequest", "ServiceStatusReply",
      "NVMeDrive", "NVMeDriveListRequest", "NVMeDriveListReply", "NVMeDriveListPathRequest",
      "NVMeDriveListPathReply", "FailedIDStatus", "PortIdStatus", "PingRequest", "PingReply",
      "SCSIDrive", "SCSIDriveListRequest", "SCSIDriveListReply", "PhysicalDriveConfig",
      "PhysicalDriveAbstract", "NVMeSMARTLog", "PhysicalDriveInfo", "PhysicalDriveCreateRequest",
      "PhysicalDriveCreateResult", "PhysicalDriveCreateReply", "PhysicalDriveListRequest",
      "PhysicalDriveListReply", "PhysicalDriveListIDRequest", "PhysicalDriveListIDReply",
      "PhysicalDriveDescribeRequest", "PhysicalDriveDescribeReply", "PhysicalDriveDeleteRequest",
      "PhysicalDriveDeleteReply", "PhysicalDriveReplaceRequest", "PhysicalDriveReplaceReply",
      "PhysicalDriveEditRequest", "PhysicalDriveEditReply", "DriveGroupConfig", "DriveGroupInfo",
      "DriveGroupAbstract", "DriveGroupCreateRequest", "DriveGroupCreateReply",
      "DriveGroupEnableRequest", "DriveGroupEnableReply", "DriveGroupDisableRequest",
      "DriveGroupDisableReply", "DriveGroupEditRequest", "DriveGroupEditReply",
      "DriveGroupListRequest", "DriveGroupListReply", "DriveGroupListIDRequest",
      "DriveGroupListIDReply", "DriveGroupDescribeRequest", "DriveGroupDescribeReply",
      "DriveGroupDeleteRequest", "DriveGroupDeleteReply", "VirtualDriveConfig", "VirtualDriveInfo",
      "VirtualDriveAbstract", "VirtualDriveCreateRequest", "VirtualDriveCreateReply",
      "VirtualDriveEditRequest", "VirtualDriveEditReply", "VirtualDriveListRequest",
      "VirtualDriveListReply", "VirtualDriveListIDRequest", "VirtualDriveListIDReply",
      "VirtualDriveDescribeRequest", "VirtualDriveDescribeReply", "VirtualDriveDeleteRequest",
      "VirtualDriveDeleteReply", "ExportedTarget", "NVMeoFTargetCreateRequest",
      "NVMeoFTargetCreateReply", "NVMeoFTargetDeleteRequest", "NVMeoFTargetDeleteReply",
      "NVMeoFTargetListRequest", "NVMeoFTargetListReply", "NVMeoFTargetDescribeRequest",
      "NVMeoFTargetDescribeReply", "NVMeoFTargetExportRequest", "NVMeoFTargetExportReply",
      "NVMeoFTargetUnexportRequest", "NVMeoFTargetUnexportReply", "NVMeoFTarget",
      "RemoteTargetConnectRequest", "RemoteTargetConnectReply", "RemoteTargetDisconnectRequest",
      "RemoteTargetDisconnectReply", "RemoteTargetListRequest", "RemoteTargetListReply", "LedReg",
      "LedPairState", "LedPatternStep", "LedPatternSteps", "LedConfig", "SedDeleteRequest",
      "SedDescribeReply", "SedKey", "SedConfig", "ControllerInfo", "ControllerListRequest",
      "ControllerListReply", "ControllerEnableRequest", "ControllerEnableReply",
      "ControllerDisableRequest", "ControllerDisableReply", "ControllerReplaceRequest",
      "ControllerReplaceReply", "ControllerDeleteRequest", "ControllerDeleteReply",
      "TemperatureThreshold", "PCIeLink", "GdevStatus", "ControllerDescribeRequest",
      "ControllerDescribeReply", "ControllerScanRequest", "ControllerScanReply",
      "ConfigEditRequest", "ConfigEditReply", "ConfigDescribeRequest", "ConfigDescribeReply",
      "ConfigDeleteRequest", "ConfigDeleteReply", "HotsparePDs", "ZemraConfig",
      "EventListRequest", "EventInfo", "EventListReply", "EventDeleteRequest", "EventJsonEntity",
      "EventJsonRequest", "EventJsonReply", "CCSetScheduleModeRequest", "CCSetPolicyRequest",
      "CCSetExcludedDGsRequest", "CCDescribeReply", "CCSubTask", "CCTask", "CCConfig",
      "CCStartManualTaskRequest", "MDPhysicalDrive", "MDVirtualDrive", "MDDriveGroup",
      "MDConfig", "NqnNamespace"};
  const FileDescriptor* f = v1_file();
  std::vector<std::string> got;
  for (int i = 0; i < f->message_type_count(); ++i) got.push_back(f->message_type(i)->name());
  EXPECT_EQ(got, want);
  // The v1 file declares exactly one service, the one whose methods the Services tests list.
  EXPECT_EQ(f->service_count(), 1);
  // Nested types are found only by their full name, package and outer message included.
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("zmapi.ExportedTarget.IfaceIP"),
            nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("zmapi.ExportedTarget.Subsystem"),
            nullptr);
}

// One expected method: its name and the unqualified names of its request and reply types, which
// the test prefixes with the v1 package before comparing.
struct Method {
  const char* name;
  const char* request;
  const char* reply;
};

TEST(Services, V1MethodsInSchemaOrderAllUnary) {
  // Indexed by position, so the table must follow schema order; the method count is asserted first
  // so that want[i] is never read past its 46 entries.
  const std::vector<Method> want = {
      {"Version", "VersionRequest", "VersionReply"},
      {"Ping", "PingRequest", "PingReply"},
      {"ServiceStatus", "ServiceStatusRequest", "ServiceStatusReply"},
      {"NVMeDriveList", "NVMeDriveListRequest", "NVMeDriveListReply"},
      {"NVMeDriveListPath", "NVMeDriveListPathRequest", "NVMeDriveListPathReply"},
      {"SCSIDriveList", "SCSIDriveListRequest", "SCSIDriveListReply"},
      {"PhysicalDriveCreate", "PhysicalDriveCreateRequest", "PhysicalDriveCreateReply"},
      {"PhysicalDriveList", "PhysicalDriveListRequest", "PhysicalDriveListReply"},
      {"PhysicalDriveListID", "PhysicalDriveListIDRequest", "PhysicalDriveListIDReply"},
      {"PhysicalDriveDescribe", "PhysicalDriveDescribeRequest", "PhysicalDriveDescribeReply"},
      {"PhysicalDriveDelete", "PhysicalDriveDeleteRequest", "PhysicalDriveDeleteReply"},
      {"PhysicalDriveReplace", "PhysicalDriveReplaceRequest", "PhysicalDriveReplaceReply"},
      {"PhysicalDriveEdit", "PhysicalDriveEditRequest", "PhysicalDriveEditReply"},
      {"DriveGroupCreate", "DriveGroupCreateRequest", "DriveGroupCreateReply"},
      {"DriveGroupEdit", "DriveGroupEditRequest", "DriveGroupEditReply"},
      {"DriveGroupList", "DriveGroupListRequest", "DriveGroupListReply"},
      {"DriveGroupListID", "DriveGroupListIDRequest", "DriveGroupListIDReply"},
      {"DriveGroupDescribe", "DriveGroupDescribeRequest", "DriveGroupDescribeReply"},
      {"DriveGroupDelete", "DriveGroupDeleteRequest", "DriveGroupDeleteReply"},
      {"VirtualDriveCreate", "VirtualDriveCreateRequest", "VirtualDriveCreateReply"},
      {"VirtualDriveEdit", "VirtualDriveEditRequest", "VirtualDriveEditReply"},
      {"VirtualDriveList", "VirtualDriveListRequest", "VirtualDriveListReply"},
      {"VirtualDriveListID", "VirtualDriveListIDRequest", "VirtualDriveListIDReply"},
      {"VirtualDriveDescribe", "VirtualDriveDescribeRequest", "VirtualDriveDescribeReply"},
      {"VirtualDriveDelete", "VirtualDriveDeleteRequest", "VirtualDriveDeleteReply"},
      {"NVMeoFTargetCreate", "NVMeoFTargetCreateRequest", "NVMeoFTargetCreateReply"},
      {"NVMeoFTargetDelete", "NVMeoFTargetDeleteRequest", "NVMeoFTargetDeleteReply"},
      {"RemoteTargetConnect", "RemoteTargetConnectRequest", "RemoteTargetConnectReply"},
      {"RemoteTargetDisconnect", "RemoteTargetDisconnectRequest", "RemoteTargetDisconnectReply"},
      {"RemoteTargetList", "RemoteTargetListRequest", "RemoteTargetListReply"},
      {"NVMeoFTargetExport", "NVMeoFTargetExportRequest", "NVMeoFTargetExportReply"},
      {"NVMeoFTargetUnexport", "NVMeoFTargetUnexportRequest", "NVMeoFTargetUnexportReply"},
      {"NVMeoFTargetList", "NVMeoFTargetListRequest", "NVMeoFTargetListReply"},
      {"NVMeoFTargetDescribe", "NVMeoFTargetDescribeRequest", "NVMeoFTargetDescribeReply"},
      {"ConfigEdit", "ConfigEditRequest", "ConfigEditReply"},
      {"ConfigDescribe", "ConfigDescribeRequest", "ConfigDescribeReply"},
      {"ConfigDelete", "ConfigDeleteRequest", "ConfigDeleteReply"},
      {"EventList", "EventListRequest", "EventListReply"},
      {"EventDelete", "EventDeleteRequest", "Void"},
      {"EventJson", "EventJsonRequest", "EventJsonReply"},
      {"CCSetScheduleMode", "CCSetScheduleModeRequest", "Void"},
      {"CCSetPolicy", "CCSetPolicyRequest", "Void"},
      {"CCSetExcludedDGs", "CCSetExcludedDGsRequest", "Void"},
      {"CCDescribe", "Void", "CCDescribeReply"},
      {"CCStartManualTask", "CCStartManualTaskRequest", "Void"},
      {"CCStopCurrentTask", "Void", "Void"},
  };
  const ServiceDescriptor* s = DescriptorPool::generated_pool()->FindServiceByName("zmapi.ZemraAPI");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), 46);
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    // SCOPED_TRACE tags every failure inside this iteration with the method's full name, so a
    // mismatch names the method rather than a bare index.
    SCOPED_TRACE(m->full_name());
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), std::string("zmapi.") + want[i].request);
    EXPECT_EQ(m->output_type()->full_name(), std::string("zmapi.") + want[i].reply);
    // Neither side streaming means the method is unary.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
}

TEST(Services, V2StreamsResourceChangesFirstThenSnapshot) {
  const ServiceDescriptor* s =
      DescriptorPool::generated_pool()->FindServiceByName("zmapiv2.ZemraAPIV2");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), 2);
  // Method order is part of the contract: method(0) must be the stream and method(1) the snapshot.
  const auto* listen = s->method(0);
  EXPECT_EQ(listen->name(), "ListenResourceChange");
  // Both v2 methods take the v1 Void, which is why the v2 file imports exactly the v1 file.
  EXPECT_EQ(listen->input_type(), zmapi::Void::descriptor());
  EXPECT_EQ(listen->output_type(), zmapiv2::ResourceChangeInfo::descriptor());
  EXPECT_FALSE(listen->client_streaming());
  // Only the server streams: the client sends one Void and then reads any number of changes.
  EXPECT_TRUE(listen->server_streaming());
  const auto* snap = s->method(1);
  EXPECT_EQ(snap->name(), "ManagedResources");
  EXPECT_EQ(snap->input_type(), zmapi::Void::descriptor());
  EXPECT_EQ(snap->output_type(), zmapiv2::ManagedResourcesInfo::descriptor());
  EXPECT_FALSE(snap->client_streaming());
  EXPECT_FALSE(snap->server_streaming());
}

// The generated service bases, served in-process: a method the class does not
// override answers 12 with an empty message; an override is reached by its
// path; the v2 stream delivers every message written.
class OneMethodV1 : public zmapi::ZemraAPI::Service {
  // The only override in this service: OK for attr "stripecache", INVALID_ARGUMENT for anything
  // else; the reply is left empty either way.
  grpc::Status VirtualDriveEdit(grpc::ServerContext*, const zmapi::VirtualDriveEditRequest* req,
                                zmapi::VirtualDriveEditReply*) override {
    return req->attr() == "stripecache" ? grpc::Status::OK
                                        : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "attr");
  }
};

class StreamingV2 : public zmapiv2::ZemraAPIV2::Service {
  // Writes two messages and then returns OK, so the client reads both and then sees the stream end
  // cleanly.
  grpc::Status ListenResourceChange(grpc::ServerContext*, const zmapi::Void*,
                                    grpc::ServerWriter<zmapiv2::ResourceChangeInfo>* w) override {
    zmapiv2::ResourceChangeInfo a;
    // The client reads `a` as {0} and `b` as {1, 8}, which pins ZEMRA_PD, ZEMRA_DG and ZEMRA_CC to
    // the numbers 0, 1 and 8.
    a.add_types(zmapiv2::ZEMRA_PD);
    zmapiv2::ResourceChangeInfo b;
    b.add_types(zmapiv2::ZEMRA_DG);
    b.add_types(zmapiv2::ZEMRA_CC);
    w->Write(a);
    w->Write(b);
    return grpc::Status::OK;
  }
};

// No listening port is added to the builder; both stubs reach the server through its in-process
// channel.
TEST(Services, GeneratedBasesServeInProcess) {
  OneMethodV1 v1;
  StreamingV2 v2;
  grpc::ServerBuilder builder;
  // The services are locals registered by address; declared before the server, they are destroyed
  // after it.
  builder.RegisterService(&v1);
  builder.RegisterService(&v2);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // BuildAndStart returns null when the server cannot start, and everything below needs a running
  // server.
  ASSERT_NE(server, nullptr);
  auto channel = server->InProcessChannel(grpc::ChannelArguments());

  auto stub = zmapi::ZemraAPI::NewStub(channel);
  {
    grpc::ClientContext ctx;
    zmapi::VirtualDriveEditRequest req;
    req.set_attr("stripecache");
    zmapi::VirtualDriveEditReply reply;
    // Reaches the override by its method path with the one attr value that it accepts.
    EXPECT_TRUE(stub->VirtualDriveEdit(&ctx, req, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    zmapi::VersionReply reply;
    // Version is not overridden, so the generated base answers UNIMPLEMENTED, code 12, with an
    // empty message.
    grpc::Status st = stub->Version(&ctx, zmapi::VersionRequest(), &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "");
  }

  auto stub2 = zmapiv2::ZemraAPIV2::NewStub(channel);
  {
    grpc::ClientContext ctx;
    auto reader = stub2->ListenResourceChange(&ctx, zmapi::Void());
    std::vector<std::vector<int>> got;
    zmapiv2::ResourceChangeInfo info;
    while (reader->Read(&info)) got.emplace_back(info.types().begin(), info.types().end());
    EXPECT_TRUE(reader->Finish().ok());
    // Two messages in write order, each one's repeated types kept in the order they were added.
    EXPECT_EQ(got, (std::vector<std::vector<int>>{{0}, {1, 8}}));
  }
  {
    grpc::ClientContext ctx;
    zmapiv2::ManagedResourcesInfo snap;
    // ManagedResources has no override in StreamingV2, so it is UNIMPLEMENTED as well.
    EXPECT_EQ(stub2->ManagedResources(&ctx, zmapi::Void(), &snap).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  // Shuts down before the server and the services it points to leave scope.
  server->Shutdown();
}

}  // namespace
