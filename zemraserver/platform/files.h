// Whole-file read and write. Results are 0 or minus the Win32 error (-2 a
// missing file, -5 access denied).
#pragma once

#include <cstdint>
#include <string>

namespace zemra {

// Reads the whole file into `out` (replacing it). With `trim`, trailing
// blanks, tabs, CR and LF are removed.
int read_file(const std::string& path, std::string& out, bool trim);

// Replaces the file's content with `bytes`: writes a temporary file beside
// it ("<path>.tmp"), checks the byte count, flushes and renames it into
// place, so a failed write leaves the previous file whole. With `owner_only`
// the file is created readable and writable by its owner alone (files that
// may hold keys).
int write_file(const std::string& path, const std::string& bytes, bool owner_only = false);

// Logs and the event database: creates the file when missing and restricts
// it to its owner (read and write) and the owner's group (read), also when
// an earlier version left it open to everyone. 0 or minus the Win32 error.
int restrict_to_owner_and_group(const std::string& path);

// Writes `length` zero bytes at `offset` of an existing file (or device),
// without truncating it.
int zero_file_range(const std::string& path, uint64_t offset, uint64_t length);

}  // namespace zemra
