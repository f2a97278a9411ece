#pragma once

#include <exception>
#include <string>

// The root of every failure this program raises. Messages are single-byte
// strings, as everywhere else; ClassName() is what the log lines show.
class Exception : public std::exception
{
public:
    explicit Exception(std::string message) : m_message(std::move(message)) {}

    virtual std::string ClassName() const { return "Exception"; }
    const std::string &Message() const { return m_message; }
    const char *what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Anything thrown that is not one of ours is reported under its own name.
std::string exceptionClassName(const std::exception &e);
std::string exceptionMessage(const std::exception &e);
