/*
 * Keeps LSPs in a map ordered by LSP ID, each with its TLVs packed into one byte buffer. Install
 * packs a copy, and Get and GetAll unpack fresh ones, so callers never hold references into the
 * map. Two locks are used and never held together: mu_ guards the entries and cb_mu_ the
 * callbacks. Changes are made under mu_, then the callbacks are copied and run with no lock held,
 * so they may call back into the database.
 */
#include "internal/isis/lsdb.h"

namespace lantix::isis {

LSDB::LSDB(logging::Logger logger, LSDBOptions options)
    : log_(std::move(logger)),
      capacity_(options.capacity),
      now_(options.now ? std::move(options.now) : std::function<Time()>(Now)) {}

std::unique_ptr<LSDB> NewLSDB(logging::Logger logger, LSDBOptions options) {
  return std::make_unique<LSDB>(std::move(logger), std::move(options));
}

// Each TLV packs as its type, its length byte, the size of its value (seven bits a
// byte, lowest first, so that a value of any size round-trips) and the value. The
// length byte is kept as it was even where it disagrees with the value's size.
void LSDB::Pack(const LSP& lsp, Stored& into) {
  // Fields are copied one by one so that the TLV list is not copied only to be cleared. A field
  // added to LSP must be added here too, or Get will not return the new value. The timestamps are
  // left to the caller.
  LSP& h = into.header;
  h.Level = lsp.Level;
  h.PDULength = lsp.PDULength;
  h.RemainingLifetime = lsp.RemainingLifetime;
  h.LSPID = lsp.LSPID;
  h.SeqNumber = lsp.SeqNumber;
  h.Checksum = lsp.Checksum;
  h.PBit = lsp.PBit;
  h.ATTBits = lsp.ATTBits;
  h.OLBit = lsp.OLBit;
  h.ISType = lsp.ISType;
  h.TLVs.clear();
  h.Raw = lsp.Raw;
  h.MaxAreaAddresses = lsp.MaxAreaAddresses;
  size_t n = 0;
  for (const auto& t : lsp.TLVs) n += 3 + t.Value.size() + t.Value.size() / 128;
  std::vector<uint8_t> out;
  out.reserve(n);
  for (const auto& t : lsp.TLVs) {
    out.push_back(t.Type);
    out.push_back(t.Length);
    // The top bit marks that more size bytes follow: 300 is written as 0xAC 0x02, and 0 as a
    // single 0x00.
    for (size_t v = t.Value.size();; v >>= 7) {
      if (v < 0x80) {
        out.push_back(static_cast<uint8_t>(v));
        break;
      }
      out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    }
    out.insert(out.end(), t.Value.begin(), t.Value.end());
  }
  out.shrink_to_fit();
  into.tlvs = std::move(out);
}

LSPEntry LSDB::Unpack(const Stored& s) {
  // Relies on the buffer being one that Pack wrote, since the sizes in it steer the reads. The
  // first pass only counts TLVs so that the list can be reserved in one go.
  LSPEntry e{s.header, s.installedAt, s.updatedAt};
  const std::vector<uint8_t>& b = s.tlvs;
  auto valueSize = [&b](size_t& i) {
    size_t size = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t x = b[i++];
      size |= static_cast<size_t>(x & 0x7f) << shift;
      if (!(x & 0x80)) return size;
    }
  };
  size_t count = 0;
  for (size_t i = 0; i < b.size(); ++count) {
    i += 2;
    // The right side runs first: valueSize moves i past the size bytes, and then the value's size
    // is added.
    i += valueSize(i);
  }
  e.LSP.TLVs.reserve(count);
  for (size_t i = 0; i < b.size();) {
    TLV& t = e.LSP.TLVs.emplace_back();
    t.Type = b[i], t.Length = b[i + 1];
    i += 2;
    size_t size = valueSize(i);
    t.Value.assign(b.data() + i, b.data() + i + size);
    i += size;
  }
  return e;
}

LSDB::Callbacks LSDB::TakeCallbacks() const {
  std::lock_guard lock(cb_mu_);
  return Callbacks{on_change_, on_lsp_change_};
}

bool LSDB::Install(const LSP& lsp) {
  Time now = now_();
  const char* action = nullptr;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(lsp.LSPID);
    if (it == entries_.end()) {
      if (entries_.size() >= capacity_) {
        lock.unlock();
        log_.Warn("LSDB at capacity, rejecting LSP",
                  {logging::Int("capacity", capacity_), logging::String("lsp_id", lsp.LSPID.String())});
        return false;
      }
      Stored st;
      Pack(lsp, st);
      st.installedAt = st.updatedAt = now;
      entries_.emplace(lsp.LSPID, std::move(st));
      action = "install";
    } else {
      if (it->second.header.SeqNumber >= lsp.SeqNumber) return false;
      // A copy replacing one stored under a second ago is kept, but reported by
      // nobody: a router refreshing that fast would otherwise flood the callbacks.
      bool quiet = now - it->second.updatedAt < kMinLSPArrival;
      Pack(lsp, it->second);
      it->second.updatedAt = now;
      if (quiet) return true;
      action = "update";
    }
  }
  Callbacks cb = TakeCallbacks();
  if (cb.lsp) cb.lsp(lsp.LSPID, action, lsp.SeqNumber);
  if (cb.change) cb.change();
  return true;
}

std::optional<LSPEntry> LSDB::Get(const LSPID& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return Unpack(it->second);
}

std::vector<LSPEntry> LSDB::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<LSPEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(Unpack(e));
  return out;
}

size_t LSDB::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool LSDB::Purge(const LSPID& id) {
  uint32_t seq = 0;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // Read before the erase, which destroys the entry.
    seq = it->second.header.SeqNumber;
    entries_.erase(it);
  }
  Callbacks cb = TakeCallbacks();
  if (cb.lsp) cb.lsp(id, "purge", seq);
  if (cb.change) cb.change();
  return true;
}

std::vector<LSPID> LSDB::AgeOut(std::chrono::nanoseconds elapsed) {
  // Fractions are cut off: 2.9 s counts as 2, while 0.4 s becomes 0 and is raised to 1.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs < 1) secs = 1;
  std::vector<LSPID> deleted;
  {
    std::unique_lock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      uint16_t& life = it->second.header.RemainingLifetime;
      // Deleting at life <= secs also keeps the unsigned subtraction below from wrapping. With
      // secs 2, a lifetime of 30 becomes 28 and one of 2 is deleted.
      if (static_cast<int64_t>(life) <= secs) {
        // The ID is saved first because erase destroys the key; erase then returns the next entry
        // to visit.
        deleted.push_back(it->first);
        it = entries_.erase(it);
      } else {
        life = static_cast<uint16_t>(life - secs);
        ++it;
      }
    }
  }
  // Lifetimes that merely went down are not reported as a change.
  if (deleted.empty()) return deleted;
  Callbacks cb = TakeCallbacks();
  if (cb.lsp) {
    for (const LSPID& id : deleted) cb.lsp(id, "maxage", 0);
  }
  if (cb.change) cb.change();
  return deleted;
}

void LSDB::SetOnChange(ChangeCallback cb) {
  std::lock_guard lock(cb_mu_);
  // A change already under way may still run the previous callback, because it works on its own
  // copy.
  on_change_ = std::move(cb);
}

void LSDB::SetOnLSPChange(LSPChangeCallback cb) {
  std::lock_guard lock(cb_mu_);
  on_lsp_change_ = std::move(cb);
}

}  // namespace lantix::isis
