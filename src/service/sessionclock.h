#pragma once

#include <chrono>
#include <functional>
#include <string>

// Durations are taken on the boot-time clock: monotonic, so setting the wall
// clock back during a connection does not distort them, and counting the
// time the machine was asleep, so a connection that spans a suspend shows
// all the time that passed.
namespace SessionClock {

struct BootClock
{
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using Clock = BootClock;

Clock::time_point now();
// Tests put a clock of their own here; an empty function restores the real one.
void setSource(std::function<Clock::time_point()> source);

// "hh:nn:ss" of the duration rounded to the nearest millisecond, seconds
// truncated; hours run past 23 rather than dropping whole days.
std::string formatDuration(Clock::duration d);

} // namespace SessionClock
