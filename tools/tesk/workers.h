// Work on many items in worker processes, results handed on in item order.
//
//     tesk::runInOrder<PictureResult>(paths.size(), jobs,
//         [&](int i) { return computePicture(*system, paths[i], border, {}); },
//         [&](int i, const PictureResult& result) { print(paths[i], result); });
//
// The library is used from one thread at a time and its streams belong to the process, so the
// workers are processes: forked from this one, they share everything it holds at that moment (the
// system, histograms computed earlier) without copying it. Each worker is given one item at a time
// over a socket and sends back its result, written with the result type's QDataStream operators. A
// worker that dies costs the item it was working on, which gets Result::lost(why) instead, and is
// replaced.
#ifndef TESK_TOOL_WORKERS_H
#define TESK_TOOL_WORKERS_H

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QString>

#include <functional>

namespace tesk {

namespace detail {

using ByteWork = std::function<QByteArray(int index)>;
using ByteDeliver = std::function<void(int index, const QByteArray& bytes)>;
using ByteLost = std::function<QByteArray(const QString& why)>;

// The pool itself, on results already written as bytes. Precondition: jobs > 1 and count > 1.
void runBytesInOrder(int count, int jobs, const ByteWork& work, const ByteDeliver& deliver, const ByteLost& lost);

// Both ends of a socket run the same program, so any fixed version will do; it is fixed so that the
// bytes do not depend on Qt's default.
constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_0;

} // namespace detail

// Runs work(0) .. work(count - 1) and calls deliver for each, in index order, as soon as the results
// up to it are in. With jobs <= 1 (or a single item) everything runs in this process and no result
// is written out. Result must be default-constructible and copyable, with QDataStream operators <<
// and >>, and a static Result lost(const QString& why) making the result of an item whose worker
// died or whose bytes came back damaged.
template <typename Result>
void runInOrder(int count, int jobs, const std::function<Result(int index)>& work,
                const std::function<void(int index, const Result& result)>& deliver)
{
    if (jobs <= 1 || count <= 1) {
        for (int i = 0; i < count; ++i)
            deliver(i, work(i));
        return;
    }
    const auto encode = [](const Result& result) {
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(detail::streamVersion);
        stream << result;
        return bytes;
    };
    detail::runBytesInOrder(
        count, jobs, [&](int i) { return encode(work(i)); },
        [&](int i, const QByteArray& bytes) {
            QDataStream stream(bytes);
            stream.setVersion(detail::streamVersion);
            Result result;
            stream >> result;
            if (stream.status() != QDataStream::Ok)
                result = Result::lost(QStringLiteral("its result came back damaged from the worker process"));
            deliver(i, result);
        },
        [&](const QString& why) { return encode(Result::lost(why)); });
}

} // namespace tesk

#endif
