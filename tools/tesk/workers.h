// Work on many items in worker processes, results handed on in item order.
//
//     tesk::runInOrder<PictureResult>(paths.size(), jobs,
//         [&](int i) { return computePicture(*system, paths[i], border, {}, {}); },
//         [&](int i, const PictureResult& result) { print(paths[i], result); });
//
// The library is used from one thread at a time and its streams belong to the process, so the
// workers are processes: forked from this one, they share everything it holds at that moment (the
// system, histograms computed earlier) without copying it. Each worker is handed a batch of
// consecutive items over a socket and sends back their results together, written with the result
// type's QDataStream operators. A batch is sized so that it takes a few milliseconds: the items'
// costs (cost(i), for instance a picture's file size) are converted to time by what the batches so
// far took, so that small pictures travel by the hundred and a large one alone, and the round trip
// stays a small part of the work.
//
// A worker that dies (killed from outside, by the out-of-memory killer, or by its item) is replaced,
// and each item of its batch is tried once more, alone, on a worker of its own. Only an item that
// kills a worker again gets Result::lost(why), so an item that crashes every time costs two
// workers and no loop.
#ifndef TESK_TOOL_WORKERS_H
#define TESK_TOOL_WORKERS_H

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QString>

#include <functional>

namespace tesk {

// Why a result whose bytes came back from a worker unreadable, or naming what is not there, is lost.
QString damagedResultReason();

namespace detail {

using ByteWork = std::function<QByteArray(int index)>;
using ByteDeliver = std::function<void(int index, const QByteArray& bytes)>;
using ByteLost = std::function<QByteArray(const QString& why)>;
using ItemCost = std::function<double(int index)>;
using Waiting = std::function<void()>;

// The pool itself, on results already written as bytes. An empty `cost` gives every item the same.
// Precondition: jobs > 1 and count > 1; cost(i), when given, is finite and from 0 up.
void runBytesInOrder(int count, int jobs, const ByteWork& work, const ItemCost& cost, const ByteDeliver& deliver,
                     const Waiting& waiting, const ByteLost& lost);

// Both ends of a socket run the same program, so any fixed version will do; it is fixed so that the
// bytes do not depend on Qt's default.
constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_0;

// A QDataStream on a buffer used for one result after another: written from its start, or read
// from bytes given. Not copyable.
class ResultStream
{
public:
    explicit ResultStream(QIODevice::OpenMode mode);
    ResultStream(const ResultStream&) = delete;
    ResultStream& operator=(const ResultStream&) = delete;

    // Before writing a result: what was written before is dropped, its room kept.
    void start();
    // Before reading a result from `bytes`.
    void start(const QByteArray& bytes);
    // What was written since start().
    QByteArray bytes() const { return device.data(); }

    QDataStream stream;

private:
    QBuffer device;
};

} // namespace detail

// Runs work(0) .. work(count - 1) and calls deliver for each, in index order, as soon as the results
// up to it are in. With jobs <= 1 (or a single item) everything runs in this process and no result
// is written out. Result must be default-constructible and copyable, with QDataStream operators <<
// and >>, and a static Result lost(const QString& why) making the result of an item that killed two
// workers or whose bytes came back damaged. `cost`, when given, tells how much work each item is
// compared with the others (any unit, finite, from 0 up); without it every item counts the same.
// `waiting`, when given, is called whenever no further result is at hand at once (after each item
// when working in this process), so that what deliver gathered can be written out in one piece
// without holding it back while the next results are computed.
template <typename Result>
void runInOrder(int count, int jobs, const std::function<Result(int index)>& work,
                const std::function<void(int index, const Result& result)>& deliver,
                const detail::ItemCost& cost = {}, const detail::Waiting& waiting = {})
{
    if (jobs <= 1 || count <= 1) {
        for (int i = 0; i < count; ++i) {
            deliver(i, work(i));
            if (waiting)
                waiting();
        }
        return;
    }
    // One stream each way for all the results: a stream made on a byte array makes a device of
    // its own, which for small results costs as much as the writing.
    detail::ResultStream written(QIODevice::WriteOnly);
    const auto encode = [&](const Result& result) {
        written.start();
        written.stream << result;
        return written.bytes();
    };
    detail::ResultStream read(QIODevice::ReadOnly);
    detail::runBytesInOrder(
        count, jobs, [&](int i) { return encode(work(i)); }, cost,
        [&](int i, const QByteArray& bytes) {
            read.start(bytes);
            Result result;
            read.stream >> result;
            if (read.stream.status() != QDataStream::Ok)
                result = Result::lost(damagedResultReason());
            deliver(i, result);
        },
        waiting, [&](const QString& why) { return encode(Result::lost(why)); });
}

} // namespace tesk

#endif
