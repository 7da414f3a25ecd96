// Line encoders. Every text that may come from outside (messages, field values,
// even keys) is written as data: JSON strings are fully escaped and invalid UTF-8 is
// replaced; the console form escapes control characters and quotes any value that
// could otherwise be read as a separator, so no input can start a new line or fake
// a field.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/logging/logging.h"

namespace lantix::logging {

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);
// Appends `s` for the console form: bare when it is plain, quoted and escaped
// otherwise. `allow_spaces` leaves a text with inner spaces bare (used for the message).
void AppendTextValue(std::string& out, std::string_view s, bool allow_spaces);

// A whole line, ending in a newline.
std::string FormatJSONLine(Time time, Level level, std::string_view message,
                           std::span<const Field* const> fields);
std::string FormatTextLine(Time time, Level level, std::string_view message,
                           std::span<const Field* const> fields);

}  // namespace lantix::logging
