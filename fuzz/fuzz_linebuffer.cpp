// Feeds TLineBuffer and the reference model the same reads and stops at the
// first difference in what they deliver or keep. Then holds the buffer to the
// property that matters to clients: the same bytes give the same lines however
// they are split into reads, as long as no split reaches the line limit. The
// input's reads are compared with the whole input in one read and with the
// same bytes cut at the input's read lengths taken in reverse order.
//
// Input: a settings byte, the limit (one byte, or two when the settings say
// so), then reads, each a length byte and that many bytes; length 0 takes
// the rest of the input as one read.
//   settings bit 0     editing off
//   settings bits 1-3  line end: 0-4 CR LF, 5 LF, 6 "aab", 7 CR LF CR LF
//   settings bit 4     the limit is two bytes, high byte second
//   settings bit 5     UTF-8 editing

#include "escape.h"
#include "platform/net/linebuffer.h"
#include "reference_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Input
{
    const std::uint8_t *p;
    const std::uint8_t *end;
    bool empty() const { return p == end; }
    std::uint8_t byte() { return empty() ? 0 : *p++; }
};

// What the connection does with a read: every complete line, then the limit.
void deliver(TLineBuffer &buffer, const std::string &read, std::size_t limit, std::vector<std::string> &events)
{
    buffer.append(read.data(), read.size());
    while (const std::size_t n = buffer.nextLine()) {
        const std::string_view line = buffer.peek(n);
        if (line.size() != n)
            std::abort(); // the line on offer must be whole
        events.push_back("line:" + std::string(line));
        buffer.drop(n);
    }
    if (buffer.pendingSize() > limit) {
        events.push_back("limit:" + std::to_string(buffer.pendingSize()));
        buffer.clear();
    }
}

struct Outcome
{
    std::vector<std::string> events; // the lines delivered, and any limit
    std::string pending;
    bool limited() const
    {
        for (const std::string &e : events)
            if (e.rfind("limit:", 0) == 0)
                return true;
        return false;
    }
};

Outcome split(const std::string &bytes, const std::vector<std::size_t> &lengths, bool editing, bool utf8,
              const std::string &lineEnd, std::size_t limit)
{
    TLineBuffer buffer;
    buffer.setEditing(editing);
    buffer.setUtf8(utf8);
    buffer.setLineEnd(lineEnd);
    Outcome out;
    std::size_t at = 0;
    for (std::size_t length : lengths) {
        deliver(buffer, bytes.substr(at, length), limit, out.events);
        at += length;
    }
    out.pending = std::string(buffer.pending());
    return out;
}

[[noreturn]] void differ(const char *what, std::size_t readIndex, const std::vector<std::string> &expected,
                         const std::vector<std::string> &got, const char *expectedName = "model",
                         const char *gotName = "line buffer")
{
    std::fprintf(stderr, "%s and %s differ in %s after read %zu\n", gotName, expectedName, what, readIndex);
    std::fprintf(stderr, "%s (%zu):\n", expectedName, expected.size());
    for (const std::string &e : expected)
        std::fprintf(stderr, "  %s\n", escapedBytes(e).c_str());
    std::fprintf(stderr, "%s (%zu):\n", gotName, got.size());
    for (const std::string &e : got)
        std::fprintf(stderr, "  %s\n", escapedBytes(e).c_str());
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
    model.utf8 = (settings & 0x20) != 0;
    model.lineEnd = lineEnds[(settings >> 1) & 7];
    model.limit = limit;

    TLineBuffer buffer;
    buffer.setEditing(model.editing);
    buffer.setUtf8(model.utf8);
    buffer.setLineEnd(model.lineEnd);
    std::vector<std::string> events;
    std::string all;
    std::vector<std::size_t> lengths;

    for (std::size_t readIndex = 0; !in.empty(); ++readIndex) {
        std::size_t length = in.byte();
        const auto left = static_cast<std::size_t>(in.end - in.p);
        if (length == 0 || length > left)
            length = left;
        if (length == 0)
            break; // the connection never hands on an empty read
        const std::string read(reinterpret_cast<const char *>(in.p), length);
        in.p += length;
        all += read;
        lengths.push_back(length);

        model.read(read);
        deliver(buffer, read, limit, events);

        if (events != model.events)
            differ("events", readIndex, model.events, events);
        if (buffer.pending() != model.pending || buffer.pendingSize() != model.pending.size())
            differ("pending bytes", readIndex, {model.pending}, {std::string(buffer.pending())});
    }

    const Outcome given{events, std::string(buffer.pending())};
    if (all.empty() || given.limited())
        return 0;
    const Outcome whole = split(all, {all.size()}, model.editing, model.utf8, model.lineEnd, limit);
    const Outcome reversed = split(all, std::vector<std::size_t>(lengths.rbegin(), lengths.rend()), model.editing,
                                   model.utf8, model.lineEnd, limit);
    for (const Outcome *other : {&whole, &reversed}) {
        if (other->limited())
            continue;
        const char *name = other == &whole ? "one read" : "the reads reversed";
        const std::size_t reads = other == &whole ? 1 : lengths.size();
        if (other->events != given.events)
            differ("the lines delivered", reads, given.events, other->events, "the input's reads", name);
        if (other->pending != given.pending)
            differ("the pending bytes", reads, {given.pending}, {other->pending}, "the input's reads", name);
    }
    return 0;
}
