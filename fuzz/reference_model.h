#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The line mode's rules written as plainly as possible, to hold the real
// buffer against. Slow on purpose: every read rescans and erases from the
// front.
struct ReferenceLineMode
{
    std::string lineEnd = "\r\n";
    bool editing = true;
    std::size_t limit = 80;

    std::string pending;
    // "line:<bytes, line end included>" or "limit:<bytes waiting>"
    std::vector<std::string> events;

    void read(const std::string &bytes)
    {
        // Editing first, byte by byte, against the pending bytes as they stand.
        for (char c : bytes) {
            if (editing && c == '\b') {
                if (!pending.empty())
                    pending.pop_back();
            } else if (editing && c == '\t') {
                do
                    pending += ' ';
                while (pending.size() % 8 != 0);
            } else {
                pending += c;
            }
        }
        // Then every complete line, first to last.
        if (!lineEnd.empty()) {
            std::size_t at;
            while ((at = pending.find(lineEnd)) != std::string::npos) {
                const std::size_t length = at + lineEnd.size();
                events.push_back("line:" + pending.substr(0, length));
                pending.erase(0, length);
            }
        }
        // Then the limit, on what is left.
        if (pending.size() > limit) {
            events.push_back("limit:" + std::to_string(pending.size()));
            pending.clear();
        }
    }
};
