// Private helpers of the administration endpoints: typed reads of partial-update
// bodies (a wrongly typed value is refused with 400 naming the key, never skipped),
// length checks in characters as the columns count them, and the query flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/handlers/respond.h"

namespace lantix::api::handlers::admin {

enum class Got { kAbsent, kNull, kValue, kBad };

Got GetText(const json& body, std::string_view key, std::string& out);
Got GetBool(const json& body, std::string_view key, bool& out);
// Whole numbers only (a JSON integer, or a float with no fraction).
Got GetInt(const json& body, std::string_view key, int64_t& out);

// 400 "invalid type for <key>: expected <what>".
void WriteBadType(Response& res, std::string_view key, std::string_view what);

// Number of characters of UTF-8 text (what a VARCHAR(n) column counts).
size_t CharCount(std::string_view s);

// ^[a-zA-Z0-9_-]+$
bool IsSimpleName(std::string_view s);

// The first value of a query flag is exactly "true".
bool QueryFlag(const Input& in, std::string_view name);

// A 36-character lower- or upper-case hexadecimal UUID text with hyphens.
bool IsUUID(std::string_view s);

}  // namespace lantix::api::handlers::admin
