/*
 * Supplies the two fixed errors, one for a missing service (code 9 with the not-running text) and
 * one for an unparsable reply. JoinBytes copies a reply buffer's slices into one presized string
 * and empties the buffer; if the buffer cannot be dumped it answers false and leaves out
 * unchanged.
 */
#include "zemractl/internal/zmapi/call.h"

#include <vector>

namespace zemractl::zmapi {

Error NoServiceError() {
  return Error::Status(9, NotRunningText());
}

Error BadReplyError() {
  return Error::Status(static_cast<uint32_t>(grpc::StatusCode::UNIMPLEMENTED), "No message returned for unary request");
}

bool JoinBytes(grpc::ByteBuffer* bytes, std::string* out) {
  std::vector<grpc::Slice> slices;
  if (!bytes->Dump(&slices).ok()) return false;
  bytes->Clear();
  size_t n = 0;
  for (const grpc::Slice& s : slices) n += s.size();
  out->clear();
  out->reserve(n);
  for (const grpc::Slice& s : slices) out->append(reinterpret_cast<const char*>(s.begin()), s.size());
  return true;
}

}  // namespace zemractl::zmapi
