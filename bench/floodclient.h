#pragma once

// The client side of the flood benchmarks: the lines they send, how they
// send them, and how they put figures.

#include <string>
#include <vector>

namespace flood {

constexpr int kBlockLines = 4096; // the flood repeats a block of different lines

// Lines of `bytes` bytes each with the CR LF: words and a running number,
// cut or padded to length, so rows wrap at spaces as a real log's do.
std::string lineBlock(int bytes);
// A loopback connection to the port, or -1 (said on standard error).
int connectTo(int port);
// Sends `lines` lines of the block's size, then ends the stream.
void sendFlood(int fd, const std::string &block, int lineBytes, long long lines);

double median(std::vector<double> v);
std::string grouped(double value); // 1,234,567

} // namespace flood
