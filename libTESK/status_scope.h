// How a refusal reaches the caller's CStatus without being threaded through every internal call:
// a public overload that takes a CStatus* opens a StatusScope for the call, and every "ERROR: "
// line is written through a Refusal, which writes the line to aout exactly as before and hands
// its code and text to the open scopes. Scopes live on the stack of one call, so nothing of a
// status outlives the call that was given it. Internal: not installed.
//
//     CTesk* CSystem::computeHistogram(const CImage& image, int border, CStatus* status) const
//     {
//         const tesk_detail::StatusScope scope(status);
//         return computeHistogram(image, border);
//     }
//
//     tesk_detail::Refusal(SC_BAD_ARGUMENT) << "ERROR: the border must not be negative. " << Qt::endl;
#ifndef LIBTESK_STATUS_SCOPE_H
#define LIBTESK_STATUS_SCOPE_H

#include "CStatus.h"
#include "global.h"

#include <QString>
#include <QTextStream>

#include <memory>
#include <new>

namespace tesk_detail __attribute__((visibility("hidden"))) {

// Collects into `status` the first refusal of the call while it lives, or the exhaustion of memory
// whenever it comes; sets `status` to SC_OK when opened. A null `status` opens nothing. Scopes nest
// (an overload with a status calling another); each one takes what was written while it is open.
class StatusScope
{
public:
    explicit StatusScope(CStatus* status);
    ~StatusScope();
    StatusScope(const StatusScope&) = delete;
    StatusScope& operator=(const StatusScope&) = delete;

private:
    friend void recordRefusal(StatusCode code, const QString& message);
    CStatus* status;
    StatusScope* outer = nullptr;
    bool refused = false;
};

// Whether any scope is open, so that the text of a refusal is formed only when someone reads it.
bool statusWanted();
// Gives every open scope that has no refusal yet this one; SC_OUT_OF_MEMORY also replaces any
// other. Allocates nothing.
void recordRefusal(StatusCode code, const QString& message);

// One "ERROR: " line: every item goes to aout as `aout << item` would send it, and, while a scope
// is open, to a text formatted as aout formats numbers, which becomes the message (without its
// leading "ERROR: ") when the statement ends. A manipulator reaches aout; in the text it applies
// too, except the end of line and the flush. When the text cannot be formed for want of memory the
// refusal is recorded with what was formed. Never throws out of its destructor.
class Refusal
{
public:
    explicit Refusal(StatusCode code);
    ~Refusal();
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;

    template <typename Item>
    Refusal& operator<<(const Item& item)
    {
        aout << item;
        if (text && !failed) {
            try {
                *text << item;
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
        return *this;
    }
    Refusal& operator<<(QTextStream& (*manipulator)(QTextStream&));

private:
    StatusCode code;
    QString words;
    std::unique_ptr<QTextStream> text;   // null when no scope is open
    bool failed = false;
};

} // namespace tesk_detail

#endif
