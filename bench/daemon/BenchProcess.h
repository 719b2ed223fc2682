#pragma once

// Child processes of the daemon benchmark (tethra, tethra-sim, ser2net) and
// what the benchmark reads about them from /proc.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A program started with its standard output on a pipe (read line by line)
// and its standard error in a file. Stopped with SIGTERM, then SIGKILL.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& errFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a line equal to `line` or the deadline;
    // everything read so far is in output().
    bool waitForLine(const std::string& line, std::chrono::milliseconds wait);
    const std::string& output() const { return out; }
    pid_t pid() const { return child; }
    bool running();
    void stop();

  private:
    pid_t child = -1;
    int outFd = -1;
    std::string out;
};

// CPU time (user + system) the process has used so far, in seconds.
double cpuSeconds(pid_t pid);
// Resident set size in KiB (VmRSS), -1 when unknown.
long residentKiB(pid_t pid);

// The decimal number after `prefix` in `text`, -1 when there is none.
long numberAfter(const std::string& text, const std::string& prefix);

// A free TCP port on 127.0.0.1, chosen by the kernel.
uint16_t freeTcpPort();

}  // namespace bench
