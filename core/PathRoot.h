#pragma once
#include <string>

// Every absolute path the program uses goes through here, so a test (or a
// developer) can run the whole program inside a scratch directory by setting
// QV_ROOT. Host paths that arrive as data (settings values, ST paths, web input)
// already name the real location and are used as they stand.
class PathRoot {
public:
    // The root without a trailing slash; "" when QV_ROOT is unset or "/".
    static const std::string& get();

    // root + absolutePath for a path starting with '/'; other paths unchanged.
    static std::string apply(const std::string& absolutePath);
    // The same as one shell word, for command lines that go through the shell:
    // a root may hold blanks or quotes.
    static std::string applyAsShellWord(const std::string& absolutePath);
    // Any text as one shell word: unchanged when it holds only plain characters,
    // else in single quotes.
    static std::string shellWord(const std::string& text);

    // Reads QV_ROOT again (tests switch roots between cases).
    static void reload();
};
