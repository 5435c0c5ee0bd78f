// The process's table of kernel-object handles, for the modules of the
// simulated host that hand out handles of their own (device-information sets,
// registry keys, ...). Handle values are small distinct numbers, never null
// and never INVALID_HANDLE_VALUE.
#pragma once

#include <memory>
#include <string>

#include "hostsim/device.h"
#include "hostsim/win.h"

namespace hostsim {

win::HANDLE add_handle(std::shared_ptr<Object> object);
std::shared_ptr<Object> find_handle(win::HANDLE h);
// Removes the handle; false when it was not open.
bool remove_handle(win::HANDLE h);

template <class T>
std::shared_ptr<T> find_handle_as(win::HANDLE h) {
  return std::dynamic_pointer_cast<T>(find_handle(h));
}

// The device path behind a device handle (CreateFile of a device); empty for
// any other handle.
std::string device_path_of(win::HANDLE h);

// Number of open handles (tests check that nothing leaks).
size_t open_handle_count();

// Whether `attrs` carry an owner-only descriptor made by
// ConvertStringSecurityDescriptorToSecurityDescriptorA (security.cc).
bool owner_only(const win::SECURITY_ATTRIBUTES* attrs);

// Runs register_modules() once per process (the host does so when it opens).
void ensure_modules_registered();

// Appends bytes to the write end of a pipe made by CreatePipe.
bool pipe_write(win::HANDLE h, const std::string& bytes);

// UTF-8 / UTF-16 conversion used across the host (invalid sequences become
// U+FFFD, as Windows does without MB_ERR_INVALID_CHARS).
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
// Length of a NUL-terminated UTF-16 text.
size_t wlen(const char16_t* s);
// ASCII case-insensitive comparison (device paths, ids).
bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

// The host a call works on; sets ERROR_NOT_READY and answers null when the
// process has none.
std::shared_ptr<Host> host_or_fail();

}  // namespace hostsim
