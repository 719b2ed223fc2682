/*
 * Implements the harness for the daemon's client side: a real CBoostClientListener and
 * CBoostClientManager on an I/O thread, with a FakeLink standing where the manager link would be.
 * Commands the manager forwards land in FakeLink, where the test, or the echo thread from
 * answerEverything, answers them by calling back into the manager. TestSocket speaks the framed
 * client protocol over loopback TCP. ClientSide's constructor sets up the log, listener and
 * command thread, and its destructor stops the threads before it frees the objects they use.
 * FakeLink's command list is shared between the command thread and the test and is guarded by its
 * mutex.
 */
#include "ClientTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "TestSupport.h"
#include "clients/SubscriptionFilter.h"
#include "log.h"
#include "options.h"

namespace clienttest {

ClientToken defaultToken() {
    return ArdoTethra::Configuration::defaultToken();
}

const std::string& testLog() {
    // Allocated and never freed, so the directory is not removed at program exit while the log may
    // still write into it.
    static testsupport::TempDir* dir = new testsupport::TempDir();  // lives as long as the log
    // Function-local static initialisation runs the lambda once per program, even if several
    // threads call testLog at the same time.
    static const std::string path = [] {
        const std::string file = dir->file("tethra.log");
        CBoostLog::instance().setup(file, 1, 50 * 1000 * 1000, LOG_TRACE);
        return file;
    }();
    return path;
}

bool logContains(const std::string& text, std::chrono::milliseconds timeout) {
    const std::string& path = testLog();
    return testsupport::waitUntil(
        [&] { return testsupport::readFile(path).find(text) != std::string::npos; }, timeout);
}

// Members start in declaration order: io, then the work guard, then the thread. So io.run() starts
// with work already pending and does not return at once for lack of handlers.
IoThread::IoThread() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}

IoThread::~IoThread() {
    stop();
}

// Dropping the guard alone would let run() return only once queued work drains, and io.stop() ends
// it at once. On a second call the thread is no longer joinable, so the join is skipped.
void IoThread::stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) {
        thread.join();
    }
}

// The sequence number does not advance here. Commands sent before an answer arrives all carry the
// current nextSeq, which starts at 7.
uint8_t FakeLink::sendCmd(const ClientMessage& command, uint8_t* seqOut, bool retransmit) {
    std::lock_guard<std::mutex> guard(lock);
    *seqOut = nextSeq;
    commands.push_back({command, nextSeq, retransmit});
    changed.notify_all();
    return nextSeq;
}

bool FakeLink::waitForSent(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return commands.size() >= count; });
}

std::vector<FakeLink::Sent> FakeLink::sent() const {
    std::lock_guard<std::mutex> guard(lock);
    return commands;
}

std::size_t FakeLink::sentCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return commands.size();
}

// The entry is copied under the lock and the callback runs after it is released. The manager may
// therefore send a further command from inside commandComplete without waiting on the same mutex.
// commands.at throws if `index` has not been sent yet.
void FakeLink::answer(ArdoTethra::ITorvelCallback& callback, std::size_t index, uint8_t code,
                      const ByteVector& data) {
    Sent command;
    {
        std::lock_guard<std::mutex> guard(lock);
        command = commands.at(index);
        // Wraps at 256: answering a command with sequence 255 makes the next one 0.
        nextSeq = static_cast<uint8_t>(command.seqNo + 1);
    }
    callback.commandComplete(command.message.type, command.seqNo, code, data);
}

