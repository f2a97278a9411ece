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
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i])
            ++run;
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::string one;
        switch (c) {
        case '\r': one = "\\r"; break;
        case '\n': one = "\\n"; break;
        case '\t': one = "\\t"; break;
        case '\b': one = "\\b"; break;
        case '\\': one = "\\\\"; break;
        default:
            if (c < 32 || c >= 127) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                one = hex;
            } else {
                one = char(c);
            }
        }
        if (run > kLongestRun) {
            out += one + "{x" + std::to_string(run) + "}";
        } else {
            for (std::size_t k = 0; k < run; ++k)
                out += one;
        }
        i += run;
    }
    return out;
}
