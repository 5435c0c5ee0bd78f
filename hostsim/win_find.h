// Folder listings and file attributes of the simulated host's file system,
// shaped after FindFirstFileA / FindNextFileA / FindClose and
// GetFileAttributesA.
//
// A listing of "<folder>/*" (or "<folder>\*") yields "." and ".." first, then
// the folder's entries in ascending byte order of their names, as NTFS lists
// them. Fault ops: "FindFirstFile" (target: the pattern) and
// "GetFileAttributes" (target: the path); the rule's error is the Win32 error.
#pragma once

#include "hostsim/win.h"

namespace hostsim::win {

inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  char cFileName[260];
};

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);  // ERROR_NO_MORE_FILES at the end
BOOL FindClose(HANDLE find);
DWORD GetFileAttributesA(LPCSTR path);


}  // namespace hostsim::win
