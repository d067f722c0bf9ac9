/*
 * Starts the simulator as a child process and talks to it over its control socket. The constructor
 * forks, connect or connectWhenReady polls until the program answers, and st then sends a command
 * as a line of hex text and parses the reply's words back into bytes. The pid ties the steps
 * together: while it is positive there is a child to signal and reap, and exitedWithin sets it to
 * -1 after reaping, so later polls end at once and the destructor signals nobody.
 */
#include "tests/support/SimProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Utils.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/TempRoot.h"

std::string toHex(const std::vector<uint8_t>& bytes)
{
    return Utils::toHex(bytes.data(), bytes.size());
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    // An odd last digit is dropped: "0a1" gives the single byte 0x0A.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string SimProgram::executable()
{
    return builtProgram("quorvane-sim");
}

SimProgram::SimProgram(const TempRoot& root, const std::vector<std::string>& args, const std::string& outputFile,
                       const std::string& shell)
    : socketPath(root.at("/tmp/qv_sim.sock"))
{
    std::string program = executable();
    // pid stays -1 on this path, so connect() and quit() return false at once instead of waiting.
    if (access(program.c_str(), X_OK) != 0) {
        ADD_FAILURE() << "quorvane-sim not built next to the tests: " << program;
        return;
    }
    pid = fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0) {
            dup2(in, 0);
        }
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        setenv("SHELL", shell.c_str(), 1);
        execProgram(program, args);
        // Reached only when the exec failed; _exit skips the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
}

SimProgram::~SimProgram()
{
    client.close();
    if (pid > 0) {
        kill(pid, SIGINT);
        // 100 polls of 50 ms leave about 5 s for an orderly end before SIGKILL.
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            usleep(50000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool SimProgram::connect()
{
    for (int i = 0; i < 200 && pid > 0; i++) {
        if (client.connect(socketPath)) {
            return true;
        }
        usleep(50000);
    }
    return false;
}

bool SimProgram::connectWhenReady(const std::vector<uint8_t>& ready)
{
    if (!connect()) {
        return false;
    }
    for (int k = 0; k < 100; k++) {
        if (st(ready).ok) {
            return true;
        }
        usleep(50000);
    }
    return false;
}

std::string SimProgram::request(const std::string& line)
{
    return client.request(line);
}

SimReply SimProgram::st(const std::vector<uint8_t>& command, const std::vector<uint8_t>& out)
{
    std::string line = "st " + toHex(command);
    if (!out.empty()) {
        line += " out " + toHex(out);
    }
    SimReply r;
    std::istringstream words(request(line));
    std::string word, hex;
    words >> word;
    // An empty reply from a broken link ends here too, with ok false and status still 0xFF.
    if (word != "ok") {
        return r;
    }
    r.ok = true;
    // The named values may come in any order: "ok status 02 in 0a0b" gives status 2 and two bytes
    // in r.in.
    while (words >> word) {
        if (word == "status" && words >> hex) {
            r.status = (uint8_t)std::stoi(hex, nullptr, 16);
        } else if (word == "xfer" && words >> hex) {
            r.xfer = fromHex(hex);
        } else if (word == "in" && words >> hex) {
            r.in = fromHex(hex);
        }
    }
    return r;
}

bool SimProgram::quit()
{
    if (pid <= 0) {
        return false;
    }
    kill(pid, SIGINT);
    int code = -1;
    return exitedWithin(10000, &code) && code == 0;
}

bool SimProgram::exitedWithin(int ms, int* exitCode)
{
    for (int waited = 0; pid > 0 && waited < ms; waited += 50) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A reaped pid can be reused by the system, so it must not be signalled again.
            pid = -1;
            if (exitCode) {
                *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            return true;
        }
        usleep(50000);
    }
    return false;
}
