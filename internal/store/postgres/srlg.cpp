// The SRLG operations of the store. Their persistence code is not written yet: until
// it is, each reports that plainly instead of pretending to succeed.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {
Error NotImplemented(std::string_view op) {
  return Error(Code::kInternal, std::string(op) + ": not implemented");
}
}  // namespace

Status Store::CreateSRLG(const Context&, SRLG&) { return Fail(NotImplemented("create srlg")); }
Status Store::DeleteSRLG(const Context&, const std::string&) {
  return Fail(NotImplemented("delete srlg"));
}
Result<SRLG> Store::GetSRLG(const Context&, const std::string&) {
  return Fail(NotImplemented("get srlg"));
}
Result<SRLGWithMembers> Store::GetSRLGWithMembers(const Context&, const std::string&) {
  return Fail(NotImplemented("get srlg with members"));
}
Result<std::vector<SRLGMember>> Store::ListSRLGMembers(const Context&, const std::string&) {
  return Fail(NotImplemented("list srlg members"));
}
Result<std::vector<SRLG>> Store::ListSRLGs(const Context&, const std::string&) {
  return Fail(NotImplemented("list srlgs"));
}
Result<std::vector<SRLG>> Store::ListSRLGsForLink(const Context&, const std::string&) {
  return Fail(NotImplemented("list srlgs for link"));
}
Status Store::SetSRLGMembers(const Context&, const std::string&, const std::vector<std::string>&) {
  return Fail(NotImplemented("set srlg members"));
}
Status Store::UpdateSRLG(const Context&, SRLG&) { return Fail(NotImplemented("update srlg")); }

}  // namespace lantix::store::postgres
