// The byte-level telnet steps: receive state machine, option answers, NAWS and
// input encoding. Pure functions over a TelnetNegotiation, driven by the client
// and by table tests.

#include "terminal/telnet_client.h"

namespace korvel::terminal {

namespace {

void send_verb(std::string& replies, std::uint8_t verb, std::uint8_t option) {
  replies.push_back(static_cast<char>(kTelnetIac));
  replies.push_back(static_cast<char>(verb));
  replies.push_back(static_cast<char>(option));
}

// The side the server performs: options we let it enable.
TelnetQ* peer_side(TelnetNegotiation& neg, std::uint8_t option) {
  switch (option) {
    case kTelnetOptEcho: return &neg.peer_echo;
    case kTelnetOptSga: return &neg.peer_sga;
    case kTelnetOptBinary: return &neg.peer_binary;
    default: return nullptr;
  }
}

// The side we perform: options we agree to enable.
TelnetQ* our_side(TelnetNegotiation& neg, std::uint8_t option) {
  switch (option) {
    case kTelnetOptBinary: return &neg.we_binary;
    case kTelnetOptSga: return &neg.we_sga;
    case kTelnetOptTtype: return &neg.we_ttype;
    case kTelnetOptNaws: return &neg.we_naws;
    default: return nullptr;
  }
}

void push_escaped(std::string& out, std::uint8_t b) {
  out.push_back(static_cast<char>(b));
  if (b == kTelnetIac) out.push_back(static_cast<char>(kTelnetIac));
}

// The peer asks to enable an option (WILL for its side, DO for ours). One we do
// not support is refused; from No we agree once; an answer to a request of ours
// settles it (a WILL or DO after our DONT or WONT leaves the option off).
// Returns the option's state afterwards, or nullptr when refused.
TelnetQ* enable_requested(TelnetQ* q, std::uint8_t agree, std::uint8_t refuse, std::uint8_t option,
                          std::string& replies) {
  if (!q) {
    send_verb(replies, refuse, option);
    return nullptr;
  }
  switch (*q) {
    case TelnetQ::No:
      *q = TelnetQ::Yes;
      send_verb(replies, agree, option);
      break;
    case TelnetQ::Yes: break;
    case TelnetQ::WantNo: *q = TelnetQ::No; break;
    case TelnetQ::WantYes: *q = TelnetQ::Yes; break;
  }
  return q;
}

// The peer disables an option (WONT for its side, DONT for ours): acknowledged
// only when it was on.
void disable_requested(TelnetQ* q, std::uint8_t acknowledge, std::uint8_t option,
                       std::string& replies) {
  if (!q) return;
  if (*q == TelnetQ::Yes) send_verb(replies, acknowledge, option);
  *q = TelnetQ::No;
}

}  // namespace

void telnet_handle_option(TelnetNegotiation& neg, std::uint8_t verb, std::uint8_t option,
                          std::string& replies) {
  switch (verb) {
    case kTelnetWill:
      enable_requested(peer_side(neg, option), kTelnetDo, kTelnetDont, option, replies);
      return;
    case kTelnetWont:
      disable_requested(peer_side(neg, option), kTelnetDont, option, replies);
      return;
    case kTelnetDo: {
      const TelnetQ* q =
          enable_requested(our_side(neg, option), kTelnetWill, kTelnetWont, option, replies);
      // Every DO NAWS gets the current size, also a repeated one.
      if (q && option == kTelnetOptNaws && *q == TelnetQ::Yes) telnet_append_naws(neg, replies);
      return;
    }
    case kTelnetDont:
      disable_requested(our_side(neg, option), kTelnetWont, option, replies);
      return;
    default: return;
  }
}

void telnet_append_naws(const TelnetNegotiation& neg, std::string& replies) {
  const auto cols = static_cast<std::uint16_t>(neg.cols);
  const auto rows = static_cast<std::uint16_t>(neg.rows);
  replies.push_back(static_cast<char>(kTelnetIac));
  replies.push_back(static_cast<char>(kTelnetSb));
  replies.push_back(static_cast<char>(kTelnetOptNaws));
  push_escaped(replies, static_cast<std::uint8_t>(cols >> 8));
  push_escaped(replies, static_cast<std::uint8_t>(cols & 0xff));
  push_escaped(replies, static_cast<std::uint8_t>(rows >> 8));
  push_escaped(replies, static_cast<std::uint8_t>(rows & 0xff));
  replies.push_back(static_cast<char>(kTelnetIac));
  replies.push_back(static_cast<char>(kTelnetSe));
}

void telnet_process_incoming(TelnetNegotiation& neg, const std::uint8_t* bytes, std::size_t length,
                             std::string& data, std::string& replies) {
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = bytes[i];
    switch (neg.rx_state) {
      case TelnetRxState::Data: {
        const bool after_cr = neg.rx_after_cr;
        neg.rx_after_cr = false;
        if (b == kTelnetIac) {
          neg.rx_state = TelnetRxState::Command;
        } else if (b == 0 && after_cr && neg.peer_binary != TelnetQ::Yes) {
          // CR NUL is how a server not sending binary pads a bare CR.
        } else {
          data.push_back(static_cast<char>(b));
          neg.rx_after_cr = b == '\r';
        }
        break;
      }
      case TelnetRxState::Command:
        if (b == kTelnetIac) {
          data.push_back(static_cast<char>(kTelnetIac));
          neg.rx_state = TelnetRxState::Data;
        } else if (b >= kTelnetWill && b <= kTelnetDont) {
          neg.pending_verb = b;
          neg.rx_state = TelnetRxState::Option;
        } else if (b == kTelnetSb) {
          neg.subnegotiation.clear();
          neg.rx_state = TelnetRxState::Sub;
        } else {
          neg.rx_state = TelnetRxState::Data;  // NOP, GA and the rest
        }
        break;
      case TelnetRxState::Option:
        telnet_handle_option(neg, neg.pending_verb, b, replies);
        neg.pending_verb = 0;
        neg.rx_state = TelnetRxState::Data;
        break;
      case TelnetRxState::Sub:
        if (b == kTelnetIac) neg.rx_state = TelnetRxState::SubCommand;
        else if (neg.subnegotiation.size() < kTelnetMaxSubnegotiation)
          neg.subnegotiation.push_back(b);
        break;
      case TelnetRxState::SubCommand:
        if (b == kTelnetSe) {
          const auto& sb = neg.subnegotiation;
          if (sb.size() >= 2 && sb[0] == kTelnetOptTtype && sb[1] == kTelnetTtypeSend) {
            replies.push_back(static_cast<char>(kTelnetIac));
            replies.push_back(static_cast<char>(kTelnetSb));
            replies.push_back(static_cast<char>(kTelnetOptTtype));
            replies.push_back(static_cast<char>(kTelnetTtypeIs));
            for (char c : neg.terminal_type) push_escaped(replies, static_cast<std::uint8_t>(c));
            replies.push_back(static_cast<char>(kTelnetIac));
            replies.push_back(static_cast<char>(kTelnetSe));
          }
          neg.subnegotiation.clear();
          neg.rx_state = TelnetRxState::Data;
        } else if (b == kTelnetIac) {
          if (neg.subnegotiation.size() < kTelnetMaxSubnegotiation)
            neg.subnegotiation.push_back(kTelnetIac);
          neg.rx_state = TelnetRxState::Sub;
        } else {
          neg.subnegotiation.clear();  // abandoned
          neg.rx_state = TelnetRxState::Data;
        }
        break;
      default: neg.rx_state = TelnetRxState::Data; break;
    }
  }
}

