#include "status_scope.h"

#include <QIODevice>
#include <QLocale>

namespace tesk_detail {

namespace {

// The innermost open scope. Only ever points at a scope on the stack of the call in progress.
StatusScope* innermost = nullptr;

constexpr int kPrefixLength = 7;   // "ERROR: "

} // namespace

StatusScope::StatusScope(CStatus* status)
    : status(status)
{
    if (!status)
        return;
    status->code = SC_OK;
    status->message.clear();
    outer = innermost;
    innermost = this;
}

StatusScope::~StatusScope()
{
    if (status)
        innermost = outer;
}

bool statusWanted()
{
    return innermost != nullptr;
}

void recordRefusal(StatusCode code, const QString& message)
{
    // A copy of a QString shares its data: nothing is allocated, even when memory has run out.
    for (StatusScope* scope = innermost; scope; scope = scope->outer) {
        // Exhausted memory is a condition of the run, not of the request: it takes the place of an
        // earlier refusal, so that a caller learns of it whatever came first.
        if (scope->refused && !(code == SC_OUT_OF_MEMORY && scope->status->code != SC_OUT_OF_MEMORY))
            continue;
        scope->refused = true;
        scope->status->code = code;
        scope->status->message = message;
    }
}

Refusal::Refusal(StatusCode code)
    : code(code)
{
    if (!statusWanted())
        return;
    try {
        text.reset(new QTextStream(&words, QIODevice::WriteOnly));
        // The numbers as aout writes them; the layout (field width, padding) is not the words'.
        text->setIntegerBase(aout.integerBase());
        text->setNumberFlags(aout.numberFlags());
        text->setRealNumberNotation(aout.realNumberNotation());
        text->setRealNumberPrecision(aout.realNumberPrecision());
        text->setLocale(aout.locale());
    } catch (const std::bad_alloc&) {
        failed = true;
    }
}

Refusal::~Refusal()
{
    if (!statusWanted())
        return;
    try {
        if (text)
            text->flush();
        if (words.startsWith(QLatin1String("ERROR: ")))
            words.remove(0, kPrefixLength);
    } catch (const std::bad_alloc&) {
        words.clear();
    }
    recordRefusal(code, words);
}

Refusal& Refusal::operator<<(QTextStream& (*manipulator)(QTextStream&))
{
    aout << manipulator;
    if (text && !failed && manipulator != &Qt::endl && manipulator != &Qt::flush) {
        try {
            *text << manipulator;
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    return *this;
}

} // namespace tesk_detail
