#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <cstdint>
#include <string>

#include "CBaseTorvelIO.h"

namespace ArdoTethra {

// The manager on a serial line: raw 8N1, DTR cleared, every packet in an
// HDLC frame. Reads wait at most readTimeoutMs so that stop() takes effect
// even when the manager is silent.
class CTorvelBoost_Serial : public CBaseTorvelIO {
  public:
    // Opens and sets up the line; throws when the device cannot be opened.
    CTorvelBoost_Serial(boost::asio::io_context& ioService, const std::string& path,
                        int32_t rtsDelay, bool flowControl, int32_t readTimeoutMs,
                        uint32_t baud = 115200);
    ~CTorvelBoost_Serial() override;

  protected:
    void writePacket(const ByteVector& packet) override;
    void readData(const std::string& label) override;

  private:
    void setBaudRate(uint32_t baud);
    void clearDtr();

    boost::asio::io_context& ioService;
    int32_t rtsDelay;  // stored, no effect
    bool flowControl;  // stored, no effect
    int32_t readTimeout;
    boost::asio::serial_port port;
    ByteVector readBuffer;
    ByteVector frame;  // the frame being written, reused under the write lock
};

}  // namespace ArdoTethra
