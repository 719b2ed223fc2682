#include "CTorvelBoost_UDP.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/system/system_error.hpp>
#include <cerrno>

#include "log.h"

namespace ArdoTethra {

namespace {
const boost::asio::ip::address_v4 LOOPBACK = boost::asio::ip::address_v4::loopback();
}

CTorvelBoost_UDP::CTorvelBoost_UDP(boost::asio::io_context& ioService, uint16_t port,
                                   int32_t readTimeoutMs)
    : ioService(ioService),
      peer(LOOPBACK, port),
      socket(ioService),
      readTimeout(readTimeoutMs),
      readBuffer(DATAGRAM_LIMIT) {
    (void)this->ioService;  // kept for symmetry with the serial transport
    socket.open(boost::asio::ip::udp::v4());
    timeval limit{};
    limit.tv_sec = readTimeout / 1000;
    limit.tv_usec = (readTimeout % 1000) * 1000;
    // Without the limit reads just block; the read loop then notices a stop
    // only when a datagram arrives. Nothing better to do on failure.
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

CTorvelBoost_UDP::~CTorvelBoost_UDP() {
    boost::system::error_code ignored;  // nothing left to do with a failed close
    socket.close(ignored);
}

void CTorvelBoost_UDP::writePacket(const ByteVector& packet) {
    datagram.assign(1, 0x00);
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    try {
        boost::asio::ip::udp::endpoint target;
        {
            boost::unique_lock<boost::mutex> guard(peerLock);
            target = peer;
        }
        socket.send_to(boost::asio::buffer(datagram), target);
    } catch (const std::exception&) {
        logInfo("exception (UDP write)");
    }
    logBytes(LOG_TRACE, "UDP:Write (first byte excluded)", datagram, 1);
}

void CTorvelBoost_UDP::readData(const std::string& label) {
    logMessage(LOG_TRACE, "Starting read()");
    try {
        // Received with the plain call: the socket's SO_RCVTIMEO must end the
        // wait, which Asio's own synchronous receive would retry through.
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t count =
            ::recvfrom(socket.native_handle(), readBuffer.data(), readBuffer.size(), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (count < 0) {
            throw boost::system::system_error(errno, boost::system::system_category(),
                                              "receive_from");
        }
        const boost::asio::ip::address_v4 sender(ntohl(from.sin_addr.s_addr));
        if (from.sin_family != AF_INET || sender != LOOPBACK || count == 0) {
            return;
        }
        {
            boost::unique_lock<boost::mutex> guard(peerLock);
            peer = boost::asio::ip::udp::endpoint(sender, ntohs(from.sin_port));
        }
        // The packet is everything after the prefix byte.
        packetBuffer.assign(readBuffer.begin() + 1, readBuffer.begin() + count);
        if (logEnabled(LOG_TRACE)) {
            logBytes(LOG_TRACE, "UDP:Read (" + label + ")", packetBuffer);
        }
        handleFrame(packetBuffer);
    } catch (const std::exception& e) {
        logInfo(std::string("exception (UDP read) ") + e.what());
    }
}

}  // namespace ArdoTethra