// A failed connect does not throw. It leaves connected() false for the caller to check.
TestSocket::TestSocket(uint16_t port, const std::string& address, int receiveBuffer) {
    socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socketFd < 0) {
        throw std::runtime_error("socket failed");
    }
    // The buffer is shrunk before connect, so the smaller receive window already applies from the
    // handshake.
    if (receiveBuffer > 0) {
        ::setsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    isConnected = ::connect(socketFd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
}

TestSocket::~TestSocket() {
    close();
}

void TestSocket::close() {
    if (socketFd >= 0) {
        ::close(socketFd);
        socketFd = -1;
    }
}

void TestSocket::abort() {
    if (socketFd >= 0) {
        // Linger on with a zero time makes close() discard unsent data and send RST instead of a
        // normal FIN.
        linger option{1, 0};
        ::setsockopt(socketFd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        close();
    }
}

// send may accept only part of the buffer, so the loop resumes at the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed peer into an error return, and then an exception, instead
// of SIGPIPE.
void TestSocket::sendBytes(const ByteVector& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(socketFd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

void TestSocket::sendMessage(uint8_t type, const ByteVector& payload, uint16_t id) {
    ClientMessage message;
    message.type = type;
    message.id = id;
    message.payload = payload;
    sendBytes(ArdoTethra::encodeClientFrame(ArdoTethra::encodeClientMessage(message)));
}

void TestSocket::sendHello(uint8_t version, const ClientToken& token) {
    // The payload is the version byte followed by the token's bytes, so an 8-byte token gives 9
    // bytes.
    ByteVector payload(1 + token.size());
    payload[0] = version;
    std::copy(token.begin(), token.end(), payload.begin() + 1);
    sendMessage(ArdoTethra::CLIENT_HELLO, payload);
}

std::optional<Frame> TestSocket::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto& sync = ArdoTethra::CLIENT_FRAME_SYNC;
    while (true) {
        // Any bytes before the sync pattern are discarded. If no sync is found yet, everything
        // stays buffered for the next read.
        const auto at = std::search(pending.begin(), pending.end(), sync.begin(), sync.end());
        if (at != pending.end()) {
            pending.erase(pending.begin(), at);
            if (pending.size() >= ArdoTethra::CLIENT_FRAME_HEADER_SIZE) {
                // The body length is big-endian in header bytes 4 and 5: 0x01 0x02 gives 258.
                const std::size_t length = (pending[4] << 8) | pending[5];
                if (pending.size() >= ArdoTethra::CLIENT_FRAME_HEADER_SIZE + length) {
                    const uint8_t* body = pending.data() + ArdoTethra::CLIENT_FRAME_HEADER_SIZE;
                    Frame frame;
                    // The body holds a big-endian id, then type, code and data. A body shorter
                    // than 4 bytes gives an all-zero frame but is still consumed.
                    if (length >= 4) {
                        frame.id = static_cast<uint16_t>((body[0] << 8) | body[1]);
                        frame.type = body[2];
                        frame.code = body[3];
                        frame.data.assign(body + 4, body + length);
                    }
                    pending.erase(pending.begin(),
                                  pending.begin() + static_cast<std::ptrdiff_t>(6 + length));
                    return frame;
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (socketFd < 0 || left.count() <= 0) {
            return std::nullopt;
        }
        pollfd entry{socketFd, POLLIN, 0};
        // A time-out or interrupted poll loops back, where the deadline check returns nothing once
        // time is up.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        uint8_t buffer[4096];
        const ssize_t n = ::recv(socketFd, buffer, sizeof buffer, 0);
        // Zero means the peer closed, and a negative value is a read error. Either ends the wait
        // with no frame.
        if (n <= 0) {
            return std::nullopt;
        }
        pending.insert(pending.end(), buffer, buffer + n);
    }
}

// Bytes read while waiting are appended to the frame buffer, not thrown away. A socket already
// closed on this side counts as closed.
bool TestSocket::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (socketFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{socketFd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        uint8_t buffer[4096];
        const ssize_t n = ::recv(socketFd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return true;
        }
        pending.insert(pending.end(), buffer, buffer + n);
    }
    return true;
}

ClientSide::ClientSide(int retries, int timeoutMs, uint8_t protocolVersion)
    : clientManager(new ArdoTethra::CBoostClientManager(retries, timeoutMs)) {
    // The log is set up before the manager and listener exist, so their first messages reach the
    // test log.
    testLog();
    // The handler captures this, so it must not fire after the ClientSide is gone. The destructor
    // stops the manager before freeing it.
    clientManager->setResetHandler([this] { ++resetCount; });
    listenPort = testsupport::freeTcpPort();
    listener.reset(new ArdoTethra::CBoostClientListener(
        io.context(), listenPort, true, *clientManager, defaultToken(), protocolVersion));
    listener->start();
    commandThread = std::thread([this] { clientManager->commandLoop(fakeLink); });
}

// The answer thread calls into the manager, so it is joined first. Stopping the manager lets
// commandLoop return so its thread can be joined. Only then are the listener and manager freed.
ClientSide::~ClientSide() {
    answering = false;
    if (answerThread.joinable()) {
        answerThread.join();
    }
    reset();
    clientManager->stop();
    commandThread.join();
    io.stop();
    listener.reset();
    clientManager.reset();
}

void ClientSide::reset() {
    clientManager->closeAllClients();
    listener->stop();
}

void ClientSide::answerEverything() {
    answering = true;
    answerThread = std::thread([this] {
        // Starts after the commands already sent, so those are left to the test.
        std::size_t answered = fakeLink.sentCount();
        while (answering) {
            // The short wait lets the loop see `answering` turn false within about 20 ms. Each
            // command is answered with code 0 and its own payload echoed back as data.
            if (fakeLink.waitForSent(answered + 1, 20ms)) {
                fakeLink.answer(*clientManager, answered, 0,
                                fakeLink.sent()[answered].message.payload);
                ++answered;
            }
        }
    });
}

std::unique_ptr<TestSocket> ClientSide::connectClient() {
    // The hello answer can arrive before the manager lists the client, so the count is taken first
    // and awaited to grow.
    const std::size_t before = clientManager->clientCount();
    auto client = std::make_unique<TestSocket>(listenPort);
    if (!client->connected()) {
        throw std::runtime_error("connect failed");
    }
    client->sendHello(TEST_PROTOCOL_VERSION, defaultToken());
    const auto answer = client->readFrame();
    if (!answer || answer->type != ArdoTethra::CLIENT_HELLO || answer->code != 0) {
        throw std::runtime_error("hello refused");
    }
    if (!testsupport::waitUntil([&] { return clientManager->clientCount() > before; })) {
        throw std::runtime_error("client not listed");
    }
    return client;
}

void ClientSide::subscribe(TestSocket& client, uint32_t filter, uint32_t unreliable) {
    // The subscribe will be the next command the link records, so its index is the current count.
    const std::size_t index = fakeLink.sentCount();
    client.sendMessage(ArdoTethra::SUBSCRIBE, subscribePayload(filter, unreliable));
    if (!fakeLink.waitForSent(index + 1)) {
        throw std::runtime_error("subscribe not sent");
    }
    fakeLink.answer(*clientManager, index, 0);
    const auto answer = client.readFrame();
    if (!answer || answer->type != ArdoTethra::SUBSCRIBE || answer->code != 0) {
        throw std::runtime_error("subscribe not answered");
    }
}

// Each value keeps only its low 8 bits: 0x1FF and -1 both become 0xFF.
ByteVector bytes(std::initializer_list<int> values) {
    ByteVector result;
    for (const int v : values) {
        result.push_back(static_cast<uint8_t>(v));
    }
    return result;
}

ByteVector subscribePayload(uint32_t filter, uint32_t unreliable) {
    ByteVector payload;
    ArdoTethra::encodeSubscription({filter, unreliable}, payload);
    return payload;
}

}  // namespace clienttest
