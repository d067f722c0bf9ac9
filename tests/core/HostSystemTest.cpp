#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "core/HostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

// "ls -l /proc/self/fd" of a started program: the descriptors above 2 it holds,
// with their targets; ls's own listing descriptor is not counted.
std::vector<std::string> extraDescriptors(const std::string& listing)
{
    std::vector<std::string> extra;
    std::istringstream in(listing);
    std::regex entry(R"(\s(\d+) -> (.*)$)");
    std::regex ownListing(R"(^/proc/\d+/fd$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry) && std::stoi(m[1]) > 2 &&
            !std::regex_match(m[2].str(), ownListing)) {
            extra.push_back(m[1].str() + " -> " + m[2].str());
        }
    }
    return extra;
}

std::string readAll(FILE* f)
{
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    return out;
}

}  // namespace

// Whatever the program holds open without close-on-exec (here a file and a socket,
// as libraries do), every way of starting a program hands it only 0, 1 and 2, an
// empty signal mask and no ignored signal.
TEST(HostSystem, StartedProgramsInheritOnlyStandardDescriptors)
{
    TempRoot root;
    int file = open("/dev/null", O_RDONLY);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(sock, 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);

    RealHostSystem host;
    const std::string listFds = "exec ls -l /proc/self/fd";
    const std::string signalState = "exec grep -E '^Sig(Blk|Ign)' /proc/self/status";
    std::string out = root.at("/out.txt");
    auto pipeOutput = [&](const std::string& command) {
        int pid = -1;
        FILE* f = host.openReadPipe({"sh", "-c", command}, pid);
        EXPECT_NE(nullptr, f);
        std::string text = f ? readAll(f) : "";
        host.closeReadPipe(f, pid);
        return text;
    };
    struct Way {
        const char* name;
        std::function<std::string(const std::string&)> output;
    } ways[] = {
        {"shell", [&](const std::string& c) { host.shell(c + " > " + out); return root.readFile("/out.txt"); }},
        {"run", [&](const std::string& c) { host.run({"sh", "-c", c + " > " + out}, true); return root.readFile("/out.txt"); }},
        {"runWithOutput", [&](const std::string& c) {
             unlink(out.c_str());
             host.runWithOutput({"sh", "-c", c}, out, root.at("/err.txt"));
             return root.readFile("/out.txt");
         }},
        {"openReadPipe", pipeOutput},
    };
    for (const Way& w : ways) {
        std::string listing = w.output(listFds);
        EXPECT_NE(std::string::npos, listing.find(" 0 -> ")) << w.name << "\n" << listing;
        EXPECT_EQ(std::vector<std::string>{}, extraDescriptors(listing)) << w.name << "\n" << listing;
        EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", w.output(signalState)) << w.name;
    }

    sigaction(SIGPIPE, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(file);
    close(sock);
}

// A program that is not there is reported at once, not as a child that ends.
TEST(HostSystem, MissingProgramIsReportedAtTheStart)
{
    RealHostSystem host;
    int pid = 0;
    errno = 0;
    EXPECT_EQ(nullptr, host.openReadPipe({"/nonexistent/decoder", "-i", "x"}, pid));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, pid);
    EXPECT_EQ(-1, host.run({"/nonexistent/tool"}, true));
    EXPECT_EQ(0, host.run({"true"}, true));
    EXPECT_EQ(3, host.shell("exit 3"));
}
