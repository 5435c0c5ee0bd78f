// Shell-completion scripts for a command tree. Each script asks the program
// itself through the hidden completion request ("__complete" with
// descriptions, "__completeNoDesc" without) and follows the directive that
// ends the answer.
#pragma once

#include <string>

namespace zemractl::cli {

std::string BashCompletionScript(const std::string& program);
std::string ZshCompletionScript(const std::string& program);
std::string FishCompletionScript(const std::string& program);

}  // namespace zemractl::cli
