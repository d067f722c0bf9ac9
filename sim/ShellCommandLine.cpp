/*
 * Splits a shell line into a flat list of simple commands, or refuses it. One pass from left to
 * right gathers words and redirections into a pending command, and a separator or the end of the
 * line moves that command into the result. The reading methods share one position and leave it
 * behind what they consumed. When one of them returns false, the whole parse fails and the caller
 * gets an empty list.
 */
#include "sim/ShellCommandLine.h"

#include <cstring>

namespace {

const char* const kReservedWords[] = {"if",    "then", "else",  "elif",     "fi",     "do", "done", "case", "esac",
                                      "while", "until", "for",  "in",       "select", "{",  "}",    "!",    "[[",
                                      "]]",    "time", "function"};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Characters that end a word outside quotes.
bool endsWord(char c)
{
    // strchr also finds the terminating zero of its string, so a NUL byte outside quotes ends a
    // word. readWord then moves nowhere and returns false, so such a line is refused.
    return isBlank(c) || strchr("\n;&|<>()", c) != nullptr;
}

bool allDigits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

class Lexer {
public:
    explicit Lexer(const std::string& l) : line(l) {}

    bool run(std::vector<ShellSimpleCommand>& commands)
    {
        while (true) {
            skipBlanks();
            if (pos >= line.size()) {
                return finishCommand(commands);
            }
            char c = line[pos];
            if (c == '\n' || c == ';' || c == '&' || c == '|') {
                if (c == ';' && peek(1) == ';') {
                    return false;   // only inside case
                }
                // Doubled & and | are one operator: "a && b" steps over two characters here, "a &
                // b" over one. A newline steps over one, and the empty command it may leave is
                // dropped by finishCommand.
                pos += (c != '\n' && c != ';' && peek(1) == c) ? 2 : 1;   // && and ||
                if (!finishCommand(commands)) {
                    return false;
                }
                continue;
            }
            if (c == '(' || c == ')' || c == '#') {
                return false;   // subshell, or a comment that hides the rest
            }
            if (c == '<' || c == '>') {
                if (!readRedirection()) {
                    return false;
                }
                continue;
            }
            ShellWord word;
            bool quoted = false;
            if (!readWord(word, quoted)) {
                return false;
            }
            // "2>" is a redirection of descriptor 2, "2 >" a word and a redirection.
            if (pos < line.size() && (line[pos] == '<' || line[pos] == '>') && !quoted && allDigits(word.text)) {
                // The digits are dropped and no descriptor number is stored: "ls 2>err" gives the
                // one word ls and an output redirection to err, just as "ls >err" does.
                if (!readRedirection()) {
                    return false;
                }
                continue;
            }
            current.words.push_back(word);
        }
    }

private:
    char peek(size_t ahead) const { return pos + ahead < line.size() ? line[pos + ahead] : '\0'; }

    void skipBlanks()
    {
        while (pos < line.size() && isBlank(line[pos])) {
            pos++;
        }
    }

    bool finishCommand(std::vector<ShellSimpleCommand>& commands)
    {
        ShellSimpleCommand done;
        done.words.swap(current.words);
        done.redirections.swap(current.redirections);
        // Nothing between two separators is no error. A command made of redirections alone is
        // kept, since "> f" still opens f.
        if (done.words.empty() && done.redirections.empty()) {
            return true;
        }
        if (!done.words.empty()) {
            const std::string& first = done.words[0].text;
            // The comparison sees the text after quote removal, so a quoted 'if' is refused too,
            // although the shell would take it as a command name.
            for (const char* reserved : kReservedWords) {
                if (first == reserved) {
                    return false;
                }
            }
            // An = anywhere in the first word is enough, so a program path such as ./a=b is
            // refused as well. Later words like --x=1 are not looked at.
            if (first.find('=') != std::string::npos) {
                return false;   // an assignment in front of the command
            }
        }
        commands.push_back(done);
        return true;
    }

