#pragma once
#include <string>
#include <vector>

// A command line split the way /bin/sh splits it, for deciding whether it may run
// on a developer's machine: its simple commands, their words with the quotes
// removed, and their redirections. Anything this cannot read with certainty
// makes parse() fail: expansions (braces too) and substitutions, here-documents,
// compound commands, assignments, comments, unbalanced quotes.
struct ShellWord {
    std::string text;
    // Position in text of the first *, ? or [ outside quotes (the shell may expand
    // it into several paths), npos when there is none.
    size_t globAt = std::string::npos;
};

struct ShellRedirection {
    bool output = false;         // >, >>, >|, <>
    bool toDescriptor = false;   // >&n, <&n: no file is opened
    ShellWord target;
};

struct ShellSimpleCommand {
    std::vector<ShellWord> words;
    std::vector<ShellRedirection> redirections;
};

class ShellCommandLine {
public:
    // Commands split at ;, &, &&, |, || and newlines, empty ones left out.
    static bool parse(const std::string& line, std::vector<ShellSimpleCommand>& commands);
};
