#pragma once

// Bytes made readable, for event lists and failure messages: CR, LF, tab and
// backspace as their C escapes, the backslash doubled, any other byte outside
// printable ASCII as \xNN, and a run of more than eight of one byte written
// once with its count ("p{x100000}"). Plain C++, so that the fuzz targets can
// use it too.

#include <cstdio>
#include <string>
#include <string_view>

inline std::string escapedBytes(std::string_view bytes)
{
    constexpr std::size_t kLongestRun = 8;
    std::string out;
    out.reserve(bytes.size());
    // Appended in place: event lists show every line of a flood.
    const auto escape = [&out](unsigned char c) {
        switch (c) {
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\\': out += "\\\\"; return;
        default:
            if (c < 32 || c >= 127) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += char(c);
            }
        }
    };
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i])
            ++run;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (run > kLongestRun) {
            escape(c);
            out += "{x";
            out += std::to_string(run);
            out += '}';
        } else {
            for (std::size_t k = 0; k < run; ++k)
                escape(c);
        }
        i += run;
    }
    return out;
}
