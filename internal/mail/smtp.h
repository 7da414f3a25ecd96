// Sending one e-mail over SMTP: plain with STARTTLS when the server offers it, or TLS
// from the first byte. Shared by every feature that sends mail. Each step of the
// conversation has its own error phrase, so a delivery record says where it failed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mail/destinations.h"

namespace lantix::mail {

struct SMTPMessage {
  std::string Address;  // "host:port" or "[v6]:port"
  std::string Host;     // the server name: TLS verification, and the "local host" test
  std::string From;
  std::vector<std::string> To;
  std::string Username;
  std::string Password;
  std::string Message;  // the whole message with headers, lines ending in CRLF
};

struct SMTPOptions {
  bool ImplicitTLS = false;
  std::chrono::milliseconds ConnectTimeout{10000};
  // One deadline for the whole conversation after the connection is made, so that a
  // silent or slow server cannot hold the sender for ever.
  std::chrono::milliseconds ConversationTimeout{30000};
  // Extra trusted CA certificates (PEM file), beside the system's.
  std::string CAFile;
  // The phrase of a failure while the message body is written.
  std::string WritePhrase = "write";
  // Where the sender may connect; by default the mail ports on any host.
  Destinations Allowed;
};

// Credentials are sent only over TLS or to the local host (localhost, 127.0.0.1, ::1);
// otherwise the auth step fails before anything secret is written. Addresses, user
// names and passwords holding CR, LF or NUL, and addresses holding "<" or ">" (which
// would end the envelope path and add parameters to the command), are refused before
// connecting; so is a server that `Allowed` does not admit, on each address it
// resolves to.
//
// Failures name the step and a fixed reason of their kind ("connection failed",
// "i/o timeout", "not an SMTP reply", "server replied 550", ...): nothing the peer
// sent is repeated, so that the sender cannot be used to read what other services
// answer.
Status SendMail(const Context& ctx, const SMTPMessage& msg, const SMTPOptions& opts);

// True for the names the auth rule counts as this host.
bool IsLocalHost(const std::string& host);

}  // namespace lantix::mail
