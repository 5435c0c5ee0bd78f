// The list command word: NVMe drives, physical drives, drive groups, virtual
// drives (with the Linux md objects merged in) and events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/internal/cli/cli.h"
#include "zemractl/internal/zmoutput/record.h"
#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::list {

struct NVMeDrive {
  std::string DevPath, Model, Serial, NQN;
  int32_t Nsid = 0;
  uint64_t Capacity = 0;
  std::string Numa, Address;
};

struct PhysicalDrive {
  uint32_t PdId = 0;
  std::string DgId, Devpath, Guid, Model, Serial;
  uint64_t Capacity = 0;
  std::string SlotId, State, Progress, Status, Numa;
};

struct DriveGroup {
  int32_t DgId = 0;
  std::string Mode;
  int32_t VdNum = 0;
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
};

struct VirtualDrive {
  int32_t VdId = 0, DgId = 0;
  uint64_t Size = 0;
  std::string DevPath, State;
  bool Exported = false;
};

struct EventInfo {
  uint64_t Id = 0, Epoch = 0;
  std::string Severity;
  uint64_t MessageVersion = 0, EventType = 0;
  std::string Message;
};

const zmoutput::Record<NVMeDrive>& NVMeDriveRecord();
const zmoutput::Record<PhysicalDrive>& PhysicalDriveRecord();
const zmoutput::Record<DriveGroup>& DriveGroupRecord();
const zmoutput::Record<VirtualDrive>& VirtualDriveRecord();
const zmoutput::Record<EventInfo>& EventInfoRecord();

// The state cells of the tables.
std::string PDStateCell(const PhysicalDrive& pd);
std::string DGStateCell(const DriveGroup& dg);

// One event line: "[<local time>][<severity>] <text>".
// The text is the template filled from the keys; an event of type 0 has its
// "detail" key as text.
std::string EventLine(std::string_view time_text, std::string_view severity, uint64_t event_type,
                      const std::string* tmpl, const zmutils::ValueLookup& keys);
// The template of an event's text: its code's message of that version, or
// none.
const std::string* EventTemplate(const std::map<std::string, zmutils::ZemraEvent>& l10n, uint64_t event_type,
                                 uint64_t message_version);
// The same line from a map of keys and the localisation file.
std::string ProcessMessage(const std::string& severity, uint64_t epoch, uint64_t event_type,
                           const std::map<std::string, std::string>& keys, uint64_t message_version,
                           const std::map<std::string, zmutils::ZemraEvent>& l10n);
std::string SeverityText(int severity);
// "yyyy-MM-dd hh:mm:ss" in UTC to Unix seconds.
bool ParseUTCDateTime(const std::string& text, uint64_t* out);

std::unique_ptr<cli::Command> NewListNVMeDriveCmd();
std::unique_ptr<cli::Command> NewListPhysicalDriveCmd();
std::unique_ptr<cli::Command> NewListDriveGroupCmd();
std::unique_ptr<cli::Command> NewListVirtualDriveCmd();
std::unique_ptr<cli::Command> NewListEventCmd();
std::unique_ptr<cli::Command> NewListCmd();

}  // namespace zemractl::list
