#include "sim/HostActionPolicy.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "sim/ShellCommandLine.h"

namespace {

// Tools that only read (their output goes where a redirection says).
const char* const kReadingTools[] = {"cat",  "grep", "tr",   "wc",    "ps",   "ls",    "head", "tail", "echo",
                                     "printf", "true", "false", "test", "[",   "sleep", "sync", "cut",  "reset"};
// Where a program named by a path may come from besides the root.
const char* const kSystemDirs[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin"};
// Decoder options that take no value; every other option takes one.
const char* const kDecoderFlags[] = {"-y",  "-n",  "-nostdin", "-hide_banner", "-vn",     "-an",
                                     "-sn", "-dn", "-re",      "-stats",       "-nostats", "-shortest"};
// Decoder options that write files of their own.
const char* const kDecoderFileOptions[] = {"-report", "-vstats", "-vstats_file", "-passlogfile", "-dump_attachment",
                                           "-sdp_file", "-progress", "-dump", "-benchmark_all"};

bool isOneOf(const std::string& word, const char* const* list, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (word == list[i]) {
            return true;
        }
    }
    return false;
}
template <size_t N>
bool isOneOf(const std::string& word, const char* const (&list)[N])
{
    return isOneOf(word, list, N);
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool hasParentStep(const std::string& path)
{
    return path == ".." || path.compare(0, 3, "../") == 0 || path.find("/../") != std::string::npos ||
           (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

// A mode as chmod takes it: octal digits or symbolic clauses.
bool isChmodMode(const std::string& word)
{
    return !word.empty() && (word.find_first_not_of("01234567") == std::string::npos ||
                             word.find_first_not_of("ugoa+-=rwxXst,") == std::string::npos);
}

bool isOption(const std::string& word)
{
    return word.size() > 1 && word[0] == '-';
}

}  // namespace

HostActionPolicy::HostActionPolicy(const std::string& r) : root(r)
{
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    char resolved[PATH_MAX];
    realRoot = (!root.empty() && realpath(root.c_str(), resolved)) ? resolved : root;
}

bool HostActionPolicy::insideRoot(const std::string& path) const
{
    if (path.empty() || path[0] != '/' || hasParentStep(path)) {
        return false;
    }
    if (root.empty()) {
        return true;   // the root is / itself
    }
    // Follow the links of the part that exists; the rest is still to be made.
    std::string existing = path;
    std::string rest;
    char resolved[PATH_MAX];
    while (!realpath(existing.c_str(), resolved)) {
        if (existing == "/") {
            return false;
        }
        std::string leaf = baseName(existing);
        rest = rest.empty() ? leaf : leaf + "/" + rest;
        existing = dirName(existing);
    }
    std::string full = resolved;
    if (!rest.empty()) {
        full += (full == "/" ? "" : "/") + rest;
    }
    return full == realRoot || full.compare(0, realRoot.size() + 1, realRoot + "/") == 0;
}

bool HostActionPolicy::outputMayGoTo(const std::string& path) const
{
    return path == "/dev/null" || insideRoot(path);
}

bool HostActionPolicy::commandLineMayRun(const std::string& line) const
{
    std::vector<ShellSimpleCommand> commands;
    if (!ShellCommandLine::parse(line, commands)) {
        return false;
    }
    for (const ShellSimpleCommand& c : commands) {
        if (!simpleCommandMayRun(c)) {
            return false;
        }
    }
    return true;
}

bool HostActionPolicy::programMayRun(const std::vector<std::string>& argv) const
{
    return argumentsMayRun(argv, std::vector<size_t>(argv.size(), std::string::npos));
}

bool HostActionPolicy::simpleCommandMayRun(const ShellSimpleCommand& command) const
{
    for (const ShellRedirection& r : command.redirections) {
        if (r.output && !r.toDescriptor) {
            // A pattern in the target would have to stay inside the root as a whole.
            if (r.target.globAt != std::string::npos || !outputMayGoTo(r.target.text)) {
                return false;
            }
        }
    }
    if (command.words.empty()) {
        return true;
    }
    std::vector<std::string> argv;
    std::vector<size_t> globAt;
    for (const ShellWord& w : command.words) {
        argv.push_back(w.text);
        globAt.push_back(w.globAt);
    }
    return argumentsMayRun(argv, globAt);
}

bool HostActionPolicy::argumentsMayRun(const std::vector<std::string>& argv, const std::vector<size_t>& globAt) const
{
    if (argv.empty() || argv[0].empty() || globAt[0] != std::string::npos) {
        return false;
    }
    const std::string& program = argv[0];
    // A program in the root (a link to a system tool, say) is the root's own.
    bool programInRoot = !hasParentStep(program) &&
                         (root.empty() ? program[0] == '/' : program.compare(0, root.size() + 1, root + "/") == 0);
    if (program.find('/') != std::string::npos && !programInRoot && !isOneOf(dirName(program), kSystemDirs)) {
        return false;
    }
    std::string tool = baseName(program);
    std::vector<std::string> args(argv.begin() + 1, argv.end());

    // A path the tool changes: in the root, and a pattern only after the root's own part.
    auto changesOnlyInRoot = [&](size_t argIndex) {
        const std::string& path = args[argIndex];
        size_t glob = globAt[argIndex + 1];
        if (glob == std::string::npos) {
            return insideRoot(path);
        }
        // Nor a pattern that could match "." or "..", nor one with steps after it: a
        // match there may be a link out of the root.
        if (glob <= root.size() || path.find("/.", glob > 0 ? path.rfind('/', glob - 1) : 0) != std::string::npos ||
            path.find("/[") != std::string::npos || path.find('/', glob) != std::string::npos) {
            return false;
        }
        return insideRoot(dirName(path.substr(0, glob) + "x"));
    };
    // A path the tool writes through (chmod, touch, a target folder or file): it
    // follows a link, so no pattern, which may match one that leads out.
    auto writesOnlyInRoot = [&](size_t argIndex) {
        return globAt[argIndex + 1] == std::string::npos && insideRoot(args[argIndex]);
    };
    std::vector<size_t> operands;   // indexes of the arguments that are no options
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); i++) {
        if (!optionsEnded && args[i] == "--") {
            optionsEnded = true;
        } else if (optionsEnded || !isOption(args[i])) {
            operands.push_back(i);
        }
    }

    if (isOneOf(tool, kReadingTools)) {
        return true;
    }
    if (tool == "awk") {
        for (const std::string& a : args) {
            // Other options name program files or extensions (-f, -i inplace), and
            // @include / @load do the same from the program text.
            bool otherOption = isOption(a) && a != "--" && a.compare(0, 2, "-F") != 0 && a.compare(0, 2, "-v") != 0;
            if (otherOption || a.find("system") != std::string::npos || a.find("getline") != std::string::npos ||
                a.find('|') != std::string::npos || a.find('>') != std::string::npos || a.find('@') != std::string::npos) {
                return false;
            }
        }
        return true;
    }
    // Listing forms of tools that otherwise change the machine.
    if (tool == "mount" || tool == "dmesg") {
        return args.empty();
    }
    if (tool == "ifconfig") {
        return args.empty() || (args.size() == 1 && args[0] == "-a");
    }
    if (tool == "cp" || tool == "ln" || tool == "mv") {
        // A target folder given as an option (-t DIR, -rt DIR, -t/etc, --target=DIR)
        // is no operand the checks below would see.
        for (const std::string& a : args) {
            if (isOption(a) && (a[1] == '-' ? a.compare(0, 3, "--t") == 0 : a.find('t') != std::string::npos)) {
                return false;
            }
        }
    }
    if (tool == "rm" || tool == "rmdir" || tool == "mkdir" || tool == "touch" || tool == "mv" || tool == "chmod") {
        size_t first = 0;
        if (tool == "chmod" && !operands.empty() && isChmodMode(args[operands[0]])) {
            first = 1;
        }
        if (operands.size() <= first) {
            return false;
        }
        for (size_t k = first; k < operands.size(); k++) {
            bool writesThrough = tool == "chmod" || tool == "touch" || (tool == "mv" && k + 1 == operands.size());
            if (!(writesThrough ? writesOnlyInRoot(operands[k]) : changesOnlyInRoot(operands[k]))) {
                return false;
            }
        }
        return true;
    }
    if (tool == "cp" || tool == "ln") {
        return operands.size() >= 2 && writesOnlyInRoot(operands.back());
    }
    if (tool == "unzip") {
        // Unpacks into the folder after -d, never into the working directory; -:
        // would let names with ../ out of that folder.
        for (const std::string& a : args) {
            if (isOption(a) && a.find(':') != std::string::npos) {
                return false;
            }
        }
        for (size_t i = 0; i + 1 < args.size(); i++) {
            if (args[i] == "-d") {
                return writesOnlyInRoot(i + 1);
            }
        }
        return false;
    }
    if (tool == "ffmpeg") {
        // One output, the pipe or a file in the root; inputs (values of -i) are read.
        std::vector<size_t> outputs;
        for (size_t i = 0; i < args.size(); i++) {
            const std::string& a = args[i];
            if (isOneOf(a, kDecoderFileOptions)) {
                return false;
            }
            if (a == "-" || !isOption(a)) {
                outputs.push_back(i);
            } else if (!isOneOf(a, kDecoderFlags)) {
                i++;   // the option's value (for -i the input)
            }
        }
        if (outputs.size() != 1) {
            return false;
        }
        const std::string& output = args[outputs[0]];
        return output == "-" || output.compare(0, 5, "pipe:") == 0 || writesOnlyInRoot(outputs[0]);
    }
    return false;
}
