#include "internal/isis/originate.h"

#include "internal/isis/buffer_pool.h"
#include "internal/isis/tlv.h"

namespace lantix::isis {

OriginatedLSP::OriginatedLSP(int level, isis::SystemID system_id, AreaAddress area, uint32_t seq_number,
                             OriginatedLSPOptions options)
    : level_(level == 1 ? 1 : 2),
      system_id_(system_id),
      area_(std::move(area)),
      now_(options.now ? std::move(options.now) : std::function<Time()>(Now)),
      seq_(seq_number) {}

void OriginatedLSP::SetPeer(isis::SystemID peer) {
  std::lock_guard lock(mu_);
  peer_ = peer;
}

void OriginatedLSP::SetSeqNumber(uint32_t next) {
  std::lock_guard lock(mu_);
  seq_ = next;
}

void OriginatedLSP::SetInterfaceIP(std::optional<IPAddr> addr) {
  std::lock_guard lock(mu_);
  interface_ip_ = addr;
}

void OriginatedLSP::SetAuthenticator(std::shared_ptr<const Authenticator> auth) {
  std::lock_guard lock(mu_);
  auth_ = std::move(auth);
}

uint32_t OriginatedLSP::SeqNumber() const {
  std::lock_guard lock(mu_);
  return seq_;
}

std::optional<LSP> OriginatedLSP::Build(bool purge) const {
  LSP lsp;
  lsp.Level = level_;
  lsp.RemainingLifetime = purge ? 0 : kOwnLSPLifetime;
  lsp.LSPID = isis::LSPID{system_id_, 0, 0};
  lsp.SeqNumber = seq_;
  lsp.OLBit = true;
  lsp.ISType = level_ == 1 ? 1 : 3;
  if (!purge) {
    auto areas = MarshalAreaAddressesTLV(std::span(&area_, 1));
    if (!areas) return std::nullopt;
    lsp.TLVs.push_back(std::move(*areas));
    const uint8_t nlpids[] = {kNLPIDIPv4, kNLPIDIPv6};
    lsp.TLVs.push_back(*MarshalProtocolsSupportedTLV(nlpids));
    if (!peer_.IsZero()) {
      std::vector<uint8_t> v(peer_.Bytes.begin(), peer_.Bytes.end());
      v.push_back(0);  // pseudonode
      v.push_back(static_cast<uint8_t>(kMaxWideMetric >> 16));
      v.push_back(static_cast<uint8_t>(kMaxWideMetric >> 8));
      v.push_back(static_cast<uint8_t>(kMaxWideMetric));
      v.push_back(0);  // no sub-TLVs
      lsp.TLVs.push_back(*MakeTLV(kTLVExtISReachability, v));
    }
    lsp.TLVs.push_back(*MarshalHostnameTLV(kOwnHostname));
    if (interface_ip_) {
      auto addr = MarshalIPInterfaceAddressTLV(std::span(&*interface_ip_, 1));
      if (!addr) return std::nullopt;
      lsp.TLVs.push_back(std::move(*addr));
    }
  }

  std::vector<uint8_t> buf = GetBuffer();
  std::optional<LSP> out;
  if (auto n = MarshalLSP(buf, lsp)) {
    Result<size_t> signed_len = auth_ ? auth_->Sign(buf, *n) : Result<size_t>(*n);
    if (signed_len) {
      if (auto parsed = ParseLSP(std::span(buf).first(*signed_len))) out = std::move(*parsed);
    }
  }
  PutBuffer(std::move(buf));
  return out;
}

std::optional<LSP> OriginatedLSP::OriginateLSP() {
  std::lock_guard lock(mu_);
  Time now = now_();
  if (last_origination_ && now - *last_origination_ < kMinLSPGenerationInterval) return std::nullopt;
  auto lsp = Build(false);
  if (!lsp) return std::nullopt;
  ++seq_;
  last_origination_ = now;
  return lsp;
}

std::optional<LSP> OriginatedLSP::OriginatePurgeLSP() {
  std::lock_guard lock(mu_);
  return Build(true);
}

}  // namespace lantix::isis
