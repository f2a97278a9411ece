/*
 * Turns the program's argument list into one result: options to run with, text to print, or an
 * error with an exit status. ParseCommandLine builds a table of rules, gives each rule's option to
 * the Qt parser, then walks the same table to fill the options. Text values go through small
 * strict readers that return nothing or false on bad input, and the first refusal ends the parse.
 * Nothing is printed and the process is not ended here; the caller acts on the result.
 */
#include "console/commandline.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <functional>
#include <arpa/inet.h>
#include <net/if.h>
#include <optional>
#include <vector>

namespace {

constexpr int kUsageError = 2;

// A whole decimal number from 1 to 65535, nothing else (no sign, no blanks).
std::optional<unsigned> portNumber(const QString &text)
{
    // Without this test empty text would skip the loop and be refused only by the lower bound.
    if (text.isEmpty())
        return std::nullopt;
    unsigned n = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // The bound is tested after each digit, so n is at most 65535 here and the new value at
        // most 655359: a long run of digits cannot overflow. Leading zeros pass, so "0080" gives
        // 80.
        n = n * 10 + unsigned(c.unicode() - u'0');
        if (n > 65535)
            return std::nullopt;
    }
    if (n < 1)
        return std::nullopt;
    return n;
}

// Four dotted decimals, each 0 to 255. A leading zero is refused: the
// resolver would read "010" as octal 8.
bool isDottedQuad(const QString &text)
{
    // split keeps empty parts, so "1..2.3" still has four; the test for an empty part below
    // refuses it.
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        // Three digits at most keep n within 999, so the sum below cannot overflow and one range
        // test after the loop is enough.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.front() == u'0'))
            return false;
        unsigned n = 0;
        for (QChar c : part) {
            if (c < u'0' || c > u'9')
                return false;
            n = n * 10 + unsigned(c.unicode() - u'0');
        }
        if (n > 255)
            return false;
    }
    return true;
}

// What inet_pton reads as an IPv6 address, optionally with a scope after
// "%" (an interface name or number, as in fe80::1%lo); whether the interface
// exists is for the listener to find out, as with any address.
bool isIPv6Address(const QString &text)
{
    // The first "%" divides address from scope. With none, percent is -1 and the whole text is the
    // address.
    const qsizetype percent = text.indexOf(u'%');
    const QString address = percent < 0 ? text : text.left(percent);
    if (percent >= 0) {
        const QString scope = text.mid(percent + 1);
        // IF_NAMESIZE counts the closing NUL, so a name must be shorter than it. A second "%" ends
        // up in the scope and is refused here.
        if (scope.isEmpty() || scope.size() >= IF_NAMESIZE || scope.contains(u'%') || scope.contains(u'/'))
            return false;
        // Only visible ASCII is let through, which leaves out blanks and control characters.
        for (QChar c : scope)
            if (c.unicode() < 0x21 || c.unicode() > 0x7E)
                return false;
    }
    // A NUL would end the text that inet_pton sees early.
    in6_addr parsed{};
    // Characters outside Latin-1 become "?" in the conversion, which inet_pton refuses. The
    // converted bytes live until the end of the full expression, long enough for the call.
    return !address.contains(QChar(0)) && ::inet_pton(AF_INET6, address.toLatin1().constData(), &parsed) == 1;
}

// The help text and the error text of --line-limit spell this number out, so change all three
// together.
constexpr int kMostLineLimit = 16777216;

// 1 to kMostLineLimit, digits only; or "none".
std::optional<int> lineLimit(const QString &text)
{
    // Tested before the digits, since the loop would refuse its letters. The match is exact:
    // "None" is an invalid value.
    if (text == u"none")
        return TStartOptions::kNoLineLimit;
    if (text.isEmpty())
        return std::nullopt;
    long long n = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // n is at most kMostLineLimit before each step, so neither this sum nor the final cast to
        // int can overflow.
        n = n * 10 + (c.unicode() - u'0');
        if (n > kMostLineLimit)
            return std::nullopt;
    }
    if (n < 1)
        return std::nullopt;
    return int(n);
}

TCommandLine usageError(const QString &program, const QString &line)
{
    TCommandLine result;
    result.ExitStatus = kUsageError;
    // The message is joined on, not passed through arg(), so a "%1" typed by the user stays as
    // typed.
    result.Errors = program + QStringLiteral(": ") + line + u'\n'
                  + QStringLiteral("Try '%1 --help' for more information.\n").arg(program);
    return result;
}

QString quoted(const QString &value)
{
    return u'\'' + value + u'\'';
}

// One option of a run: a flag that sets a member, or an option whose value
// read() takes into the options, failing on a value that is not valid;
// `expected` says what it takes, for the error line.
struct OptionRule
{
    QCommandLineOption option;
    // Set for a flag, null for an option with a value. ParseCommandLine chooses by this pointer
    // and calls read only when it is null, so a rule needs one of the two.
    bool TStartOptions::*flag = nullptr;
    std::function<bool(const QString &, TStartOptions &)> read = {};
    QString expected = {};
};

QCommandLineOption flagOption(const char *name, const char *description)
{
    return QCommandLineOption(QString::fromLatin1(name), QString::fromUtf8(description));
}

// The value name is what makes the parser expect a value; flagOption gives none.
QCommandLineOption valueOption(const char *name, const char *description, const char *valueName)
{
    return QCommandLineOption(QString::fromLatin1(name), QString::fromUtf8(description), QString::fromLatin1(valueName));
}

