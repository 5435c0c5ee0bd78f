// Pieces of the physical-drive requests that need no service state: reading
// a requested device name, decoding the SMART log, reading a number.
#pragma once

#include <cstdint>
#include <string>

#include "zemraapi.pb.h"
#include "zemraserver/platform/nvme.h"

namespace zemra {

// A requested device name, resolved.
struct ResolvedDevice {
  std::string guid;     // the drive's GUID (NQN, WWID or the name's own form)
  std::string path;     // the device path
  int32_t type = 0;     // PhysicalDriveType
  std::string disk_id;  // identity of the disk behind the name (system-disk check)
};

inline constexpr int kBadDevicePath = -1;  // an interface path that names no usable disk
inline constexpr int kBadGuid = -2;        // a GUID that resolves to nothing

// Resolves an interface path (get_dev_type_by_path) or a GUID
// (resolve_pd_guid against `inventory`). A "zemra.blk:" name must name a
// disk interface path of this machine; its disk's NQN or WWID becomes
// `disk_id`. 0, kBadDevicePath or kBadGuid.
int resolve_device_name(const std::string& name, const NvmeSubsysList* inventory,
                        ResolvedDevice& out);

// Whether a drive of this type sits on a disk of the system (fake drives
// and fabric namespaces have none, so no volume can be on them).
bool device_has_disk(int32_t type);

// `text` read whole as an integer with automatic base (decimal, 0x hex,
// leading 0 octal); false when any character is left over or it overflows.
bool parse_whole_int(const std::string& text, long& value);

// The SMART / Health Information log page (512 bytes) into the reply form;
// `temperature` is the drive model's composite temperature in degrees C.
void decode_smart_log(const uint8_t* log, int16_t temperature, zmapi::NVMeSMARTLog* out);

}  // namespace zemra