std::string telnet_opening_offers(TelnetNegotiation& neg) {
  std::string out;
  send_verb(out, kTelnetWill, kTelnetOptTtype);
  send_verb(out, kTelnetWill, kTelnetOptNaws);
  send_verb(out, kTelnetWill, kTelnetOptSga);
  send_verb(out, kTelnetDo, kTelnetOptSga);
  send_verb(out, kTelnetDo, kTelnetOptEcho);
  neg.we_ttype = TelnetQ::WantYes;
  neg.we_naws = TelnetQ::WantYes;
  neg.we_sga = TelnetQ::WantYes;
  neg.peer_sga = TelnetQ::WantYes;
  neg.peer_echo = TelnetQ::WantYes;
  return out;
}

std::string telnet_encode_input(const std::uint8_t* bytes, std::size_t length, bool binary) {
  std::string out;
  out.reserve(length + 8);
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == kTelnetIac) {
      out.push_back(static_cast<char>(kTelnetIac));
      out.push_back(static_cast<char>(kTelnetIac));
    } else if (b == '\r') {
      // Binary transmission carries no network line end: the server hands
      // the bytes to its terminal as they are, where a CR LF would read as
      // two line ends. Enter then goes as the CR that a terminal sends.
      out.push_back('\r');
      if (!binary) out.push_back('\n');
      if (i + 1 < length && bytes[i + 1] == '\n') ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace korvel::terminal

namespace korvel::terminal {

std::string telnet_encode_transfer(const std::uint8_t* bytes, std::size_t length, bool binary) {
  std::string out;
  out.reserve(length + length / 64 + 8);
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = bytes[i];
    out.push_back(static_cast<char>(b));
    if (b == kTelnetIac) out.push_back(static_cast<char>(kTelnetIac));
    else if (b == '\r' && !binary) out.push_back('\0');
  }
  return out;
}

}  // namespace korvel::terminal
