#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ITorvelCallback.h"
#include "ITorvelIO.h"
#include "TorvelPacket.h"
#include "hdlc.h"
#include "types.h"

namespace ArdoTethra {

// The daemon's end of the manager session: numbering and building packets,
// the hello handshake, dispatch of what arrives, and the read loop. The
// transports supply writePacket and readData.
//
// Threads: the main thread constructs, starts, waits, stops and destroys;
// the read thread runs readLoop and with it every callback; the client
// manager's command thread calls sendCmd.
class CBaseTorvelIO : public ITorvelIO, public IHDLCParser {
  public:
    CBaseTorvelIO();
    CBaseTorvelIO(const CBaseTorvelIO&) = delete;
    CBaseTorvelIO& operator=(const CBaseTorvelIO&) = delete;
    virtual ~CBaseTorvelIO();

    uint8_t sendCmd(const ClientMessage& command, uint8_t* seqOut, bool retransmit) override;
    void sendAck(uint8_t packetType, uint8_t seqNo) override;
    void handleFrame(const ByteVector& frame) override;

    void setCallback(ITorvelCallback* newCallback) { callback = newCallback; }
    // What the link calls when the session must be rebuilt (a manager hello
    // while up, a failed serial read); resetConnection unless replaced.
    void setResetHandler(std::function<void()> handler) { resetHandler = std::move(handler); }

    void start();
    void stop();
    // Runs on the read thread until a pass finds the link stopped.
    void readLoop();
    // Blocks until the session is up or the link is stopped; returns whether it is up.
    bool waitConnected();
    void notifyWaiters();
    uint8_t protocolVersion() const { return version; }
    bool isUp() const { return linkUp; }
    bool isRunning() const { return running; }

    void sendHello();
    // Whether the manager's protocol version is one we speak.
    bool mgrHello(uint8_t managerVersion);

    // Packets handed to writePacket, packets taken by handleFrame, and
    // packets handleFrame dropped as malformed or unknown.
    uint64_t packetsSent() const { return sent; }
    uint64_t packetsReceived() const { return received; }
    uint64_t packetsDropped() const { return dropped; }
    // The decoder's frame counters; 0 before readLoop has created it.
    uint64_t framesReceived() const;
    uint64_t framesDiscarded() const;

  protected:
    // Sends one packet; never throws (failures are the transport's to log).
    virtual void writePacket(const ByteVector& packet) = 0;
    // Waits for input once and passes it on, to handleFrame directly or
    // through the decoder; `label` names the caller in log lines.
    virtual void readData(const std::string& label) = 0;

    // Asks for the session to be rebuilt (a failed serial read).
    void requestReset() { resetHandler(); }

    // Owned; created by readLoop, fed by the serial transport.
    std::unique_ptr<CHDLCDecoder> decoder;

  private:
    void send(const ByteVector& packet);
    void handleHelloResponse(const uint8_t* packet);
    void handleNotification(const uint8_t* packet, std::size_t size);
    void setUp();

    std::atomic<ITorvelCallback*> callback{nullptr};
    std::atomic<bool> running{false};
    std::atomic<bool> linkUp{false};
    boost::mutex linkMutex;
    boost::condition_variable linkCondition;
    std::atomic<uint8_t> version{0};
    std::atomic<uint8_t> txSeq{0};
    std::atomic<uint8_t> lastRxSeq{0};
    boost::mutex writeLock;
    std::function<void()> resetHandler;

    // Duplicate suppression for reliable notifications: the previous reliable
    // notification of this session as received, empty when there is none.
    // Read thread only.
    ByteVector lastReliable;
    // The data after the type byte of a notification or response, reused so
    // that dispatch does not allocate per packet. Read thread only.
    ByteVector data;

    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> dropped{0};
};

}  // namespace ArdoTethra
