#pragma once

#include "platform/base/ansi.h"

#include <QString>
#include <QStringList>
#include <string>

// What the command line asks of a run. With no arguments: port 5001 on every
// address, the log in the window only.
struct TStartOptions
{
    std::string Port = "5001";
    std::string Addr = "0.0.0.0";
    bool Stdout = false;
    // What clients send and receive (--encoding), and the most bytes an
    // unfinished line may hold after a read (--line-limit; kNoLineLimit: none).
    TTextEncoding Encoding = TTextEncoding::Windows1252;
    static constexpr int kNoLineLimit = -1;
    int LineLimit = 80;
    // --port or --address was given: the caption names where it listens.
    bool ListenEndGiven = false;

    // For scripts
    bool Stdin = false;      // lines of standard input go to the client served
    bool Once = false;       // the run ends with the first client served
    bool Timestamps = false; // each line on standard output begins with its time
};

// The outcome of reading the command line: either a run with its options, or
// texts to print and a status to exit with (--help, --version, bad input).
struct TCommandLine
{
    bool Run = false;
    TStartOptions Options;
    int ExitStatus = 0;
    QString Output; // for standard output
    QString Errors; // for standard error
};

// Reads the arguments (the program's name first). Needs no application
// object, so that help and errors work without a display.
TCommandLine ParseCommandLine(const QStringList &arguments);
