/*
 * Wraps libtelnet, which reports its results through a callback, in calls that return strings.
 * Receive and Send point the shared Sink at their own strings for one call, and OnEvent appends to
 * whichever is set. The parser itself lives as long as the object, one per connection.
 */
#include "internal/terminal/telnet.h"

#include <libtelnet.h>

namespace lantix::terminal {

namespace {
// No option is accepted: libtelnet answers every WILL with DONT and every DO with
// WONT for options missing from this table.
const telnet_telopt_t kNoOptions[] = {{-1, 0, 0}};
}  // namespace

struct TelnetNegotiation::Sink {
  std::string* data = nullptr;
  std::string* send = nullptr;
};

// Runs inside telnet_recv and telnet_send, on the caller's task; events without a target string
// are discarded.
static void OnEvent(telnet_t*, telnet_event_t* ev, void* user) {
  auto* sink = static_cast<TelnetNegotiation::Sink*>(user);
  switch (ev->type) {
    case TELNET_EV_DATA:
      if (sink->data) sink->data->append(ev->data.buffer, ev->data.size);
      break;
    case TELNET_EV_SEND:
      if (sink->send) sink->send->append(ev->data.buffer, ev->data.size);
      break;
    default:
      break;
  }
}

TelnetNegotiation::TelnetNegotiation() : sink_(std::make_unique<Sink>()) {
  t_ = telnet_init(kNoOptions, &OnEvent, 0, sink_.get());
}

TelnetNegotiation::~TelnetNegotiation() {
  if (t_) telnet_free(t_);
}

std::string TelnetNegotiation::Receive(std::string_view bytes, std::string* reply) {
  std::string out;
  sink_->data = &out;
  sink_->send = reply;  // none: the answers are not wanted
  if (t_ && !bytes.empty()) telnet_recv(t_, bytes.data(), bytes.size());
  // Cleared because `out` is about to go out of scope.
  sink_->data = nullptr;
  sink_->send = nullptr;
  return out;
}

std::string TelnetNegotiation::Send(std::string_view bytes) {
  std::string out;
  sink_->send = &out;
  if (t_ && !bytes.empty()) telnet_send(t_, bytes.data(), bytes.size());
  sink_->send = nullptr;
  return out;
}

// A fresh parser per call, so a command cut at the chunk's end is lost.
std::string filterTelnetNegotiation(std::string_view chunk) {
  TelnetNegotiation t;
  return t.Receive(chunk, nullptr);
}

}  // namespace lantix::terminal