    // One word up to a blank or an operator; quotes and backslashes removed.
    bool readWord(ShellWord& word, bool& quoted)
    {
        size_t start = pos;
        while (pos < line.size() && !endsWord(line[pos])) {
            char c = line[pos];
            if (c == '\\') {
                if (pos + 1 >= line.size()) {
                    return false;
                }
                if (line[pos + 1] != '\n') {   // a backslash-newline joins two lines
                    word.text += line[pos + 1];
                    quoted = true;
                }
                pos += 2;
            } else if (c == '\'') {
                size_t close = line.find('\'', pos + 1);
                if (close == std::string::npos) {
                    return false;
                }
                word.text.append(line, pos + 1, close - pos - 1);
                quoted = true;
                pos = close + 1;
            } else if (c == '"') {
                if (!readDoubleQuoted(word)) {
                    return false;
                }
                quoted = true;
            } else if (c == '$' || c == '`' || (c == '~' && pos == start)) {
                return false;   // expansions: what runs would depend on the environment
            } else if (c == '{') {
                return false;   // where /bin/sh is bash, {a,b} and {1..3} become several words
            } else {
                if ((c == '*' || c == '?' || c == '[') && word.globAt == std::string::npos) {
                    // Counted in the text without quotes: 'a b'*.c becomes a b*.c with globAt 3.
                    // Later wildcards leave the first position in place.
                    word.globAt = word.text.size();
                }
                word.text += c;
                pos++;
            }
        }
        // Tests the position and not the text, so '' is a valid empty word.
        return pos > start;
    }

    bool readDoubleQuoted(ShellWord& word)
    {
        pos++;   // the opening quote
        while (pos < line.size()) {
            char c = line[pos];
            if (c == '"') {
                pos++;
                return true;
            }
            if (c == '$' || c == '`') {
                return false;
            }
            // Only these five characters lose their backslash inside double quotes; "a\b" keeps
            // both characters. Wildcards in here leave globAt alone, as the shell does not expand
            // them.
            if (c == '\\' && pos + 1 < line.size() && strchr("\"\\\n$`", line[pos + 1])) {
                if (line[pos + 1] != '\n') {
                    word.text += line[pos + 1];
                }
                pos += 2;
                continue;
            }
            word.text += c;
            pos++;
        }
        return false;   // never closed
    }

    bool readRedirection()
    {
        ShellRedirection r;
        bool duplicate = false;
        if (line[pos] == '>') {
            r.output = true;
            pos++;
            // Appending and truncating both end up as plain output; which of them was asked for is
            // not kept.
            if (peek(0) == '>' || peek(0) == '|') {
                pos++;
            } else if (peek(0) == '&') {
                duplicate = true;
                pos++;
            }
        } else {
            pos++;
            if (peek(0) == '<') {
                return false;   // a here-document
            }
            if (peek(0) == '&') {
                duplicate = true;
                pos++;
            } else if (peek(0) == '>') {
                r.output = true;   // opened for reading and writing
                pos++;
            }
        }
        skipBlanks();
        bool quoted = false;
        if (pos >= line.size() || endsWord(line[pos]) || !readWord(r.target, quoted)) {
            return false;
        }
        if (duplicate) {
            // 2>&1 gives the target 1 and >&- closes the descriptor. >&file, which some shells
            // take as a file name, is refused.
            if (!allDigits(r.target.text) && r.target.text != "-") {
                return false;
            }
            r.toDescriptor = true;
        }
        current.redirections.push_back(r);
        return true;
    }

    // A reference, so the string must outlive the lexer; parse() keeps the lexer within its own
    // call.
    const std::string& line;
    size_t pos = 0;
    ShellSimpleCommand current;
};

}  // namespace

bool ShellCommandLine::parse(const std::string& line, std::vector<ShellSimpleCommand>& commands)
{
    commands.clear();
    Lexer lexer(line);
    // In "ls; $x" the ls is already stored when $x fails, so the list is cleared again to keep a
    // partial result from the caller.
    if (!lexer.run(commands)) {
        commands.clear();
        return false;
    }
    return true;
}
