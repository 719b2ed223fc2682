#include "CBaseTorvelIO.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "log.h"
#include "mainloop.h"
#include "timeouts.h"

namespace ArdoTethra {

CBaseTorvelIO::CBaseTorvelIO() : resetHandler([] { resetConnection(); }) {}

CBaseTorvelIO::~CBaseTorvelIO() {
    linkUp = false;
}

void CBaseTorvelIO::send(const ByteVector& packet) {
    boost::unique_lock<boost::mutex> guard(writeLock);
    ++sent;
    writePacket(packet);
}

uint8_t CBaseTorvelIO::sendCmd(const ClientMessage& command, uint8_t* seqOut, bool retransmit) {
    const uint8_t seq = txSeq;
    if (seqOut) {
        *seqOut = seq;
    }
    const std::size_t n = command.payload.size();
    if (n > TorvelPacket::MAX_PAYLOAD) {
        // The length byte cannot say how long it is; a truncated command would
        // do something the client did not ask for. Nothing goes out, so the
        // client manager's time-out ends the command.
        logInfo("sendCmd: payload too long (" + std::to_string(n) +
                " bytes), type=" + std::to_string(command.type) + " not sent");
        return seq;
    }
    ByteVector packet;
    packet.reserve(TorvelPacket::HEADER_SIZE + n);
    packet.push_back(CTRL_RELIABLE);
    packet.push_back(command.type);
    packet.push_back(seq);
    packet.push_back(static_cast<uint8_t>(n));
    packet.insert(packet.end(), command.payload.begin(), command.payload.end());
    if (retransmit) {
        logInfo("sendCmd: retransmit seq=" + std::to_string(seq));
    }
    send(packet);
    return seq;
}

void CBaseTorvelIO::sendAck(uint8_t packetType, uint8_t seqNo) {
    const ByteVector packet{CTRL_ACK | CTRL_RELIABLE, packetType, seqNo, 1, 0x00};
    lastRxSeq = static_cast<uint8_t>(seqNo + 1);
    send(packet);
}

void CBaseTorvelIO::sendHello() {
    const uint8_t seq = txSeq;
    const uint8_t offered = version ? version.load() : SUPPORTED_PROTOCOL_VERSIONS[0];
    const ByteVector packet{0x00, HELLO, seq, 3, offered, seq, 0x00};
    send(packet);
}

bool CBaseTorvelIO::mgrHello(uint8_t managerVersion) {
    for (const uint8_t supported : SUPPORTED_PROTOCOL_VERSIONS) {
        if (managerVersion == supported) {
            return true;
        }
    }
    logInfo("mgrHello: unknown protocol version=" + std::to_string(managerVersion));
    return false;
}

void CBaseTorvelIO::setUp() {
    boost::unique_lock<boost::mutex> guard(linkMutex);
    linkUp = true;
    linkCondition.notify_all();
}

void CBaseTorvelIO::handleHelloResponse(const uint8_t* packet) {
    const uint8_t* payload = packet + TorvelPacket::HEADER_SIZE;
    if (mgrHello(payload[1])) {
        version = payload[1];
    }
    if (packet[0] != 0 || payload[0] != 0) {
        logInfo("Bad Hello Response");
        return;
    }
    lastRxSeq = payload[2];
    txSeq = static_cast<uint8_t>(payload[3] + 1);
    // A new session: its first notification is never a repetition.
    lastReliable.clear();
    if (!linkUp) {
        setUp();
    }
}

void CBaseTorvelIO::handleNotification(const uint8_t* packet, std::size_t size) {
    const uint8_t control = packet[0];
    const uint8_t seq = packet[2];
    const uint8_t* payload = packet + TorvelPacket::HEADER_SIZE;
    const bool reliable = (control & CTRL_RELIABLE) != 0;
    if (reliable) {
        sendAck(packet[1], seq);
    }
    // The manager repeats a reliable notification, byte for byte, until its
    // acknowledgement arrives; it is acknowledged again above but delivered
    // only once. Unreliable notifications may come between the repeats, so
    // only the previous reliable one is compared.
    bool repeated = false;
    if (reliable) {
        repeated =
            lastReliable.size() == size && std::equal(packet, packet + size, lastReliable.begin());
        if (!repeated) {
            lastReliable.assign(packet, packet + size);
        }
    }
    ITorvelCallback* const receiver = callback;
    if (!repeated && receiver) {
        data.assign(payload + 1, packet + size);
        receiver->handleNotif(payload[0], data);
    }
    lastRxSeq = seq;
}

void CBaseTorvelIO::handleFrame(const ByteVector& frame) {
    ++received;
    const std::size_t size = frame.size();
    if (size <= TorvelPacket::HEADER_SIZE || size != frame[3] + TorvelPacket::HEADER_SIZE) {
        ++dropped;
        return;
    }
    const uint8_t* packet = frame.data();
    const uint8_t control = packet[0];
    const uint8_t type = packet[1];
    const uint8_t seq = packet[2];
    const uint8_t length = packet[3];
    const uint8_t* payload = packet + TorvelPacket::HEADER_SIZE;

    if (type == HELLO_RESPONSE && length >= 5) {
        handleHelloResponse(packet);
    } else if (type == MGR_HELLO && length >= 2) {
        if (mgrHello(payload[0])) {
            version = payload[0];
        }
        lastReliable.clear();
        if (linkUp) {
            // The manager started a new session under us: rebuild everything.
            resetHandler();
        }
    } else if (type == NOTIFICATION && (control & CTRL_ACK) == 0 && length >= 2) {
        handleNotification(packet, size);
    } else if (type >= FIRST_COMMAND_TYPE && length >= 1 && control == (CTRL_ACK | CTRL_RELIABLE)) {
        txSeq = static_cast<uint8_t>(seq + 1);
        ITorvelCallback* const receiver = callback;
        if (receiver) {
            data.assign(payload + 1, packet + size);
            receiver->commandComplete(type, seq, payload[0], data);
        }
    } else {
        ++dropped;
    }
}

void CBaseTorvelIO::start() {
    boost::unique_lock<boost::mutex> guard(linkMutex);
    running = true;
}

void CBaseTorvelIO::stop() {
    boost::unique_lock<boost::mutex> guard(linkMutex);
    running = false;
    // A waiter would otherwise sleep until notifyWaiters; waking it here too
    // costs nothing.
    linkCondition.notify_all();
}

void CBaseTorvelIO::notifyWaiters() {
    boost::unique_lock<boost::mutex> guard(linkMutex);
    linkCondition.notify_all();
}

bool CBaseTorvelIO::waitConnected() {
    boost::unique_lock<boost::mutex> guard(linkMutex);
    while (!linkUp && running) {
        linkCondition.wait(guard);
    }
    return linkUp;
}

void CBaseTorvelIO::readLoop() {
    decoder.reset(new CHDLCDecoder(HDLC_MAX_FRAME, this));
    // The first hello goes out on the first pass that starts at least
    // HELLO_FIRST_DELAY after the loop, then every HELLO_PERIOD while down.
    auto lastHello = std::chrono::steady_clock::now() - (HELLO_PERIOD - HELLO_FIRST_DELAY);
    try {
        while (running) {
            const auto now = std::chrono::steady_clock::now();
            if (!linkUp && now - lastHello >= HELLO_PERIOD) {
                sendHello();
                lastHello = now;
            }
            readData("read loop");
        }
    } catch (const std::exception& e) {
        logInfo(std::string("IO exception (Torvel read loop): ") + e.what());
    }
}

uint64_t CBaseTorvelIO::framesReceived() const {
    return decoder ? decoder->framesReceived() : 0;
}

uint64_t CBaseTorvelIO::framesDiscarded() const {
    return decoder ? decoder->framesDiscarded() : 0;
}

}  // namespace ArdoTethra
