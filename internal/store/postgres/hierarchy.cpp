// The hierarchy operations of the store. Their persistence code is not written yet:
// until it is, each reports that plainly instead of pretending to succeed.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {
Error NotImplemented(std::string_view op) {
  return Error(Code::kInternal, std::string(op) + ": not implemented");
}
}  // namespace

Result<std::vector<std::string>> Store::ListAreaIDsByNetwork(const Context&, const std::string&) {
  return Fail(NotImplemented("list area ids by network"));
}
Result<std::vector<std::string>> Store::ListAreaIDsByRoutingDomain(const Context&,
                                                                   const std::string&) {
  return Fail(NotImplemented("list area ids by routing domain"));
}
Result<std::vector<std::string>> Store::ListAreaIDsByProtocolInstance(const Context&,
                                                                      const std::string&) {
  return Fail(NotImplemented("list area ids by protocol instance"));
}

}  // namespace lantix::store::postgres
