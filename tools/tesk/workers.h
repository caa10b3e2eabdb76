// Work on many items in worker processes, results handed on in item order.
//
//     tesk::runInOrder(paths.size(), jobs,
//         [&](int i) { return computePicture(*system, paths[i], border, {}).encode(); },
//         [&](int i, const QByteArray& bytes) { print(paths[i], PictureResult::decode(bytes)); },
//         [&](int i, const QString& why) { PictureResult r; r.error = why; return r.encode(); });
//
// The library is used from one thread at a time and its streams belong to the process, so the
// workers are processes: forked from this one, they share everything it holds at that moment (the
// system, histograms computed earlier) without copying it. Each worker is given one item at a time
// over a socket and sends back the bytes of its result. A worker that dies costs the item it was
// working on (`lost` makes that item's result) and is replaced.
#ifndef TESK_TOOL_WORKERS_H
#define TESK_TOOL_WORKERS_H

#include <QByteArray>
#include <QString>

#include <functional>

namespace tesk {

using Work = std::function<QByteArray(int index)>;
using Deliver = std::function<void(int index, const QByteArray& result)>;
using Lost = std::function<QByteArray(int index, const QString& why)>;

// Runs work(0) .. work(count - 1) and calls deliver for each, in index order, as soon as the
// results up to it are in. With jobs <= 1 (or a single item) everything runs in this process.
void runInOrder(int count, int jobs, const Work& work, const Deliver& deliver, const Lost& lost);

} // namespace tesk

#endif
