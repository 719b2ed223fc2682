/*
 * Sets up a temporary test directory with an etc subdirectory holding a default init script. It
 * places links to the CGI binary under www/ and starts the private-etc helper program with the
 * link path, the etc directory and a file for standard input. run() waits up to 20 seconds and
 * gathers the status and output into a Response, whose headers() and body() split the output at
 * the first blank line. get() and post() build the GET and form-POST environments on top of run().
 * Each start() writes its input to a new numbered file, so processes started from one CgiProgram
 * never share an input file.
 */
#include "CgiProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace cgitest {

namespace {

// Path of the CGI binary that link() points each link at.
std::string cgiBinary() {
    return testsupport::programPath("TETHRA_CGI_BIN", TETHRA_CGI_BIN);
}

// The helper that runs the CGI with the test's etc directory; startReading() puts it first in
// argv.
std::string privateEtcBinary() {
    return testsupport::programPath("TETHRA_CGI_PRIVATE_ETC", TETHRA_CGI_PRIVATE_ETC);
}

}  // namespace

// Keeps the newline that ends the last header line: for "A: 1\n\nbody", find gives 4 and substr(0,
// 5) is "A: 1\n". With no blank line, the whole output counts as headers.
std::string Response::headers() const {
    const size_t end = out.find("\n\n");
    return end == std::string::npos ? out : out.substr(0, end + 1);
}

// Skips both newlines of the blank line; with no blank line the body is empty while headers()
// returns everything.
std::string Response::body() const {
    const size_t end = out.find("\n\n");
    return end == std::string::npos ? std::string() : out.substr(end + 2);
}

// The etc directory must not exist yet, or mkdir fails and the constructor throws. The default
// init script exits 0, so a save's restart succeeds unless a test replaces the script.
CgiProgram::CgiProgram() : etcDir(dir.file("etc")) {
    if (mkdir(etcDir.c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir " + etcDir);
    }
    writeInit("exit 0\n");
}

void CgiProgram::writeSettings(const std::string& text) const {
    testsupport::writeFile(settingsPath(), text);
}

void CgiProgram::writeInit(const std::string& body) const {
    const std::string path = etcDir + "/init";
    testsupport::writeFile(path, "#!/bin/sh\n" + body);
    // Mode 0755 makes the script executable, so it can be run as a program.
    chmod(path.c_str(), 0755);
}

std::string CgiProgram::link(const std::string& relativePath) const {
    const std::string path = dir.file("www/" + relativePath);
    // Makes the parent directories of nested names such as a/b/c/index.cgi through the shell, with
    // the path in single quotes inside the command.
    const std::string command = "mkdir -p \"$(dirname '" + path + "')\"";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error(command);
    }
    // Removes an earlier link of the same name so that symlink does not fail; get() links its name
    // anew on every call.
    unlink(path.c_str());
    if (symlink(cgiBinary().c_str(), path.c_str()) != 0) {
        throw std::runtime_error("symlink " + path);
    }
    return path;
}

testsupport::Process CgiProgram::start(const std::string& name, const std::vector<std::string>& env,
                                       const std::string& input,
                                       const std::vector<std::string>& args) const {
    // inputs is mutable so that this const method can give each call its own input.N file. A
    // started process may still be reading its file while the next one is written.
    const std::string inputPath = dir.file("input." + std::to_string(inputs++));
    testsupport::writeFile(inputPath, input);
    return startReading(name, env, inputPath, args);
}

testsupport::Process CgiProgram::startReading(const std::string& name,
                                              const std::vector<std::string>& env,
                                              const std::string& inputPath,
                                              const std::vector<std::string>& args) const {
    // The helper's argv is the --stdin file, the directory to show as the fixed etc path, the link
    // to run, and then any extra arguments.
    std::vector<std::string> argv = {privateEtcBinary(), "--stdin", inputPath, etcDir, name};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Process(argv, "", env);
}

Response CgiProgram::run(const std::string& name, const std::vector<std::string>& env,
                         const std::string& input, const std::vector<std::string>& args) const {
    testsupport::Process process = start(name, env, input, args);
    Response response;
    response.status = process.wait(std::chrono::seconds(20));
    response.out = process.out();
    response.err = process.err();
    return response;
}

Response CgiProgram::get(const std::string& name, const std::string& query) const {
    // Each get makes its link afresh, so a name need not be linked beforehand.
    return run(link(name), {"REQUEST_METHOD=GET", "QUERY_STRING=" + query});
}

Response CgiProgram::post(const std::string& body) const {
    // CONTENT_LENGTH is the body's byte count, so the program is told exactly how much to read;
    // QUERY_STRING is set but empty.
    return run(link("set.cgi"),
               {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                "CONTENT_LENGTH=" + std::to_string(body.size()), "QUERY_STRING="},
               body);
}

}  // namespace cgitest
