#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

class Exception;
class TWSocketClient;

using TObject = QObject;

enum TSocketState { wsInvalidState, wsOpened, wsBound, wsConnecting, wsConnected, wsAccepting, wsListening, wsClosed };

// Event types of the component pack: an object's handler bound at run time.
using TNotifyEvent = std::function<void(TObject *Sender)>;
using TDataAvailable = std::function<void(TObject *Sender, std::uint16_t Error)>;
using TLineLimitExceeded = std::function<void(TObject *Sender, int RcvdLength, bool &ClearData)>;
using TBgExceptionEvent = std::function<void(TObject *Sender, const Exception &E, bool &CanClose)>;
using TWSocketClientConnectEvent = std::function<void(TObject *Sender, TWSocketClient *Client, std::uint16_t Error)>;

// What becomes of an exception that escapes a handler. Each kind of event
// has one, named where it is raised.
enum class TFaultPolicy {
    // Dropped without a report: the data and line-limit handlers, so that
    // reading goes on, and the background-exception handlers, since nobody
    // is left to tell.
    Drop,
    // Ends the handling of the notification: it goes up to the
    // notification's guard, which reports it (client create and connect).
    Escape,
    // Held until the caller has finished the handling, then reported
    // (client disconnect: the client is freed all the same).
    Defer,
};

// What one raise tells its caller.
struct [[nodiscard]] TRaised
{
    // The guarded object outlived the handler. When false the caller touches
    // nothing of it and returns at once.
    bool alive = true;
    // Under Defer, what the handler threw.
    std::exception_ptr deferred;

    void rethrowDeferred() const
    {
        if (deferred)
            std::rethrow_exception(deferred);
    }
};

namespace netevents_detail {
template <class Handler>
bool assigned(const Handler &handler)
{
    if constexpr (std::is_constructible_v<bool, const Handler &>)
        return static_cast<bool>(handler);
    else
        return true;
}
} // namespace netevents_detail

// Whether an object still exists, for the raises that follow. One guard may
// serve several raises in a row on the same object (the lines of one read):
// it turns null when the object is destroyed, whenever it was made, and the
// first raise that finds it null ends the row, so it tells each raise what a
// guard of its own would have told it.
class TRaiseGuard
{
public:
    explicit TRaiseGuard(QObject *guarded) : m_guarded(guarded) {}
    bool alive() const { return !m_guarded.isNull(); }

private:
    QPointer<QObject> m_guarded;
};

// Raises one event: calls the handler, when one is assigned, applies the
// policy to whatever it throws, and tells whether the guarded object lived
// through it. A handler may destroy the raising object (by destroying its
// server), so this is where every raise checks, once, right after the
// handler. Guard the object the caller goes on with; a client never outlives
// its server, so guarding the client guards both.
template <class Handler, class... Args>
TRaised raiseEvent(const TRaiseGuard &guard, TFaultPolicy policy, const Handler &handler, Args &&...args)
{
    TRaised raised;
    if (netevents_detail::assigned(handler)) {
        try {
            std::invoke(handler, std::forward<Args>(args)...);
        } catch (...) {
            if (policy == TFaultPolicy::Escape)
                throw;
            if (policy == TFaultPolicy::Defer)
                raised.deferred = std::current_exception();
        }
    }
    raised.alive = guard.alive();
    return raised;
}

// The same, with a guard of its own.
template <class Handler, class... Args>
TRaised raiseEvent(QObject *guarded, TFaultPolicy policy, const Handler &handler, Args &&...args)
{
    return raiseEvent(TRaiseGuard(guarded), policy, handler, std::forward<Args>(args)...);
}

// One notification's handling: an exception that escapes it goes to the
// component's background-exception processing, unless the handling has
// destroyed the component.
template <class Component, class Work>
void guardNotification(Component *component, const Work &work, void (Component::*report)(const std::exception &))
{
    const QPointer<Component> alive(component);
    try {
        work();
    } catch (const std::exception &e) {
        if (alive)
            (component->*report)(e);
    }
}
