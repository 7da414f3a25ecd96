// The two credential helpers every secret-holding table goes through, the refusal of
// secrets while no encryptor is installed, and the start-up migration that enciphers
// secrets still stored in plain text.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/crypto/encryptor.h"
#include "internal/base/json_bounded.h"
#include "internal/store/errors.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

Result<std::string> Store::encryptCred(std::string_view field, const std::string& value,
                                       std::string_view aad) const {
  if (value.empty()) return value;
  if (!encryptor_) {
    // Without a key a secret would be stored readable by anyone with the database: it
    // is refused. The message names the field, never the value.
    return Fail(Error(ErrNoEncryptionKey().code(),
                      fmt::format("{} holds a secret: {}", field, ErrNoEncryptionKey().message())));
  }
  auto enc = encryptor_->Encrypt(value, aad);
  if (!enc) {
    log_.Error("failed to encrypt credential",
               {logging::String("field", field), logging::Err(enc.error())});
    return FailWrap(enc.error(), fmt::format("encrypt {}", field));
  }
  return enc;
}

std::string Store::decryptCred(std::string_view field, const std::string& stored,
                               std::string_view aad) const {
  if (!encryptor_ || stored.empty()) return stored;
  auto plain = encryptor_->Decrypt(stored, aad);
  if (!plain && !aad.empty()) plain = encryptor_->Decrypt(stored, "");
  if (!plain) {
    log_.Warn("failed to decrypt credential — skipping field, check encryption key",
              {logging::String("field", field), logging::Err(plain.error())});
    return std::string();
  }
  return std::move(*plain);
}

namespace {

bool NeedsEncryption(const nlohmann::json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty() &&
         !crypto::IsEncrypted(v->get_ref<const std::string&>());
}

}  // namespace

Result<bool> Store::encryptJSONField(nlohmann::json* value, std::string_view aad) const {
  if (!NeedsEncryption(value)) return false;
  auto enc = encryptor_->Encrypt(value->get_ref<const std::string&>(), aad);
  if (!enc) return Fail(enc.error());
  *value = std::move(*enc);
  return true;
}

// One sweep over a table whose rows hold a JSON document: read everything, then
// rewrite each changed row on its own.
Result<int64_t> Store::migrateJSONTable(const Context& ctx, std::string_view table,
                                        std::string_view unmarshal_phrase,
                                        std::string_view marshal_phrase,
                                        const std::function<Result<bool>(nlohmann::json&)>& apply) {
  auto rows = Query(ctx, fmt::format("SELECT id::text, config::text FROM {}", table));
  if (!rows) return Fail(rows.error());
  std::vector<std::pair<std::string, std::string>> read;
  for (Row row : *rows) {
    std::string id;
    std::optional<std::string> config;
    if (auto st = row.Scan(id, config); !st) return Fail(st.error());
    read.emplace_back(std::move(id), config.value_or(""));
  }
  int64_t count = 0;
  for (auto& [id, text] : read) {
    if (text.empty() || text == "null") continue;
    nlohmann::json doc;
    try {
      doc = ParseBoundedOrThrow(text);
    } catch (const std::exception& e) {
      return Fail(Code::kInvalid, fmt::format("{} {}: {}", unmarshal_phrase, id, e.what()));
    }
    auto changed = apply(doc);
    if (!changed) return Fail(changed.error());
    if (!*changed) continue;
    std::string out;
    try {
      out = doc.dump();
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("{} {}: {}", marshal_phrase, id, e.what()));
    }
    // Only while the row still holds the document read: a change made meanwhile is
    // kept, and the row waits for the next start.
    auto res = Exec(ctx,
                    fmt::format("UPDATE {} SET config = $2::jsonb WHERE id = $1::uuid AND config = $3::jsonb", table),
                    Args(id, out, text));
    if (!res) return FailWrap(res.error(), fmt::format("update {} {}", table, id));
    count += res->RowsAffected() > 0 ? 1 : 0;
  }
  return count;
}

}  // namespace lantix::store::postgres
