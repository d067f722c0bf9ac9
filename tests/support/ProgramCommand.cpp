/*
 * Builds the command that starts a program, preceded by the words of QV_TEST_EMULATOR when that is
 * set. The shell line and the direct exec both take their words from programCommand().
 */
#include "tests/support/ProgramCommand.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "tests/support/ShellCommand.h"

std::vector<std::string> programCommand(const std::string& executable)
{
    std::vector<std::string> words;
    const char* emulator = getenv("QV_TEST_EMULATOR");
    if (emulator) {
        std::istringstream in(emulator);
        std::string word;
        // Splits at whitespace only, so quotes do not group: "emu -L /lib" gives three words.
        while (in >> word) {
            words.push_back(word);
        }
    }
    words.push_back(executable);
    return words;
}

bool underEmulator()
{
    const char* emulator = getenv("QV_TEST_EMULATOR");
    return emulator && *emulator;
}

std::string programShellCommand(const std::string& executable)
{
    std::string line;
    for (const std::string& word : programCommand(executable)) {
        line += (line.empty() ? "" : " ") + shellQuote(word);
    }
    return line;
}

void execProgram(const std::string& executable, const std::vector<std::string>& args)
{
    std::vector<std::string> words = programCommand(executable);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken once words is complete, since growing it could move the strings.
    for (std::string& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    // Returns only on failure; execv() does not search PATH.
    execv(argv[0], argv.data());
}

std::string builtProgram(const std::string& name)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir(self, n > 0 ? (size_t)n : 0);
    // Drops the file name and two directories: /b/tests/unit/run becomes /b.
    for (int up = 0; up < 3; up++) {
        dir = dir.substr(0, dir.rfind('/'));
    }
    return dir + "/" + name;
}
