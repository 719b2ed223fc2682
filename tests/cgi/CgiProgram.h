#pragma once

// Runs the built tethra.cgi as a web server does: under one of its resource
// names (a link to the program), with a CGI environment and a request body on
// standard input, and with a private directory mounted over its fixed
// settings directory /opt/tethra/etc (see private_etc.cpp).

#include <string>
#include <vector>

#include "TestSupport.h"

namespace cgitest {

struct Response {
    int status = -1;  // exit status, 128+signal, or -1 when it did not end
    std::string out;
    std::string err;
    // The CGI header block and the body, split at the first empty line.
    std::string headers() const;
    std::string body() const;
};

class CgiProgram {
  public:
    CgiProgram();

    // The directory seen by the program as /opt/tethra/etc.
    const std::string& etc() const { return etcDir; }
    std::string settingsPath() const { return etcDir + "/settings"; }
    void writeSettings(const std::string& text) const;
    // The start-up script "/opt/tethra/etc/init": a shell script with `body`.
    void writeInit(const std::string& body) const;

    // A link to the program at `relativePath` below the test directory.
    std::string link(const std::string& relativePath) const;
    // A path for a file of the test's own, outside the settings directory.
    std::string file(const std::string& name) const { return dir.file(name); }

    // Starts the program as `name` (a link made by link()), with `env`
    // (NAME=value) added to the environment and `input` on standard input.
    testsupport::Process start(const std::string& name, const std::vector<std::string>& env = {},
                               const std::string& input = "",
                               const std::vector<std::string>& args = {}) const;
    // The same with standard input read from `inputPath` (a FIFO, say).
    testsupport::Process startReading(const std::string& name, const std::vector<std::string>& env,
                                      const std::string& inputPath,
                                      const std::vector<std::string>& args = {}) const;
    Response run(const std::string& name, const std::vector<std::string>& env = {},
                 const std::string& input = "", const std::vector<std::string>& args = {}) const;

    Response get(const std::string& name, const std::string& query = "") const;
    Response post(const std::string& body) const;

  private:
    testsupport::TempDir dir;
    std::string etcDir;
    mutable unsigned inputs = 0;
};

}  // namespace cgitest
