#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The line mode's rules written as plainly as possible, to hold the real
// buffer against. Slow on purpose: every byte rescans the current line.
struct ReferenceLineMode
{
    std::string lineEnd = "\r\n";
    bool editing = true;
    // Backspace takes a whole UTF-8 character, a tab counts characters.
    bool utf8 = false;
    std::size_t limit = 80;

    // What waits after a read: the start of the next line.
    std::string pending;
    // "line:<bytes, line end included>" or "limit:<bytes waiting>"
    std::vector<std::string> events;

    static bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    void read(const std::string &bytes)
    {
        // Each byte is edited as if it had come alone, against the current
        // line only: the line ends it completes are out of its reach.
        std::vector<std::string> completed;
        for (char c : bytes) {
            if (editing && c == '\b') {
                // The continuation bytes of a character, then its first byte.
                while (!pending.empty()) {
                    const char removed = pending.back();
                    pending.pop_back();
                    if (!utf8 || !continuation(removed))
                        break;
                }
            } else if (editing && c == '\t') {
                std::size_t column = 0;
                for (char p : pending)
                    column += !utf8 || !continuation(p);
                do
                    pending += ' ';
                while (++column % 8 != 0);
            } else {
                pending += c;
            }
            if (lineEnd.empty())
                continue;
            std::size_t at;
            while ((at = pending.find(lineEnd)) != std::string::npos) {
                completed.push_back(pending.substr(0, at + lineEnd.size()));
                pending.erase(0, at + lineEnd.size());
            }
        }
        // The read's lines, first to last; then the limit, on what is left.
        for (const std::string &line : completed)
            events.push_back("line:" + line);
        if (pending.size() > limit) {
            events.push_back("limit:" + std::to_string(pending.size()));
            pending.clear();
        }
    }
};
