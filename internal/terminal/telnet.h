// Telnet as a device terminal needs it: every option the device asks for or offers
// is refused (DONT for WILL, WONT for DO), the negotiation state lasts across reads,
// and a byte 255 typed by the user is doubled. A standard server waits for these
// answers before it prints its login prompt.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct telnet_t;

namespace lantix::terminal {

class TelnetNegotiation {
 public:
  TelnetNegotiation();
  ~TelnetNegotiation();
  TelnetNegotiation(const TelnetNegotiation&) = delete;
  TelnetNegotiation& operator=(const TelnetNegotiation&) = delete;

  // Device bytes in; the terminal data among them out. Answers owed to the device
  // are appended to `*reply`. A command cut by the end of a read is completed by the
  // next one.
  std::string Receive(std::string_view bytes, std::string* reply);
  // User input as the device must receive it (byte 255 doubled).
  std::string Send(std::string_view bytes);

  struct Sink;  // where libtelnet's events go during one call

 private:
  std::unique_ptr<Sink> sink_;
  telnet_t* t_ = nullptr;
};

// The terminal data of one chunk of device output read on its own: negotiation,
// subnegotiation and other commands removed, IAC IAC as one byte 255.
std::string filterTelnetNegotiation(std::string_view chunk);

}  // namespace lantix::terminal
