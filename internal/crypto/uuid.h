// Random (version 4) UUIDs made before an insert, when the row's ID is needed first
// (it is the associated data of the row's enciphered secret).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace lantix::crypto {

// Canonical text: 36 characters, lower case, with hyphens.
Result<std::string> NewRandomUUID();

}  // namespace lantix::crypto
