// The protocol side of the IS-IS collector: IIHs, CSNPs and PSNPs it sends, the
// receive path and its handlers, the adjacency callback, and the own LSP.
#include <fmt/format.h>

#include <set>

#include "internal/collector/isisc/collector.h"
#include "internal/collector/wire/gre_frame.h"
#include "internal/collector/wire/packetio_isis.h"
#include "internal/isis/buffer_pool.h"
#include "internal/isis/checksum.h"
#include "internal/isis/tlv.h"

namespace lantix::collector::isisc {

namespace lisis = lantix::isis;
using logging::Bool;
using logging::Err;
using logging::Int;
using logging::String;

namespace {

// An LSP ID is eight bytes long (system ID, pseudonode, fragment), so 64 bits hold one exactly: 0
// is the lowest possible ID and all ones the highest. sendCSNP uses the pair as its range.
lisis::LSPID MinLSPID() { return lisis::LSPID::FromUint64(0); }
lisis::LSPID MaxLSPID() { return lisis::LSPID::FromUint64(~uint64_t{0}); }

}  // namespace

// ---- sending ----

bool ISISCollector::sendBuilt(const char* name, const std::function<Result<size_t>(std::span<uint8_t>)>& marshal,
                              size_t* sent_len) {
  // The buffer comes from a pool and must go back on each way out. give_back holds a reference to
  // buf and is declared after it, so it is destroyed first, while buf is still alive to be moved
  // from.
  std::vector<uint8_t> buf = lisis::GetBuffer();
  struct Return {
    std::vector<uint8_t>& b;
    ~Return() { lisis::PutBuffer(std::move(b)); }
  } give_back{buf};
  auto n = marshal(buf);
  if (!n) {
    log_.Error(fmt::format("failed to marshal {}", name), {Err(n.error())});
    return false;
  }
  // Sign gets the whole buffer besides the marshalled length and returns a length of its own. What
  // goes on the wire is *signed_len bytes, not *n, and that is also the value reported through
  // sent_len. On failure sent_len is left untouched, so callers must look at the result first.
  auto signed_len = auth_->Sign(buf, *n);
  if (!signed_len) {
    log_.Error(fmt::format("failed to sign {}", name), {Err(signed_len.error())});
    return false;
  }
  if (!pio_) return false;
  if (auto st = pio_->Send(std::span<const uint8_t>(buf.data(), *signed_len)); !st) {
    log_.Error(fmt::format("failed to send {}", name), {Err(st.error())});
    return false;
  }
  if (sent_len) *sent_len = *signed_len;
  return true;
}

void ISISCollector::sendIIH() {
  if (!neighbor_) return;
  const auto& ifc = cfg_.ISIS.Interface;
  lisis::P2PIIH iih;
  iih.CircuitType = static_cast<uint8_t>(circuitType());
  iih.SourceID = sysID_;
  // The hold time is the hello interval times the multiplier: an interval of 10 and a multiplier
  // of 3 give 30. The field has 16 bits, so the configured product must not exceed 65535.
  iih.HoldingTime = static_cast<uint16_t>(ifc.HelloInterval * ifc.HoldMultiplier);
  iih.LocalCircuitID = 1;
  std::vector<lisis::AreaAddress> areas{areaAddr_};
  // A TLV that cannot be marshalled is left out and the hello still goes out with the others. The
  // same holds for the interface address when localIP_ is not an IPv4 address.
  if (auto t = lisis::MarshalAreaAddressesTLV(areas)) iih.TLVs.push_back(*t);
  const uint8_t nlpids[] = {lisis::kNLPIDIPv4};
  if (auto t = lisis::MarshalProtocolsSupportedTLV(nlpids)) iih.TLVs.push_back(*t);
  if (auto v4 = lantix::IPv4Bytes(localIP_)) {
    const lantix::IPAddr addrs[] = {lantix::IPv4Addr(*v4)};
    if (auto t = lisis::MarshalIPInterfaceAddressTLV(addrs)) iih.TLVs.push_back(*t);
  }
  // The state TLV comes from the neighbor object, so the hello reflects the adjacency as it stands
  // at the moment of sending.
  iih.TLVs.push_back(neighbor_->BuildP2PAdjStateTLV());
  if (!sendBuilt("P2P IIH", [&](std::span<uint8_t> b) { return lisis::MarshalP2PIIH(b, iih); })) return;
  log_.Debug("sent P2P IIH", {Int("hold_time", iih.HoldingTime),
                              String("adj_state", AdjStateText(static_cast<int>(neighbor_->State())))});
}

void ISISCollector::sendCSNP() {
  lisis::CSNP csnp;
  csnp.Level = lspLevel();
  csnp.SourceID = lisis::NodeID{sysID_, 0};
  // The range spans the whole ID space, which makes this one PDU a complete description of the
  // database at this level. A receiver may conclude that an LSP in the range but not in the
  // entries is one we lack, so leaving out entries changes the meaning of the PDU.
  csnp.StartLSPID = MinLSPID();
  csnp.EndLSPID = MaxLSPID();
  for (const auto& e : lsdb_->GetAll()) {
    if (e.LSP.Level == lspLevel()) csnp.Entries.push_back(lisis::EntryOf(e.LSP));
  }
  if (!sendBuilt("CSNP", [&](std::span<uint8_t> b) { return lisis::MarshalCSNP(b, csnp); })) return;
  log_.Debug("sent CSNP", {Int("entries", csnp.Entries.size())});
}

void ISISCollector::sendPSNP(const std::vector<lisis::SNPEntry>& entries) {
  lisis::PSNP psnp;
  psnp.Level = lspLevel();
  psnp.SourceID = lisis::NodeID{sysID_, 0};
  psnp.Entries = entries;
  if (!sendBuilt("PSNP", [&](std::span<uint8_t> b) { return lisis::MarshalPSNP(b, psnp); })) return;
  log_.Debug("sent PSNP", {Int("entries", entries.size())});
}

// ---- receiving ----

void ISISCollector::handlePacket(const wire::Packet& packet) {
  auto got = wire::ISISFromPacket(packet, defrag_, clock_->Now());
  if (!got) return;
  const auto pdu = got->pdu;
  const uint8_t type = wire::ISISPDUType(pdu);
  // Verification runs on the raw PDU before a handler parses it, so a PDU that fails cannot touch
  // the adjacency or the database.
  if (auth_->Enabled()) {
    if (auto st = auth_->Verify(pdu); !st) {
      // Each failure is counted, while the warning below is limited in rate; the metric is the
      // figure to rely on for volume.
      if (authFailures_) authFailures_->WithLabelValues(levelID_).Inc();
      const int64_t now_s =
          std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
      int64_t last = lastAuthWarn_.load();
      // The compare-and-swap lets one thread win the right to log. If two threads both read 100
      // after the spacing has passed, the first replaces it with its own time and the second finds
      // a changed value and stays silent.
      if (now_s - last >= kAuthWarnSpacing.count() && lastAuthWarn_.compare_exchange_strong(last, now_s)) {
        log_.Warn("IS-IS PDU failed authentication, dropping",
                  {Err(st.error()), Int("pdu_type", type), String("src_ip", wire::AddrText(got->datagram.ip().src))});
      }
      return;
    }
  }
  switch (type) {
    case lisis::kPDUTypeP2PIIH: handleP2PIIH(pdu); break;
    case lisis::kPDUTypeL1LSP: handleLSP(pdu, 1); break;
    case lisis::kPDUTypeL2LSP: handleLSP(pdu, 2); break;
    case lisis::kPDUTypeL1CSNP:
    case lisis::kPDUTypeL2CSNP: handleCSNP(pdu); break;
    case lisis::kPDUTypeL1PSNP:
    case lisis::kPDUTypeL2PSNP: handlePSNP(pdu); break;
    default: log_.Debug("ignoring unknown IS-IS PDU type", {Int("pdu_type", type)});
  }
}

void ISISCollector::handleP2PIIH(std::span<const uint8_t> pdu) {
  auto iih = lisis::ParseP2PIIH(pdu);
  if (!iih) {
    log_.Warn("failed to parse P2P IIH", {Err(iih.error())});
    return;
  }
  log_.Debug("received P2P IIH", {String("source_id", iih->SourceID.String()), Int("hold_time", iih->HoldingTime),
                                  Int("circuit_type", iih->CircuitType)});
  // The circuit is point to point: while the adjacency is up or coming up, an IIH of
  // another system is a stranger's and must not take the adjacency over.
  const lisis::SystemID peer = neighbor_->PeerSystemID();
  // In the Down state there is no neighbor to protect, so an IIH from a new system goes through to
  // ProcessIIH and can start an adjacency.
  if (neighbor_->State() != lisis::AdjState::kDown && iih->SourceID != peer) {
    strangerIIHs_.fetch_add(1);
    const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    int64_t last = lastStrangerWarn_.load();
    if (now_s - last >= kAuthWarnSpacing.count() && lastStrangerWarn_.compare_exchange_strong(last, now_s)) {
      log_.Warn("dropping IIH of a system other than the circuit's neighbor",
                {String("source_id", iih->SourceID.String()), String("neighbor", peer.String()),
                 Int("dropped", static_cast<int64_t>(strangerIIHs_.load()))});
    }
    return;
  }
  neighbor_->ProcessIIH(*iih);
}

void ISISCollector::handleLSP(std::span<const uint8_t> pdu, int level) {
  if (!acceptsLevel(level)) return;
  auto lsp = lisis::ParseLSP(pdu);
  if (!lsp) {
    log_.Warn("failed to parse LSP", {Err(lsp.error()), Int("level", level)});
    return;
  }
  const std::string id_text = lsp->LSPID.String();
  // A purge is exempt from the checksum test because the protocol does not require a valid
  // checksum once the remaining lifetime is zero; testing it would reject legitimate purges.
  if (lsp->RemainingLifetime != 0 && !lisis::VerifyFletcherChecksum(pdu)) {
    log_.Warn("LSP checksum verification failed, ignoring", {String("lsp_id", id_text), Int("seq", lsp->SeqNumber)});
    return;
  }
  // The acknowledgement goes out before the duplicate check on purpose. On a point-to-point
  // circuit the router retransmits an LSP until it is acknowledged, so a repeat whose first
  // acknowledgement was lost has to be answered again, although it changes nothing here.
  sendPSNP({lisis::EntryOf(*lsp)});

  if (auto stored = lsdb_->Get(lsp->LSPID); stored && stored->LSP.SeqNumber >= lsp->SeqNumber) {
    // An equal sequence number normally means a duplicate, except when it ends the life of a copy
    // held as live. With sequence 7 stored and live, a received 7 with lifetime 1200 is skipped, a
    // 7 with lifetime 0 continues, and a 6 with lifetime 0 is skipped as older.
    const bool purge_of_live = lsp->RemainingLifetime == 0 && stored->LSP.SeqNumber == lsp->SeqNumber &&
                               stored->LSP.RemainingLifetime != 0;
    if (!purge_of_live) {
      if (lspDedupSkipped_) lspDedupSkipped_->WithLabelValues(levelID_).Inc();
      return;
    }
  }

  // Reaching this point with our own system ID means the network holds a newer copy than our
  // database does, or a purge of ours. The number is moved past it: a received 40 passes 41 to
  // ownLSP_. The return keeps the received copy out of the database. While the adjacency is not
  // full nothing is sent, as onAdjStateChange originates on Up.
  if (lsp->LSPID.SystemID == sysID_ && lsp->LSPID.PseudonodeID == 0) {
    log_.Info("detected stale self-originated LSP, superseding", {String("lsp_id", id_text), Int("seq", lsp->SeqNumber)});
    ownLSP_->SetSeqNumber(lsp->SeqNumber + 1);
    if (adjFull_.load()) originateLSP();
    return;
  }

  if (lsp->RemainingLifetime == 0) {
    bool signal = false;
    {
      std::lock_guard lock(initialSync_.mu);
      // The initial synchronization may be waiting for this very LSP. Since it will not arrive as
      // a live copy, the purge has to be able to settle that wait. The result is kept in a local
      // so that the signal is raised after the lock is released and after the database has dropped
      // the entry.
      signal = initialSync_.satisfyByPurge(lsp->LSPID, lsp->SeqNumber);
    }
    if (lsdb_->Purge(lsp->LSPID)) {
      log_.Info("purged LSP (received zero-lifetime PDU)", {String("lsp_id", id_text), Int("seq", lsp->SeqNumber)});
      setLSDBSizeGauge();
    }
    if (signal) signalTopologyUpdate();
    return;
  }

  if (lsdb_->Install(*lsp)) {
    log_.Debug("LSP installed in LSDB", {String("lsp_id", id_text), Int("seq", lsp->SeqNumber),
                                         Int("lifetime", lsp->RemainingLifetime), Bool("overload", lsp->OLBit)});
    setLSDBSizeGauge();
  }
}

void ISISCollector::handleCSNP(std::span<const uint8_t> pdu) {
  auto csnp = lisis::ParseCSNP(pdu);
  if (!csnp) {
    log_.Warn("failed to parse CSNP", {Err(csnp.error())});
    return;
  }
  log_.Debug("received CSNP", {Int("level", csnp->Level), Int("entries", csnp->Entries.size())});
  if (!acceptsLevel(csnp->Level)) return;
  bool accepted = false;
  {
    std::lock_guard lock(initialSync_.mu);
    // Only a CSNP from the adjacent router at our own level counts towards the initial
    // synchronization, because its list is what the database gets measured against. The check and
    // observe() share the lock with reset() in onAdjStateChange.
    if (csnp->Level == lspLevel() && csnp->SourceID.SystemID == neighbor_->PeerSystemID()) {
      accepted = initialSync_.observe(*csnp, pdu, clock_->Now());
    }
  }
  if (accepted) signalTopologyUpdate();

  std::vector<lisis::SNPEntry> missing;
  for (const auto& e : csnp->Entries) {
    auto stored = lsdb_->Get(e.LSPID);
    // An entry counts as missing when it is not stored or the stored copy is older: holding 5
    // against a listed 6 qualifies, holding 6 against 6 does not.
    if (!stored || stored->LSP.SeqNumber < e.SeqNumber) missing.push_back(e);
  }
  if (missing.empty()) return;
  log_.Debug("requesting missing LSPs via PSNP", {Int("missing", missing.size())});
  // One PSNP; a list too long for one buffer is refused by the marshaller and
  // requested again by the router's next CSNP.
  sendPSNP(missing);
}

void ISISCollector::handlePSNP(std::span<const uint8_t> pdu) {
  auto psnp = lisis::ParsePSNP(pdu);
  if (!psnp) {
    log_.Warn("failed to parse PSNP", {Err(psnp.error())});
    return;
  }
  log_.Debug("received PSNP", {Int("level", psnp->Level), Int("entries", psnp->Entries.size())});
  if (!acceptsLevel(psnp->Level)) return;
  std::set<lisis::LSPID> handled;
  for (const auto& e : psnp->Entries) {
    // The set does two jobs: it bounds the work one PSNP can cause and it stops a repeated ID from
    // being answered twice. Distinct IDs count towards the cap even if they turn out to be unknown
    // or mere acknowledgements.
    if (handled.size() >= kPSNPRequestCap) {
      log_.Warn("PSNP request cap reached, ignoring remaining entries",
                {Int("cap", kPSNPRequestCap), Int("requested", psnp->Entries.size())});
      break;
    }
    if (!handled.insert(e.LSPID).second) continue;
    auto stored = lsdb_->Get(e.LSPID);
    // The answer is the stored wire image, sent as it is, so an entry without raw bytes cannot be
    // answered.
    if (!stored || stored->LSP.Raw.empty()) continue;
    // On a point-to-point circuit a PSNP entry for the copy we hold acknowledges it
    // (the router acks every LSP we send, including the one sent in answer): only an
    // entry older than ours, or one with sequence number 0, asks for our copy.
    // Answering acknowledgements would resend the LSP for ever.
    if (e.SeqNumber != 0 && e.SeqNumber >= stored->LSP.SeqNumber) continue;
    const std::string id_text = e.LSPID.String();
    if (auto st = pio_->Send(stored->LSP.Raw); !st) {
      log_.Error("failed to send requested LSP", {Err(st.error()), String("lsp_id", id_text)});
    } else {
      log_.Debug("sent requested LSP", {String("lsp_id", id_text)});
    }
  }
}

void ISISCollector::onAdjStateChange(lisis::AdjState old_state, lisis::AdjState new_state) {
  {
    std::lock_guard lock(initialSync_.mu);
    // The gate is reset before anything is published. extractAndPublishTopology holds the same
    // mutex from its gate check to its publish, so a snapshot in progress finishes first and an
    // empty topology sent for this change comes after it.
    initialSync_.reset(new_state == lisis::AdjState::kUp);
  }
  const std::string peer = neighbor_->PeerSystemID().String();
  if (adjState_) adjState_->WithLabelValues(peer, levelID_).Set(static_cast<double>(static_cast<int>(new_state)));
  if (new_state == lisis::AdjState::kUp) {
    log_.Info("IS-IS adjacency UP — originating LSP, starting CSNP",
              {String("peer", peer), Int("lsdb_size", lsdb_->Size())});
    // The peer must be set before originateLSP() so that the LSP is generated with the current
    // neighbor.
    ownLSP_->SetPeer(neighbor_->PeerSystemID());
    originateLSP();
    adjFull_.store(true);
    signalTopologyUpdate();
  } else {
    adjFull_.store(false);
  }
  publishAdjChange(old_state, new_state);
}

// ---- own LSP ----

void ISISCollector::originateLSP() {
  auto lsp = ownLSP_->OriginateLSP();
  if (!lsp) {
    log_.Debug("LSP origination throttled (MinLSPGenerationInterval)");
    return;
  }
  // Our LSP enters the database before the send and stays there if the send fails or there is no
  // socket, so topology extraction sees it and handlePSNP can still hand it out on request.
  lsdb_->Install(*lsp);
  if (!pio_) return;
  if (auto st = pio_->Send(lsp->Raw); !st) {
    log_.Error("failed to send originated LSP", {Err(st.error())});
    return;
  }
  log_.Info("originated LSP (OL=1, max metric)",
            {String("lsp_id", lsp->LSPID.String()), Int("seq", lsp->SeqNumber), Bool("overload", lsp->OLBit)});
}

void ISISCollector::originatePurgeLSP() {
  auto purge = ownLSP_->OriginatePurgeLSP();
  // Unlike originateLSP, this leaves the database alone; the purge is just sent to the router.
  if (!purge || !pio_) return;
  if (auto st = pio_->Send(purge->Raw); !st) {
    log_.Error("failed to send purge LSP", {Err(st.error())});
    return;
  }
  log_.Info("sent purge LSP for graceful shutdown");
}

}  // namespace lantix::collector::isisc
