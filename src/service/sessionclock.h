#pragma once

#include <chrono>
#include <functional>
#include <string>

// Durations are taken on the monotonic clock, so setting the wall clock
// back during a connection does not distort them.
namespace SessionClock {

using Clock = std::chrono::steady_clock;

Clock::time_point now();
// Tests put a clock of their own here; an empty function restores the real one.
void setSource(std::function<Clock::time_point()> source);

// "hh:nn:ss"; hours run past 23 rather than dropping whole days.
std::string formatDuration(Clock::duration d);

} // namespace SessionClock
