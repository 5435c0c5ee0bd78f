// What a power cut loses: the bytes written to a file or a disk of this
// machine and not flushed since.
//
// Every path of the host that changes a file's or a disk's bytes keeps a
// WriteRecord alive across the change; the record first saves the bytes as
// they were (an undo log per file in state/unflushed/, shared by every
// process of the host). Only bytes not saved since the last flush are saved,
// and a never-written range of a sparse file (a hole) is saved as a hole,
// without bytes. A flush of the file drops its log: from then on its bytes
// outlive a power cut. `drop_unflushed` (a reboot, a power cut) puts every
// logged file back as it was at its last flush: the saved bytes return, the
// holes become holes again and the file gets its old length back, so a file
// created and never flushed is empty again. Creating, renaming and
// deleting a file are kept as they happened; a rename takes the file's log
// with it, a delete drops it. A file's log holds at most 64 MiB of old
// bytes: past that, its older writes count as written back, as a full cache
// writes back; a single write larger than that is written through, with the
// older ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace hostsim {

class Host;

class WriteRecord {
 public:
  // Saves the `len` bytes at `offset` of `file` (open as `fd`, readable) and
  // holds the file's log until destroyed, so that another writer's record
  // cannot come between the saved bytes and the write. A log that cannot be
  // written leaves the write untracked.
  WriteRecord(Host& host, const std::filesystem::path& file, int fd, uint64_t offset, uint64_t len);
  ~WriteRecord();
  WriteRecord(const WriteRecord&) = delete;
  WriteRecord& operator=(const WriteRecord&) = delete;

  struct Log;  // a file's log as this process keeps it open

 private:
  std::shared_ptr<Log> log_;  // held while alive; none when untracked
};

// The file's bytes are on stable storage: its log goes.
void note_flushed(Host& host, const std::filesystem::path& file);
// `from` is now `to`: the file's log follows it; the log of the file that
// `to` replaced goes.
void note_renamed(Host& host, const std::filesystem::path& from, const std::filesystem::path& to);
// The file is gone: so is its log.
void note_removed(Host& host, const std::filesystem::path& file);

// Puts every file with unflushed writes back as it was at its last flush and
// answers how many files it changed.
int drop_unflushed(Host& host);

}  // namespace hostsim
