// Where a method of the API service stands among the generated service's
// methods, for code that hands one method a handler of its own.
#pragma once

#include "zemraapi.pb.h"

namespace zemra {

// The generated service holds its methods in the order of the descriptor.
inline int api_method_index(const char* name) {
  return zmapi::EventListRequest::descriptor()->file()->FindServiceByName("ZemraAPI")->FindMethodByName(name)->index();
}

}  // namespace zemra
