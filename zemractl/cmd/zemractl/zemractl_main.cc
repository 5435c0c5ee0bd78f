// zemractl: runs one administrative command against the storage service and
// ends with an exit code that tells the outcome.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "zemractl/cmd/zemractl/root.h"
#include "zemractl/internal/zmlog/zmlog.h"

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
  return 0;
}
