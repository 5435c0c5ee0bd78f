// Self-encrypting NVMe drives of the simulated host: the TCG security
// protocol (protocol 1) behind the kernel driver's IOCTL_SECURITY_SEND and
// IOCTL_SECURITY_RECV, answered by the drive's own small TCG reader and
// writer (independent of the service's codec).
//
// machine.json: an NVMe controller becomes a self-encrypting drive with a
// "sed" object (add_opal_drive writes it):
//   "features": [{"ssc": "opal2"|"opal1"|"enterprise", "comid": n}, ...]
//               the SSC feature descriptors of Level 0 discovery with their
//               base ComIDs (empty: a drive that reports no SSC)
//   "locking_enabled": bool   LockingEnabled of the Locking feature
//   "locked": bool            the global range's state at power-on
//                             (ReadLocked and WriteLocked)
//   "locking_flags": n        optional: the Locking feature's flags byte as
//                             given, in place of the one built from the state
//   "pin": "<64 hex digits>"  the Admin1 PIN of the Locking SP (32 bytes)
//   "answers": {"discovery"|"start_session"|"set"|"end_session": mode}
//               misbehaviour of the drive's answers: "truncated" (second
//               half of the payload lost), "oversized" / "undersized"
//               (ComPacket length beyond the buffer / below the headers),
//               "no_end" (the last token cut), "long_atom" (a 40-byte byte
//               string among the values), "wide_tsn" (the TSN as a 9-byte
//               integer), "refuse" (Set: NOT_AUTHORIZED), "silent" (no
//               answer: an empty ComPacket); discovery: "oversized" (a
//               header length beyond the buffer and descriptors up to its
//               end, the last one cut)
// A controller without "sed" refuses the security requests with
// ERROR_NOT_SUPPORTED.
//
// Runtime state (state/opal.json, shared by every process of the host), by
// controller id: {"read_locked", "write_locked", "next_tsn", "session":
// {"hsn", "tsn", "write", "admin1"} | null, "answers": {"<comid>": hex}}.
// A controller without an entry is at power-on. While the global range is
// read (write) locked, the driver's internal reads (writes, deallocation) of
// the drive fail with ERROR_ACCESS_DENIED.
//
// Session rules: StartSession travels with TSN and HSN 0 and is answered by
// SyncSession with the host's HSN and a new TSN; Admin1 needs the PIN as
// HostChallenge (else NOT_AUTHORIZED); one session at a time, a new
// StartSession replaces an open one (as if it had timed out); packets of
// any other session are dropped (the next receive finds an empty
// ComPacket); the Set of ReadLocked / WriteLocked on Locking_GlobalRange
// needs an Admin1 write session.
#pragma once

#include <cstdint>
#include <string>

#include "hostsim/host.h"

namespace hostsim {

inline constexpr uint32_t IOCTL_SECURITY_SEND = 0x42474;
inline constexpr uint32_t IOCTL_SECURITY_RECV = 0x42478;

// Makes controller `controller_id` of `machine` a self-encrypting drive.
// Options (all optional): features (default one Opal 2.0 SSC on ComID
// 0x1000), locking_enabled (true), locked (true), locking_flags, pin (hex;
// default 32 zero bytes), answers. Sets bit 0 (security send / receive) of
// the controller's OACS. Answers the "sed" object.
json& add_opal_drive(json& machine, const std::string& controller_id, json opts = json::object());

// Whether any access to the drive's global range is locked now.
bool opal_locked(Host& host, const std::string& controller_id);
// 0 when the driver may do the internal I/O `direction` (0 read, 1 write,
// 2 flush) on the controller, else the error that refuses it.
uint32_t opal_io_refusal(Host& host, const std::string& controller_id, uint32_t direction);

void register_opal();

// The shared state of the drives' sessions and ranges.
inline constexpr const char* kOpalState = "opal";

}  // namespace hostsim
