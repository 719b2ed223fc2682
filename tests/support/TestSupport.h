#pragma once

// Small helpers shared by the tests: temporary directories, free loopback
// ports, deadline polling and child processes with captured output.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

  private:
    std::string dir;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// A port on 127.0.0.1 that was free a moment ago.
unsigned short freeTcpPort();
unsigned short freeUdpPort();

// Path of a built program, from the environment variable set by CTest
// (for example TETHRA_BIN), or the fallback.
std::string programPath(const char* variable, const std::string& fallback = "");

// A child process with standard output and error captured in files.
class Process {
  public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const std::string& workDir = "",
            const std::vector<std::string>& extraEnv = {});
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void start(const std::vector<std::string>& argv, const std::string& workDir = "",
               const std::vector<std::string>& extraEnv = {});
    pid_t pid() const { return child; }
    bool running();
    void signal(int sig);
    // Waits for the end; returns the exit status, 128+signal, or -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM, then SIGKILL if it has not ended after a while.
    void stop();
    std::string out() const;
    std::string err() const;
    // Polls standard output/error until `text` appears.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    pid_t child = -1;
    int status = -1;
    std::string outPath;
    std::string errPath;
};

}  // namespace testsupport
