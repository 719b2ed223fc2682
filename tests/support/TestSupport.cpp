/*
 * Implements the shared test helpers. waitUntil polls a condition every 5 ms against a
 * steady-clock deadline. TempDir makes a directory with mkdtemp and removes it with rm -rf.
 * freePort lets the kernel pick a loopback port. Process forks a child whose standard output and
 * error go to temporary files and whose input is /dev/null. Its running, wait and stop methods
 * share the cached pid and exit status, and out and err reread the files, which stay readable
 * after the child ends until the object is destroyed.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

// The condition is checked before the deadline, so a condition that already holds wins even with a
// zero timeout. After the deadline has passed, the condition still gets one more check following
// the last sleep before false is returned.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used when set and not empty. mkdtemp rewrites the XXXXXX in place, hence the
    // writable, null-terminated copy. Failure throws instead of leaving dir empty.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tethra-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = buffer.data();
}

TempDir::~TempDir() {
    // The path is single-quoted for the shell. The command's result is ignored.
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) {
        // Leftovers in the temporary directory do no harm to other tests.
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Reads the whole file as bytes in one go.
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // Creates the file or truncates it, so the content replaces what was there.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

static unsigned short freePort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port, and getsockname reports the one it bound. Closing
    // the socket frees the port again, so another process can take it before the caller binds it.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

unsigned short freeTcpPort() {
    return freePort(SOCK_STREAM);
}
unsigned short freeUdpPort() {
    return freePort(SOCK_DGRAM);
}

std::string programPath(const char* variable, const std::string& fallback) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset.
    return value && *value ? value : fallback;
}

Process::Process(const std::vector<std::string>& argv, const std::string& workDir,
                 const std::vector<std::string>& extraEnv) {
    start(argv, workDir, extraEnv);
}

Process::~Process() {
    stop();
    // outPath is empty for a default-built or moved-from Process, so only an object that started a
    // child removes capture files.
    if (!outPath.empty()) {
        ::unlink(outPath.c_str());
        ::unlink(errPath.c_str());
    }
}

Process::Process(Process&& other) noexcept {
    *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Ends this object's own child and drops its files before taking over other's. other is
        // left with child -1 and empty paths, so its destructor does nothing.
        stop();
        if (!outPath.empty()) {
            ::unlink(outPath.c_str());
            ::unlink(errPath.c_str());
        }
        child = other.child;
        status = other.status;
        outPath = std::move(other.outPath);
        errPath = std::move(other.errPath);
        other.child = -1;
        other.outPath.clear();
        other.errPath.clear();
    }
    return *this;
}

void Process::start(const std::vector<std::string>& argv, const std::string& workDir,
                    const std::vector<std::string>& extraEnv) {
    // The capture files always go under /tmp, regardless of TMPDIR.
    char outTemplate[] = "/tmp/tethra-out-XXXXXX";
    char errTemplate[] = "/tmp/tethra-err-XXXXXX";
    const int outFd = mkstemp(outTemplate);
    const int errFd = mkstemp(errTemplate);
    outPath = outTemplate;
    errPath = errTemplate;
    child = ::fork();
    if (child == 0) {
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Standard input comes from /dev/null, so a child that reads its input sees end of file
        // instead of waiting.
        const int nullFd = ::open("/dev/null", O_RDONLY);
        ::dup2(nullFd, 0);
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
            // Exit codes 126 (no such directory) and 127 (exec failed) follow the shell's
            // convention, so wait reports them like any exit status.
            _exit(126);
        }
        for (const auto& assignment : extraEnv) {
            ::putenv(const_cast<char*>(assignment.c_str()));
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // The tests of a cross build run under a user-mode emulator, which the
        // kernel does not apply to the programs they start in turn: those go
        // through the emulator named by TETHRA_TEST_EMULATOR.
        const char* emulator = std::getenv("TETHRA_TEST_EMULATOR");
        // ENOEXEC means the kernel cannot run the file itself. The emulator, found through PATH,
        // is run instead, with the program's path as its first argument.
        if (errno == ENOEXEC && emulator != nullptr && *emulator != '\0') {
            args.insert(args.begin(), const_cast<char*>(emulator));
            ::execvp(emulator, args.data());
        }
        _exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    // status is reset so that a previous child's result is not reported for this one.
    status = -1;
}

bool Process::running() {
    if (child <= 0) {
        return false;
    }
    int raw = 0;
    // With WNOHANG, waitpid reaps the child if it has ended and otherwise returns at once. Once
    // reaped, the status is cached and child becomes -1, so later calls return false and stop does
    // nothing. A child killed by SIGTERM gives 128 + 15 = 143.
    const pid_t done = ::waitpid(child, &raw, WNOHANG);
    if (done == child) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        child = -1;
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    if (child > 0) {
        ::kill(child, sig);
    }
}

int Process::wait(std::chrono::milliseconds timeout) {
    // A Process that has no child returns the cached status, which is -1 when it never ran.
    if (!waitUntil([this] { return !running(); }, timeout)) {
        return -1;
    }
    return status;
}

void Process::stop() {
    if (child <= 0) {
        return;
    }
    signal(SIGTERM);
    // Each signal gets up to 5 s, so a stuck child holds up stop for at most about 10 s.
    if (wait(std::chrono::seconds(5)) == -1) {
        signal(SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

std::string Process::out() const {
    // Rereads the whole capture file on each call, so output that is still growing shows up.
    return readFile(outPath);
}
std::string Process::err() const {
    return readFile(errPath);
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
            // The text counts when it appears in either stream.
            return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
        },
        timeout);
}

}  // namespace testsupport
