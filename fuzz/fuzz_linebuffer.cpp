// Feeds TLineBuffer and the reference model the same reads and stops at the
// first difference in what they deliver or keep.
//
// Input: a settings byte, the limit (one byte, or two when the settings say
// so), then reads, each a length byte and that many bytes; length 0 takes
// the rest of the input as one read.
//   settings bit 0     editing off
//   settings bits 1-3  line end: 0-4 CR LF, 5 LF, 6 "aab", 7 CR LF CR LF
//   settings bit 4     the limit is two bytes, high byte second

#include "platform/net/linebuffer.h"
#include "reference_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Input
{
    const std::uint8_t *p;
    const std::uint8_t *end;
    bool empty() const { return p == end; }
    std::uint8_t byte() { return empty() ? 0 : *p++; }
};

std::string escaped(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

[[noreturn]] void differ(const char *what, std::size_t readIndex,
                         const std::vector<std::string> &model,
                         const std::vector<std::string> &buffer)
{
    std::fprintf(stderr, "line buffer and model differ in %s after read %zu\n", what, readIndex);
    std::fprintf(stderr, "model (%zu):\n", model.size());
    for (const std::string &e : model)
        std::fprintf(stderr, "  %s\n", escaped(e).c_str());
    std::fprintf(stderr, "line buffer (%zu):\n", buffer.size());
    for (const std::string &e : buffer)
        std::fprintf(stderr, "  %s\n", escaped(e).c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const char *const lineEnds[8] = {"\r\n", "\r\n", "\r\n", "\r\n", "\r\n",
                                            "\n",   "aab",  "\r\n\r\n"};
    Input in{data, data + size};
    const std::uint8_t settings = in.byte();
    std::size_t limit = in.byte();
    if (settings & 0x10)
        limit |= static_cast<std::size_t>(in.byte()) << 8;

    ReferenceLineMode model;
    model.editing = (settings & 1) == 0;
    model.lineEnd = lineEnds[(settings >> 1) & 7];
    model.limit = limit;

    TLineBuffer buffer;
    buffer.setEditing(model.editing);
    buffer.setLineEnd(model.lineEnd);
    std::vector<std::string> events;

    for (std::size_t readIndex = 0; !in.empty(); ++readIndex) {
        std::size_t length = in.byte();
        const auto left = static_cast<std::size_t>(in.end - in.p);
        if (length == 0 || length > left)
            length = left;
        if (length == 0)
            break; // the connection never hands on an empty read
        const std::string read(reinterpret_cast<const char *>(in.p), length);
        in.p += length;

        model.read(read);

        // What the connection does with a read.
        buffer.append(read.data(), read.size());
        while (const std::size_t n = buffer.nextLine()) {
            const std::string_view line = buffer.peek(n);
            if (line.size() != n)
                differ("the size of a line on offer", readIndex, model.events, events);
            events.push_back("line:" + std::string(line));
            buffer.drop(n);
        }
        if (buffer.pendingSize() > limit) {
            events.push_back("limit:" + std::to_string(buffer.pendingSize()));
            buffer.clear();
        }

        if (events != model.events)
            differ("events", readIndex, model.events, events);
        if (buffer.pending() != model.pending || buffer.pendingSize() != model.pending.size())
            differ("pending bytes", readIndex, {model.pending}, {std::string(buffer.pending())});
    }
    return 0;
}
