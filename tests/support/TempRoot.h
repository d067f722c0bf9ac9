#pragma once
#include <string>

// A scratch path root for one test: created fresh, exported as QV_ROOT (so the
// program's absolute paths land inside it) and removed again afterwards. Its
// settings name a loopback NTP server, so nothing the program starts leaves the machine.
class TempRoot {
public:
    TempRoot();
    // The root is the folder leaf inside a fresh scratch folder (a name with
    // blanks or quotes, say); scratch() is that outer folder.
    explicit TempRoot(const std::string& leaf);
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return root; }
    const std::string& scratch() const { return outer; }
    // root + absolute path
    std::string at(const std::string& absolutePath) const { return root + absolutePath; }

    // Helpers for fixtures.
    void mkdirs(const std::string& absolutePath) const;
    void writeFile(const std::string& absolutePath, const std::string& content) const;
    std::string readFile(const std::string& absolutePath) const;
    bool exists(const std::string& absolutePath) const;

private:
    void setUp();

    std::string outer;
    std::string root;
};
