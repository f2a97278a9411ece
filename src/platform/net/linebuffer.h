#pragma once

#include <QtGlobal>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// The pending bytes of a connection in line mode: editing as bytes arrive,
// and cutting complete lines off the front. Knows nothing of sockets; the
// connection feeds it one read at a time and delivers what it finds.
//
// Per read: append() edits the whole read into the pending bytes first; then
// nextLine() is asked repeatedly, each line is read with peek() and dropped
// with drop(); finally pendingSize() is compared with the limit.
//
// Editing acts on each byte as if it had arrived on its own, so the lines do
// not depend on how the stream was split into reads: a backspace never
// reaches back past a line end that has completed a line (even one not yet
// delivered), and tab positions count from the first byte of the current line.
//
// In UTF-8 editing (the default when the process's encoding is UTF-8) both
// act on characters, as a Linux terminal with IUTF8 does: a backspace also
// takes the continuation bytes (10xxxxxx) before the byte it removes, and a
// tab counts the bytes that are not continuation bytes as its columns.
//
//   m_data  | delivered | pending bytes          | room          |
//           0        m_head                   m_size       m_capacity
//
// m_scan, m_floor, m_floorScan and m_colAt are offsets from m_head into the
// pending bytes: m_scan <= pendingSize(), m_floor <= m_floorScan <= pendingSize(),
// m_floor <= m_colAt <= pendingSize().
class TLineBuffer
{
public:
    TLineBuffer();

    // Backspace and tab are acted on only while editing is on.
    void setEditing(bool on) { m_edit = on; }
    bool editing() const { return m_edit; }
    // Backspace and tab act on UTF-8 characters rather than bytes.
    void setUtf8(bool on) { m_utf8 = on; }
    bool utf8() const { return m_utf8; }
    // Any byte string; an empty one ends no line.
    void setLineEnd(std::string lineEnd);
    const std::string &lineEnd() const { return m_lineEnd; }

    // One read's bytes, edited against the pending bytes as they stand.
    void append(const char *data, std::size_t size);
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }

    // Length of the first complete line, line end included; 0 when there is none.
    std::size_t nextLine();
    // The first `length` pending bytes, which nextLine() just reported.
    std::string_view peek(std::size_t length) const
    {
        Q_ASSERT(length <= pendingSize());
        return pending().substr(0, length);
    }
    // Drops the first `length` pending bytes.
    void drop(std::size_t length)
    {
        Q_ASSERT(length <= pendingSize());
        if (length >= pendingSize()) {
            clear();
            return;
        }
        m_head += length;
        m_scan = m_scan > length ? m_scan - length : 0;
        const bool floorKept = m_floor >= length;
        m_floor = m_floor > length ? m_floor - length : 0;
        m_floorScan = m_floorScan > length ? m_floorScan - length : 0;
        if (floorKept) {
            m_colAt -= length;
        } else {
            m_colAt = 0;
            m_colChars = 0;
        }
        Q_ASSERT(invariantHolds());
    }

    std::size_t pendingSize() const { return m_size - m_head; }
    std::string_view pending() const { return std::string_view(m_data.get() + m_head, m_size - m_head); }
    void clear() { m_size = m_head = m_scan = m_floor = m_floorScan = m_colAt = m_colChars = 0; }

private:
    bool invariantHolds() const
    {
        const std::size_t pending = m_size - m_head;
        return m_head <= m_size && m_size <= m_capacity && m_scan <= pending && m_floor <= m_floorScan
            && m_floorScan <= pending && m_floor <= m_colAt && m_colAt <= pending;
    }
    void compact();
    // Room for `extra` more bytes after the pending ones; may move them.
    void reserve(std::size_t extra);
    void appendEdited(const char *data, std::size_t size);
    static constexpr std::size_t NotFound = std::size_t(-1);
    // The search of delivery, and the general one that it and editing share.
    std::size_t findLineEnd(const char *base, std::size_t from, std::size_t pending) const;
    std::size_t findLineEndPast(const char *base, std::size_t from, std::size_t pending) const;
    std::size_t findLineEndFrom(const char *base, std::size_t from, std::size_t pending) const;
    // Moves m_floor past every line end completed within the `pending` bytes at base.
    void advanceFloor(const char *base, std::size_t pending);

    // Raw storage, so that appends write their bytes once, with no fill.
    // The pending bytes are [m_head, m_size).
    std::unique_ptr<char[]> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
    std::size_t m_head = 0;
    // Offset from m_head before which no line end starts. Kept at most
    // pendingSize() - (line end length - 1), so bytes appended later are
    // always searched together with the partial line end before them.
    std::size_t m_scan = 0;
    // Offset from m_head of the current line's first byte: the bytes before
    // it are complete lines that editing must not touch. Kept up to date
    // only when an edit byte needs it; m_floorScan (>= m_floor) is where the
    // search for further completed lines goes on, on the same terms as m_scan.
    std::size_t m_floor = 0;
    std::size_t m_floorScan = 0;
    // UTF-8 editing only: the current line's bytes before m_colAt hold
    // m_colChars characters, so a tab counts only what came after.
    std::size_t m_colAt = 0;
    std::size_t m_colChars = 0;
    std::string m_lineEnd;
    bool m_edit = false;
    bool m_utf8;
};
