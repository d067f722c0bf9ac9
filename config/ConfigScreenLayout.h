#pragma once
#include <cstddef>

class ConfigStream;

// One widget of a screen layout table: position, type, text as created,
// maximum length, id and the optional settings (0 / -1 = not set).
struct ScreenRow {
    int row;
    int col;
    int type;
    const char* text;
    unsigned maxLen;
    int id;
    int textOptions;   // 0: keep TEXT_OPTION_ALLOW_ALL
    unsigned visible;  // 0: no limited window
    int group;         // -1: no radio group
    int idInGroup;
    int action;        // 0: none
    bool reverse;
};

// Adds the rows to the stream's screen list, in table order.
void addScreenRows(ConfigStream& stream, const ScreenRow* rows, size_t count);

template <size_t N>
void addScreenRows(ConfigStream& stream, const ScreenRow (&rows)[N])
{
    addScreenRows(stream, rows, N);
}
