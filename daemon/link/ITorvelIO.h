#pragma once

#include <cstdint>

#include "types.h"

namespace ArdoTethra {

// The manager link as the client manager sees it.
class ITorvelIO {
  public:
    // Sends one command packet built from the message's type and payload;
    // stores the sequence number used in *seqOut before the packet goes out
    // and returns it. Never waits for the answer.
    virtual uint8_t sendCmd(const ClientMessage& command, uint8_t* seqOut, bool retransmit) = 0;
    // Acknowledges a received reliable packet.
    virtual void sendAck(uint8_t packetType, uint8_t seqNo) = 0;

  protected:
    ~ITorvelIO() = default;  // never deleted through this interface
};

}  // namespace ArdoTethra
