/*
 * Text helpers for building pages: reading a template, filling in values and escaping text for
 * HTML or URLs. They keep no state between calls.
 */
#include "web/IWebController.h"

#include <cstdio>

#include "core/PathRoot.h"

std::string IWebController::replaceAll(std::string text, const std::string& needle, const std::string& value)
{
    // find would match an empty needle at each position, and the loop would never end.
    if (needle.empty()) {
        return text;
    }
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), value);
        pos += value.size();
    }
    return text;
}

std::string IWebController::readTemplate(const char* absPath)
{
    FILE* in = fopen(PathRoot::apply(absPath).c_str(), "rbe");
    if (!in) {
        return "";
    }
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), in)) > 0) {
        text.append(buffer, got);
    }
    fclose(in);
    return text;
}

std::string IWebController::htmlEscape(const std::string& text)
{
    std::string out;
    // One pass over the input: an ampersand that was just inserted isn't escaped again, so "<"
    // gives "&lt;" and not "&amp;lt;".
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string IWebController::urlEncode(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // unsigned matters for bytes above 127, as a negative char would give a negative index into
    // kHex. Byte 0xE9 splits into 14 and 9 and becomes "%e9"; a space becomes "%20".
    for (unsigned char c : text) {
        // Plain ASCII tests: the locale's idea of a letter must not leak into a URL.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '~' ||
                    c == '!' || c == '*' || c == '(' || c == ')' || c == '\'';
        if (keep) {
            out += (char)c;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}
