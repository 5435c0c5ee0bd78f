/*
 * Builds a host in a new unique temporary folder and makes it current; destruction restores the
 * previous current host and deletes the folder.
 */
#include <stdlib.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "hostsim/testing.h"

namespace hostsim {

namespace fs = std::filesystem;

ScopedHost::ScopedHost(const json& machine) {
  fs::path base = fs::temp_directory_path();
  std::string templ = (base / "zemra-host-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, null-terminated copy of the
  // template.
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  host_ = Host::create(fs::path(buf.data()), machine);
  host_->journal().keep_entries();
  previous_ = Host::set_current(host_);
}

ScopedHost::~ScopedHost() {
  Host::set_current(previous_);
  std::error_code ec;
  fs::path dir = host_->dir();
  // The host is released before the folder is removed; errors during removal are ignored through
  // `ec`.
  host_.reset();
  fs::remove_all(dir, ec);
}

}  // namespace hostsim
