// The describe command word: one physical drive, drive group or virtual
// drive in detail (md objects from the md configuration), the LED and SED
// settings, and the consistency check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/internal/cli/cli.h"
#include "zemractl/internal/zmoutput/json.h"
#include "zemractl/internal/zmoutput/record.h"

namespace zemractl::describe {

struct KeyValue {
  std::string K, V;
};

struct PhysicalDriveResult {
  int32_t SlotId = 0, DgId = 0, PdId = 0;
  std::string Guid, Model, Serial;
  uint64_t Capacity = 0;
  std::string State, Progress, Status, Devpath;
  std::optional<std::map<std::string, std::string>> Attrs;  // none for md drives
  std::string Numa;
  std::optional<std::vector<KeyValue>> SMARTLog;            // none for md drives
};

struct DriveGroupDescribeResult {
  int32_t DgId = 0;
  std::string Mode;
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
  std::vector<int32_t> PdIds;
  int32_t NumOfVds = 0;
  std::optional<std::map<std::string, std::string>> Attrs;  // none for md groups
};

struct VirtualDriveExportedTarget {
  int32_t Port = 0;
  std::string TransType, Address, Interface, AddrFamily, ServiceId;
};

struct VirtualDriveDescribeResult {
  int32_t VdId = 0, DgId = 0;
  std::string Model, NQN, DevicePath;
  uint64_t Size = 0;
  std::string State, Description;
  std::vector<VirtualDriveExportedTarget> Exported;
};

// The YAML view of the LED settings.
struct LedRegEntry {
  std::string Addr, Mask;
};
struct LedStateEntry {
  std::string Off, On, Blink;
};
struct LedPairStatesEntry {
  std::string Pwr, Attn;
};
struct LedSpecialPatternStep {
  std::string LedType, Stat;
  uint32_t Ms = 0;
};
struct LedReg {
  LedRegEntry Pwr, Attn;
};
struct LedState {
  LedStateEntry Pwr, Attn;
};
struct LedPattern {
  LedPairStatesEntry Normal, Failure, Rebuild, Locate;
};
struct LedConfig {
  bool AutoImport = false;
  std::string Vendor, Product, EnabledCmd;
  bool InitAllLed = false;
  uint32_t SlotIdOffset = 0;
  bool UseConfAddr = false, UseConfPattern = false;
  std::vector<std::string> LedBdf;
  LedReg Reg;
  LedState State;
  LedPattern Pattern;
  std::map<std::string, std::vector<LedSpecialPatternStep>> SpecialPattern;
};

struct CCSubTask {
  uint32_t DgId = 0;
  uint64_t CurPos = 0, EndPos = 0;
  int64_t StartedEpoch = 0, EndEpoch = 0;
  bool Aborted = false;
};
struct CCTask {
  bool Running = false;
  int64_t StartedEpoch = 0, EndEpoch = 0;
  int Policy = 0;
  uint32_t CurIdx = 0;
  std::vector<CCSubTask> SubTasks;
};
struct CCResult {
  std::string ScheduleMode;
  int64_t ScheduleBaseTime = 0;
  std::vector<uint32_t> ExcludedDgs;
  std::string Policy;
  int64_t NextScheduleTime = 0;
  CCTask CurrentTask;
};

// The JSON form of each record (the nested ones too: records hold them as
// fields).
zmoutput::Json ToJson(const KeyValue& r);
zmoutput::Json ToJson(const PhysicalDriveResult& r);
zmoutput::Json ToJson(const DriveGroupDescribeResult& r);
zmoutput::Json ToJson(const VirtualDriveExportedTarget& r);
zmoutput::Json ToJson(const VirtualDriveDescribeResult& r);
zmoutput::Json ToJson(const LedRegEntry& r);
zmoutput::Json ToJson(const LedStateEntry& r);
zmoutput::Json ToJson(const LedPairStatesEntry& r);
zmoutput::Json ToJson(const LedSpecialPatternStep& r);
zmoutput::Json ToJson(const LedReg& r);
zmoutput::Json ToJson(const LedState& r);
zmoutput::Json ToJson(const LedPattern& r);
zmoutput::Json ToJson(const LedConfig& r);
zmoutput::Json ToJson(const CCSubTask& r);
zmoutput::Json ToJson(const CCTask& r);
zmoutput::Json ToJson(const CCResult& r);

// The exported targets of a virtual drive: JSON keys and table columns.
const zmoutput::Record<VirtualDriveExportedTarget>& ExportedTargetRecord();

// The detail texts: one labelled line per field.
std::string PhysicalDriveText(const PhysicalDriveResult& r);
std::string DriveGroupText(const DriveGroupDescribeResult& r);
// Down to the "Exported:" line; the table of the targets follows it.
std::string VirtualDriveText(const VirtualDriveDescribeResult& r);
std::string CCResultText(const CCResult& r);
std::string SedText(const ::zmapi::SedDescribeReply& r);

// The 22 pairs of the NVMe health log, and a 128-bit counter in decimal.
std::vector<KeyValue> ParseSMARTLog(const ::zmapi::NVMeSMARTLog& log);
std::string ParseBigIntToString(uint64_t low, uint64_t high);

LedConfig ConvertLedConf(const ::zmapi::LedConfig& conf);
// The YAML text of the view, in the layout of an LED configuration file.
std::string LedConfYAML(const LedConfig& conf);

std::string CCSubTaskStatus(const CCSubTask& t);

std::unique_ptr<cli::Command> NewDescribeCmd();

}  // namespace zemractl::describe