// In the order --help lists them.
std::vector<OptionRule> optionRules()
{
    // The order also decides which error is reported: with "--line-limit x --port 0" the port is
    // named, as its rule comes first.
    std::vector<OptionRule> rules;
    rules.push_back({valueOption("port", "The TCP port to listen on, 1 to 65535 (default 5001).", "N"), nullptr,
                     [](const QString &value, TStartOptions &o) {
                         const std::optional<unsigned> n = portNumber(value);
                         if (n) {
                             // Written back from the number, so "05001" is stored as "5001".
                             o.Port = std::to_string(*n);
                             o.ListenEndGiven = true;
                         }
                         return n.has_value();
                     },
                     QStringLiteral("a whole number from 1 to 65535")});
    rules.push_back({valueOption("address",
                                 "The local address to listen on: IPv4 in dotted-decimal form (default 0.0.0.0: every "
                                 "IPv4 address; 127.0.0.1 accepts local clients only) or IPv6 (:: every IPv4 and IPv6 "
                                 "address, ::1 IPv6 loopback only, fe80::1%lo with a scope).",
                                 "A"),
                     nullptr,
                     [](const QString &value, TStartOptions &o) {
                         if (!isDottedQuad(value) && !isIPv6Address(value))
                             return false;
                         // Kept as typed, including any scope.
                         o.Addr = value.toStdString();
                         // Either --port or --address sets this, so it tells a chosen end from one
                         // left at its defaults.
                         o.ListenEndGiven = true;
                         return true;
                     },
                     QStringLiteral("an IPv4 address, four dotted decimals from 0 to 255 such as 127.0.0.1, or an "
                                    "IPv6 address such as :: or ::1")});
    rules.push_back({flagOption("stdout", "Also write every log entry to standard output, as UTF-8 lines."),
                     &TStartOptions::Stdout});
    rules.push_back({valueOption("encoding",
                                 "How the bytes of lines are read and written: windows-1252 (the default), utf-8 or "
                                 "iso-8859-1.",
                                 "NAME"),
                     nullptr,
                     [](const QString &value, TStartOptions &o) {
                         const std::optional<TTextEncoding> e = textEncodingNamed(value);
                         if (e)
                             o.Encoding = *e;
                         return e.has_value();
                     },
                     QStringLiteral("windows-1252, utf-8 or iso-8859-1")});
    rules.push_back({valueOption("line-limit",
                                 "The most bytes an unfinished line may hold after a read before the client is closed, "
                                 "1 to 16777216 (default 80), or none (never closed for a long line).",
                                 "N"),
                     nullptr,
                     [](const QString &value, TStartOptions &o) {
                         const std::optional<int> n = lineLimit(value);
                         if (n)
                             o.LineLimit = *n;
                         return n.has_value();
                     },
                     QStringLiteral("a whole number from 1 to 16777216, or none")});
    // What a script drives the console with.
    rules.push_back({flagOption("stdin", "Send each line read from standard input to the client served, followed by CR LF."),
                     &TStartOptions::Stdin});
    rules.push_back({flagOption("once", "End, with exit status 0, once the first client served has disconnected."),
                     &TStartOptions::Once});
    rules.push_back({flagOption("timestamps",
                                "With --stdout: begin each line with the time of its entry (RFC 3339, local time, "
                                "milliseconds)."),
                     &TStartOptions::Timestamps});
    return rules;
}

} // namespace

TCommandLine ParseCommandLine(const QStringList &arguments)
{
    const QString program = arguments.isEmpty() ? QStringLiteral("pellum") : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A TCP server console for testing line-based clients: it serves one client at a time, logs\n"
        "every line the client sends, and sends the lines typed in its window."));
    // Not addHelpOption(): its --help-all lists Qt's own options, which this
    // program does not take (the QT_* environment variables do their work).
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays help on commandline options."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    const std::vector<OptionRule> rules = optionRules();
    for (const OptionRule &rule : rules)
        parser.addOption(rule.option);

    // parse() reports a failure by its return value, where process() would print and exit the
    // program itself.
    if (!parser.parse(arguments))
        return usageError(program, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usageError(program, QStringLiteral("Unexpected argument %1.").arg(quoted(parser.positionalArguments().first())));

    // Comes after unknown options and stray arguments are refused, but before values are read:
    // "--help --port 0" shows the help. With both options given, help wins.
    if (parser.isSet(help) || parser.isSet(version)) {
        TCommandLine result;
        if (parser.isSet(help)) {
            // Without an application object the parser cannot know the program's name.
            result.Output = parser.helpText().replace(QStringLiteral("<executable_name>"), program);
        } else {
            result.Output = QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion() + u'\n';
        }
        return result;
    }

    TCommandLine result;
    for (const OptionRule &rule : rules) {
        if (rule.flag) {
            // Assigned either way, so an absent flag becomes false whatever the member's default.
            result.Options.*rule.flag = parser.isSet(rule.option);
            continue;
        }
        // Every occurrence is checked and the last one stays: "--port 1 --port 2" gives 2, while
        // "--port 0 --port 2" is an error. The arg() with several strings replaces all markers in
        // one pass, so a value such as "%2" is shown unchanged.
        for (const QString &value : parser.values(rule.option))
            if (!rule.read(value, result.Options))
                return usageError(program, QStringLiteral("Invalid value %1 for '--%2': expected %3.")
                                               .arg(quoted(value), rule.option.names().first(), rule.expected));
    }
    // Waits until every rule has been applied, so the order of the two flags does not matter.
    if (result.Options.Timestamps && !result.Options.Stdout)
        return usageError(program, QStringLiteral("'--timestamps' goes with '--stdout': it stamps the lines written there."));

    // The one place Run is set; the help, version and error results return with it untouched.
    result.Run = true;
    return result;
}
