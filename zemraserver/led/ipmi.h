// IPMI requests to the baseboard management controller through the Windows
// IPMI driver's WMI class Microsoft_IPMI (namespace ROOT\WMI), and the two
// uses the LED code makes of them: raw enable commands and Dell's drive-bay
// state.
//
// The connection state is process-wide. send_ipmi_raw and
// dell_set_drive_state each run their whole request sequence under one
// process-wide mutex; callers of the raw calls (ipmi_open_ms, ipmi_cmdraw_ms,
// ipmi_close_ms) must not overlap with each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zemraapi.pb.h"

namespace zemra {

// 0 or -1: opens the connection (COM, locator, services, class, instance).
int ipmi_open_ms(bool trace);
// One request. `resp_len` is the buffer's size on entry and the number of
// response data bytes stored on return; only that many bytes of `resp` are
// written. Opens the connection when it is not open and leaves it open.
// `bus` is accepted and not used. 0 or -1.
int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus,
                   const uint8_t* sdata, int slen, uint8_t* resp, int* resp_len, uint8_t* ccode,
                   bool trace);
// Releases the connection state.
void ipmi_close_ms();
// Whether the connection is open.
bool ipmi_is_open();

// One request of a raw command text.
struct IpmiRawCommand {
  uint8_t netfn = 0;
  uint8_t cmd = 0;
  std::vector<uint8_t> data;
};
// Cuts a raw command text ("ipmitool raw 0x06 0x01 && ...") into requests.
// A command with fewer than two numbers is dropped and reported in
// `dropped` (its text); a token that does not start with a number counts
// as 0.
std::vector<IpmiRawCommand> parse_ipmi_raw(std::string_view text,
                                           std::vector<std::string>* dropped = nullptr);
// 0 when every request of the text succeeded with completion code 0, else -1.
int send_ipmi_raw(const std::string& text);

// The drive-state word Dell's SetDriveState takes for a pattern.
uint16_t dell_drive_state_word(zmapi::LedPattern pattern);
// Sets the state of the drive bay of the drive at bus:device.function.
// Always 0; failures are logged.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state);
// The server type dell_set_drive_state keeps (0 until read); tests reset it.
uint32_t dell_server_type();
void dell_reset_server_type();

}  // namespace zemra
