#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>

#include "CBaseTorvelIO.h"

namespace ArdoTethra {

// The manager as a local UDP peer on 127.0.0.1. Each datagram is one prefix
// byte (0x00 when sent, ignored when received) and one packet, without HDLC
// framing. The peer becomes the sender of the last datagram taken.
class CTorvelBoost_UDP : public CBaseTorvelIO {
  public:
    // Opens the socket (bound by the system at the first send) and sets its
    // receive time limit to readTimeoutMs (0: no limit).
    CTorvelBoost_UDP(boost::asio::io_context& ioService, uint16_t port, int32_t readTimeoutMs);
    ~CTorvelBoost_UDP() override;

  protected:
    void writePacket(const ByteVector& packet) override;
    void readData(const std::string& label) override;

  private:
    static constexpr std::size_t DATAGRAM_LIMIT = 1024;

    boost::asio::io_context& ioService;
    boost::mutex peerLock;  // peer is set by the read thread, read by writers
    boost::asio::ip::udp::endpoint peer;
    boost::asio::ip::udp::socket socket;
    int32_t readTimeout;
    ByteVector readBuffer;
    ByteVector packetBuffer;  // the packet of the datagram just read
    ByteVector datagram;      // the datagram being written, reused under the write lock
};

}  // namespace ArdoTethra
