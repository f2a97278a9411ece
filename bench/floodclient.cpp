/*
 * Makes the test lines, sends them over a loopback connection and sums up the results. lineBlock
 * builds one block of kBlockLines lines, and sendFlood sends it again and again over the socket
 * from connectTo until the count is reached. The line length given to both must agree, or the
 * flood ends in mid-line.
 */
#include "floodclient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace flood {

std::string lineBlock(int bytes)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog and sends its status report ";
    std::string block;
    const std::size_t text = std::size_t(std::max(1, bytes - 2));
    for (int n = 0; n < kBlockLines; ++n) {
        std::string line = std::to_string(10000000 + n * 7919 % 9000000) + " ";
        for (std::size_t w = std::size_t(n) % 20; line.size() < text; w = (w + 1) % (sizeof words - 1))
            line += words[w];
        // Cuts to the exact length. For 10-byte lines the text is 8 characters, so only the digits
        // remain.
        line.resize(text);
        block += line;
        block += "\r\n";
    }
    return block;
}

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("connect");
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

void sendFlood(int fd, const std::string &block, int lineBytes, long long lines)
{
    long long left = lines;
    while (left > 0) {
        const long long n = std::min<long long>(left, kBlockLines);
        const std::size_t size = std::size_t(n) * std::size_t(lineBytes);
        for (std::size_t off = 0; off < size;) {
            const ssize_t w = ::send(fd, block.data() + off, size - off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return;
            off += std::size_t(w);
        }
        left -= n;
    }
    ::shutdown(fd, SHUT_WR);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string grouped(double value)
{
    const std::string digits = std::to_string((long long)(value + 0.5));
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where a multiple of three digits is left: 1234567 gets one with six left
        // and one with three, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

} // namespace flood
