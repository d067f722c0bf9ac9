#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/PathRoot.h"
#include "core/Settings.h"

namespace fs = std::filesystem;

namespace {
std::string makeScratch()
{
    std::string tmpl = (fs::temp_directory_path() / "qvtest.XXXXXX").string();
    if (!mkdtemp(&tmpl[0])) {
        throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
}
}

TempRoot::TempRoot() : outer(makeScratch()), root(outer)
{
    setUp();
}

TempRoot::TempRoot(const std::string& leaf) : outer(makeScratch()), root(outer + "/" + leaf)
{
    fs::create_directories(root);
    setUp();
}

void TempRoot::setUp()
{
    setenv("QV_ROOT", root.c_str(), 1);
    // A program started by a test serves its web interface on loopback, on a free port.
    setenv("QV_WEB_PORTS", "127.0.0.1:0", 1);
    PathRoot::reload();
    for (const char* d : {"/qv", "/tmp", "/var/log", "/var/run", "/etc", "/mnt", "/dev/disk", "/proc"}) {
        mkdirs(d);
    }
    // The periodic thread asks its NTP server a second after it starts: in a test
    // that must be loopback, never the public default.
    // Made through the store, so the first-start defaults are there as on a device.
    Settings().setString("TIME_NTP_SERVER", "127.0.0.1");
}

TempRoot::~TempRoot()
{
    std::error_code ec;
    fs::remove_all(outer, ec);
    unsetenv("QV_ROOT");
    unsetenv("QV_WEB_PORTS");
    PathRoot::reload();
}

void TempRoot::mkdirs(const std::string& absolutePath) const
{
    fs::create_directories(at(absolutePath));
}

void TempRoot::writeFile(const std::string& absolutePath, const std::string& content) const
{
    fs::create_directories(fs::path(at(absolutePath)).parent_path());
    std::ofstream out(at(absolutePath), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempRoot::readFile(const std::string& absolutePath) const
{
    std::ifstream in(at(absolutePath), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string& absolutePath) const
{
    return fs::exists(fs::symlink_status(at(absolutePath)));
}
