// zemractl: runs one administrative command against the storage service and
// ends with an exit code that tells the outcome.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "zemractl/cmd/zemractl/root.h"
#include "zemractl/internal/zmlog/zmlog.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: c-ares 1.18 (the system's DNS resolver library under
// gRPC) loses its copy of the name "localhost" on every dial; that leak is
// not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

int main(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> args(all.begin() + 1, all.end());
  zemractl::zmlog::New();
  auto root = zemractl::NewRootCmd(all);
  if (zemractl::CheckFirstArg(*root, args, std::cout, std::cerr)) {
    int code = zemractl::ExecuteCommandLine(*root, args);
    std::cout.flush();
    std::exit(code);
  }
  zemractl::zmlog::Free();
  return zemractl::kUnknownCommandExit;
}
