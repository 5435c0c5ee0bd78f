// The disks Windows shows the service: kinds, identity (WWID, model, size),
// lookups by WWID, volumes, offline and read-only attributes, raw I/O and the
// identifiers of the system disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zemraserver/platform/win32.h"

namespace zemra {

inline constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr uint32_t IOCTL_STORAGE_SET_PROPERTY = 0x002D1404;
inline constexpr uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
inline constexpr uint32_t IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x002D9404;
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr uint32_t IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x0007C0F4;
inline constexpr uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x00090018;
inline constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x0009001C;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x00090020;

// Storage property ids.
inline constexpr uint32_t kStorageDeviceProperty = 0;
inline constexpr uint32_t kStorageDeviceIdProperty = 2;
inline constexpr uint32_t kStorageAdapterProtocolSpecificProperty = 49;

inline constexpr uint64_t kDiskAttributeOffline = 1;
inline constexpr uint64_t kDiskAttributeReadOnly = 2;

// Physical-drive types as the schema numbers them.
inline constexpr int kPdtNvmePci = 1;
inline constexpr int kPdtScsi = 3;

// --- Pure helpers -----------------------------------------------------------

// The WWID of a StorageDeviceIdProperty answer (`len` bytes at `buf`):
// 0 with the text; -2 no usable identifier; -22 header not valid or an
// identifier that runs past the buffer.
int parse_device_id_descriptor(const uint8_t* buf, size_t len, std::string& wwid);

// Whether a disk's WWID `disk` names the wanted text `wanted`.
bool wwid_equal(std::string_view disk, std::string_view wanted);

// Disk kinds by friendly name and interface path.
bool is_own_disk_name(std::string_view friendly_name);
bool is_nvme_disk_path(std::string_view interface_path);
bool is_interface_path(std::string_view path);

// --- Setup-API helpers shared by the disk and NVMe requests -----------------

// A string property of a device, read into a buffer of `max_bytes`; false
// (last error set) when it cannot be read or is not a string.
bool read_string_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                          const win::DEVPROPKEY& key, size_t max_bytes,
                          std::string& out);

// Interface paths: interface_path (devinfo.h).

// --- Listing and identity ---------------------------------------------------

int list_disks(std::set<std::string>& out, bool own, bool nvme);
int list_scsi_disks(std::set<std::string>& out);

int scsi_get_dev_wwid(win::HANDLE h, std::string& wwid);
int scsi_get_dev_model(win::HANDLE h, std::string& model);
int scsi_get_dev_size(win::HANDLE h, uint64_t& size);
// `rotational` is cleared.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                      uint64_t& size, uint8_t& rotational);
// The same on a handle open on the disk at `path` (named in the log).
int scsi_get_dev_info(win::HANDLE h, const std::string& path, std::string& wwid, std::string& model,
                      uint64_t& size, uint8_t& rotational);
int get_disk_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size,
                  uint8_t& rotational);
int get_dev_size_by_path(const std::string& path, uint64_t& size);
// `type` receives kPdtNvmePci or kPdtScsi.
int get_dev_type_by_path(const std::string& path, std::string& id, int& type);
std::set<std::string> get_rootfs_disk_ids();
// Tests: forget the cached system-disk identifiers.
void reset_rootfs_disk_ids();

// The device number of an open disk (IOCTL_STORAGE_GET_DEVICE_NUMBER);
// false, last error set, when the request fails or answers too short.
bool get_device_number(win::HANDLE h, uint32_t& number);
// "\\.\PHYSICALDRIVE" followed by the device number in decimal.
std::string physical_drive_path(uint32_t number);

// --- Lookups ----------------------------------------------------------------

int scsi_get_devpath_by_wwid(const std::string& wwid, std::string& path);
int get_vd_disk_path_by_wwid(const std::string& wanted, std::string& path);

// --- Volumes and attributes -------------------------------------------------

std::vector<win::HANDLE> open_disk_volumes(win::HANDLE disk);
bool disk_has_volume(const std::string& disk_path);
void lock_and_dismount_volume(win::HANDLE volume);
bool set_disk_attributes(win::HANDLE disk, uint64_t mask, bool set);
// 0; -11 the disk cannot be opened; -5 an attribute change failed.
int set_disk_offline(const std::string& path, bool offline);
int set_disk_readonly(const std::string& path, bool read_only);

// --- Raw I/O ------------------------------------------------------------------

// Reads or writes `length` bytes at byte `offset`. Whole sectors move: a
// partial sector is read, patched and written back. 0; -13 open failure; -5
// seek, transfer or short transfer; -22 an offset or length that overflows.
int dev_rw(const std::string& path, void* buf, uint64_t offset, uint64_t length, bool read);
// Makes what was written to the device durable (the device's cache is
// flushed). 0; -13 open failure; -5 the flush failed.
int dev_flush(const std::string& path);

}  // namespace zemra
