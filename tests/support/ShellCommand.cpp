/*
 * Runs shell lines through popen and collects what they print, and quotes words so that the shell
 * takes them literally.
 */
#include "tests/support/ShellCommand.h"

#include <cstdio>
#include <sys/wait.h>

std::string commandOutput(const std::string& commandLine, int* exitCode)
{
    std::string out;
    FILE* p = popen(commandLine.c_str(), "r");
    if (!p) {
        if (exitCode) {
            *exitCode = -1;
        }
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int status = pclose(p);
    if (exitCode) {
        *exitCode = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    }
    return out;
}

std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            // No escape works inside single quotes, so the word is closed, an escaped quote added
            // and the word reopened.
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}
