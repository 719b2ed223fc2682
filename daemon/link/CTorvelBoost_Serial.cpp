#include "CTorvelBoost_Serial.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "log.h"
#include "mainloop.h"

namespace ArdoTethra {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 1024;
constexpr uint32_t DEFAULT_BAUD = 115200;

// Line speeds the serial port accepts.
constexpr uint32_t KNOWN_BAUD_RATES[] = {1200,   2400,    4800,    9600,    19200,  38400,
                                         57600,  115200,  230400,  460800,  500000, 576000,
                                         921600, 1000000, 1152000, 1500000, 2000000};

}  // namespace

CTorvelBoost_Serial::CTorvelBoost_Serial(boost::asio::io_context& ioService,
                                         const std::string& path, int32_t rtsDelay,
                                         bool flowControl, int32_t readTimeoutMs, uint32_t baud)
    : ioService(ioService),
      rtsDelay(rtsDelay),
      flowControl(flowControl),
      readTimeout(readTimeoutMs),
      port(ioService),
      readBuffer(READ_BUFFER_SIZE) {
    // Opens read-write, not as controlling terminal, and puts the line into
    // raw mode (no translation, no flow control, no echo, receiver on, modem
    // status ignored, parity errors ignored); throws on failure.
    port.open(path);
    using base = boost::asio::serial_port_base;
    boost::system::error_code ignored;  // a refused option leaves the line as it was
    setBaudRate(baud);
    port.set_option(base::flow_control(base::flow_control::none), ignored);
    port.set_option(base::character_size(8), ignored);
    port.set_option(base::parity(base::parity::none), ignored);
    port.set_option(base::stop_bits(base::stop_bits::one), ignored);
    clearDtr();
    // Kept with the link's settings but without effect on the line.
    (void)this->ioService;
    (void)this->rtsDelay;
    (void)this->flowControl;
}

CTorvelBoost_Serial::~CTorvelBoost_Serial() {
    boost::system::error_code ignored;  // nothing left to do with a failed close
    port.close(ignored);
}

void CTorvelBoost_Serial::setBaudRate(uint32_t baud) {
    bool known = false;
    for (const uint32_t rate : KNOWN_BAUD_RATES) {
        known = known || rate == baud;
    }
    if (!known) {
        logInfo("CTorvelBoost_Serial: unsupported baud rate " + std::to_string(baud) + ", using " +
                std::to_string(DEFAULT_BAUD));
        baud = DEFAULT_BAUD;
    }
    boost::system::error_code ignored;  // a refused speed leaves the line as it was
    port.set_option(boost::asio::serial_port_base::baud_rate(baud), ignored);
}

void CTorvelBoost_Serial::clearDtr() {
    // A pseudo-terminal has no modem lines (ENOTTY); a refused change leaves
    // the lines as they were. Both are harmless.
    int lines = 0;
    const int fd = port.native_handle();
    if (::ioctl(fd, TIOCMGET, &lines) == 0) {
        lines &= ~TIOCM_DTR;
        (void)::ioctl(fd, TIOCMSET, &lines);
    }
}

void CTorvelBoost_Serial::writePacket(const ByteVector& packet) {
    frame.clear();
    hdlcEncodeInto(packet.data(), packet.size(), frame);
    try {
        boost::asio::write(port, boost::asio::buffer(frame));
    } catch (const std::exception&) {
        logInfo("exception (Serial write)");
    }
    logBytes(LOG_TRACE, "Serial:Write", frame);
}

void CTorvelBoost_Serial::readData(const std::string& label) {
    logMessage(LOG_TRACE, "Starting read()");
    try {
        // Wait for input at most readTimeout (0 or less: without limit). A
        // time-out only ends this pass, so that the read loop sees a stop.
        pollfd waitFor{port.native_handle(), POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, readTimeout > 0 ? readTimeout : -1);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            return;
        }
        if (ready < 0) {
            throw boost::system::system_error(errno, boost::system::system_category(), "poll");
        }
        // Hang-up or error: the read below reports it (EIO, or end of input).
        const ssize_t count = ::read(port.native_handle(), readBuffer.data(), readBuffer.size());
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            throw boost::system::system_error(errno, boost::system::system_category(), "read");
        }
        if (count == 0) {
            throw boost::system::system_error(boost::asio::error::eof);
        }
        if (logEnabled(LOG_TRACE)) {
            logBytes(LOG_TRACE, "Serial:Read (" + label + ")", readBuffer, 0,
                     static_cast<std::size_t>(count));
        }
        for (ssize_t i = 0; i < count; ++i) {
            decoder->putByte(readBuffer[static_cast<std::size_t>(i)]);
        }
    } catch (const std::exception&) {
        logInfo("exception (Serial read)");
        requestReset();
    }
}

}  // namespace ArdoTethra
