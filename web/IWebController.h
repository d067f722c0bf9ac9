#pragma once
#include <string>

// Base of the page controllers: one object per request.
class IWebController {
public:
    virtual ~IWebController() = default;

    // Every occurrence of needle replaced by value; the search goes on after
    // each inserted value, so a value that contains the needle is left alone.
    static std::string replaceAll(std::string text, const std::string& needle, const std::string& value);
    // A template file read whole; a missing file reads as empty text.
    static std::string readTemplate(const char* absPath);
    // Text placed into an HTML page as text.
    static std::string htmlEscape(const std::string& text);
    // Text placed into a URL: letters, digits and ~ ! * ( ) ' stay, every other
    // byte becomes '%' and two lower-case hexadecimal digits.
    static std::string urlEncode(const std::string& text);
};
