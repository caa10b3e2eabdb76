#include "workers.h"

#include "console.h"

#include <QList>
#include <QMap>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tesk {

namespace {

// Frames on a worker's socket. The parent sends a Request; a count of 0 stops the worker. The
// worker answers each request, in order, with a Reply followed by `size` bytes: for each item the
// length of its result (uint32) and the result's bytes, then the costs of the items it was asked to
// look at (double each). An answer is sent at once and read at once, so that a batch of small
// results costs the parent one receive, not two per item. Both ends are the same program, so the
// structures travel as they lie in memory.
struct Request
{
    qint32 first;
    qint32 count;
    qint32 lookFirst;   // items whose cost the worker finds out after its batch
    qint32 lookCount;
};

struct Reply
{
    qint32 first;
    qint32 count;
    qint64 nanoseconds;   // what the batch took, looking at costs not included
    qint32 lookFirst;
    qint32 lookCount;
    quint64 size;
};

// What a batch should take: long enough that its round trip is a small part of it, short enough
// that the last batches leave no worker idle for long.
constexpr double batchNanoseconds = 4e6;

// Batches sent to a worker before its first answer comes back: while the parent reads one answer
// the worker is already on its next batch. Only short batches are queued so: a long one queued
// behind another could leave a worker idle at the end while it waits.
constexpr int batchesAhead = 2;

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

bool receiveAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t got = recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

template <typename T>
void append(QByteArray& bytes, const T& value)
{
    bytes.append(reinterpret_cast<const char*>(&value), qsizetype(sizeof value));
}

template <typename T>
bool receiveValue(int fd, T& value)
{
    return receiveAll(fd, reinterpret_cast<char*>(&value), sizeof value);
}

qint64 nanosecondsNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

[[noreturn]] void serve(int fd, const detail::ByteWork& work, const detail::ItemCost& cost)
{
    for (;;) {
        Request request{};
        if (!receiveValue(fd, request) || request.first < 0 || request.count <= 0)
            break;
        const qint64 started = nanosecondsNow();
        QByteArray payload;
        for (qint32 i = 0; i < request.count; ++i) {
            const QByteArray result = work(request.first + i);
            append(payload, quint32(result.size()));
            payload.append(result);
        }
        const qint64 nanoseconds = nanosecondsNow() - started;
        for (qint32 i = 0; i < request.lookCount; ++i)
            append(payload, cost(request.lookFirst + i));
        QByteArray reply;
        append(reply, Reply{request.first, request.count, nanoseconds, request.lookFirst, request.lookCount,
                            quint64(payload.size())});
        reply.append(payload);
        if (!sendAll(fd, reply.constData(), size_t(reply.size())))
            break;
    }
    // Leaves without running the parent's exit handlers or flushing its inherited buffers.
    _exit(0);
}

// Consecutive items handed to one worker, with what they were estimated to cost.
struct Batch
{
    int first = -1;
    int count = 0;   // 0: no batch
    double cost = 0.0;
    bool retry = false;   // a single item on its second chance
    int lookFirst = 0;
    int lookCount = 0;
};

struct Worker
{
    pid_t pid = -1;
    int fd = -1;
    QList<Batch> batches;   // sent and not answered yet, in the order sent
};

QString describeStatus(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("the worker process computing it was killed by signal %1 (%2)")
            .arg(WTERMSIG(status))
            .arg(QString::fromLocal8Bit(strsignal(WTERMSIG(status))));
    if (WIFEXITED(status))
        return QStringLiteral("the worker process computing it stopped with status %1").arg(WEXITSTATUS(status));
    return QStringLiteral("the worker process computing it stopped");
}

class Pool
{
public:
    Pool(const detail::ByteWork& work, const detail::ItemCost& cost) : work(work), cost(cost) {}
    ~Pool() { retireAll(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // False when no worker could be started.
    bool start()
    {
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
            return false;
        flushAll();
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            close(sockets[0]);
            close(sockets[1]);
            return false;
        }
        if (pid == 0) {
            // A run that ends early (its reader gone, its output lost) takes its workers with it
            // rather than leaving them to finish pictures nobody will receive.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            close(sockets[0]);
            // The other workers' sockets must not stay open here, or their ends would not close
            // when those workers die.
            for (const Worker& other : workers)
                if (other.fd >= 0)
                    close(other.fd);
            serve(sockets[1], work, cost);
        }
        close(sockets[1]);
        Worker worker;
        worker.pid = pid;
        worker.fd = sockets[0];
        workers.append(worker);
        return true;
    }

    // Closes the socket and waits for the process; returns its wait status.
    static int bury(Worker& worker)
    {
        if (worker.fd >= 0) {
            close(worker.fd);
            worker.fd = -1;
        }
        int status = 0;
        if (worker.pid > 0) {
            while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
            }
            worker.pid = -1;
        }
        return status;
    }

    // Every worker stopped and removed. All are told first and waited for after, so that they
    // take their leave (giving back their copy of this process's memory) together.
    void retireAll()
    {
        for (Worker& worker : workers) {
            if (worker.fd >= 0) {
                const Request stop{0, 0, 0, 0};
                sendAll(worker.fd, reinterpret_cast<const char*>(&stop), sizeof stop);
                close(worker.fd);
                worker.fd = -1;
            }
        }
        for (Worker& worker : workers)
            bury(worker);
        workers.clear();
    }

    detail::ByteWork work;
    detail::ItemCost cost;
    QList<Worker> workers;
};

// Which items are handed out next: those to be tried again first, alone, then consecutive batches
// of fresh items whose estimated time fills a batch. The costs of the items ahead are found out by
// the workers, each after its batch, so that the parent does not look at every file itself.
class Schedule
{
public:
    Schedule(int count, int jobs, const detail::ItemCost& cost)
        : count(count), jobs(jobs), cost(cost), known(cost ? count : 0, -1.0)
    {
    }

    bool hasWork() const { return hasRetries() || nextItem < count; }
    bool hasRetries() const { return !retries.empty(); }

    // The item waiting longest for its second chance, alone.
    Batch takeRetry()
    {
        Batch batch;
        batch.first = *retries.begin();
        batch.count = 1;
        batch.cost = costOf(batch.first);
        batch.retry = true;
        retries.erase(retries.begin());
        return batch;
    }

    // The next batch of fresh items; an empty one when none is left.
    Batch takeFresh()
    {
        Batch batch;
        if (nextItem >= count)
            return batch;
        // Until a batch has come back there is nothing to convert costs to time: one item each.
        // Towards the end batches shrink, so that the workers finish together.
        const int largest = std::max(1, (count - nextItem) / (2 * jobs * batchesAhead));
        double budget = 0.0;
        if (measuredBatches > 0)
            budget = measuredCost > 0.0 && measuredNanoseconds > 0.0
                         ? batchNanoseconds * measuredCost / measuredNanoseconds
                         : std::numeric_limits<double>::infinity();
        batch.first = nextItem;
        while (batch.count < largest && nextItem < count) {
            const double itemCost = costOf(nextItem);
            if (batch.count > 0 && batch.cost + itemCost > budget)
                break;
            batch.cost += itemCost;
            ++batch.count;
            ++nextItem;
        }
        // The costs to find out next: somewhat more items than this batch takes, so that finding
        // out stays ahead of handing out.
        if (cost) {
            lookedUpTo = std::max(lookedUpTo, nextItem);
            if (lookedUpTo < count && lookedUpTo - nextItem < 4 * jobs * batchesAhead * std::max(batch.count, 8)) {
                batch.lookFirst = lookedUpTo;
                batch.lookCount = std::min(count - lookedUpTo, 2 * std::max(batch.count, 8));
                lookedUpTo += batch.lookCount;
            }
        }
        return batch;
    }

    // What the batches are expected to take; infinite until one has come back.
    double expectedNanoseconds(const QList<Batch>& batches) const
    {
        if (measuredBatches == 0 || measuredCost <= 0.0)
            return std::numeric_limits<double>::infinity();
        double cost = 0.0;
        for (const Batch& batch : batches)
            cost += batch.cost;
        return cost * (measuredNanoseconds / measuredCost);
    }

    // A batch came back: how long it took calibrates the batches after it, and the costs the
    // worker found out are kept.
    void finished(const Batch& batch, qint64 nanoseconds, const double* costs)
    {
        measuredCost += batch.cost;
        measuredNanoseconds += double(std::max<qint64>(nanoseconds, 0));
        ++measuredBatches;
        for (int i = 0; i < batch.lookCount; ++i)
            if (known[size_t(batch.lookFirst + i)] < 0.0)
                known[size_t(batch.lookFirst + i)] = usable(costs[i]);
    }

    // A batch was lost with its worker. Returns the items that have already had their second
    // chance; the others are queued to be tried again.
    QList<int> lost(const Batch& batch)
    {
        QList<int> twice;
        for (int i = batch.first; i < batch.first + batch.count; ++i) {
            if (triedAgain.contains(i)) {
                twice.append(i);
            } else {
                triedAgain.insert(i);
                retries.insert(i);
            }
        }
        return twice;
    }

    // Every item not handed out yet, in order; the schedule is then empty.
    QList<int> drain()
    {
        QList<int> items(retries.begin(), retries.end());
        retries.clear();
        for (; nextItem < count; ++nextItem)
            items.append(nextItem);
        std::sort(items.begin(), items.end());
        return items;
    }

private:
    static double usable(double value) { return std::isfinite(value) && value > 0.0 ? value : 0.0; }

    // The cost the workers found out, or else asked for here.
    double costOf(int item)
    {
        if (!cost)
            return 1.0;
        double& value = known[size_t(item)];
        if (value < 0.0)
            value = usable(cost(item));
        return value;
    }

    int count;
    int jobs;
    detail::ItemCost cost;
    std::vector<double> known;   // -1: not known yet
    int lookedUpTo = 0;          // the items before it have been given to a worker to look at
    int nextItem = 0;
    std::set<int> retries;
    QSet<int> triedAgain;
    double measuredCost = 0.0;
    double measuredNanoseconds = 0.0;
    int measuredBatches = 0;
};

// Reads a worker's answer to its oldest batch into `done`, with the time it took and the costs it
// found out; false when the worker is gone or its answer does not match the batch.
bool receiveBatch(const Worker& worker, QMap<int, QByteArray>& done, qint64& nanoseconds, std::vector<double>& costs)
{
    const Batch& batch = worker.batches.constFirst();
    Reply reply{};
    if (!receiveValue(worker.fd, reply) || reply.first != batch.first || reply.count != batch.count
        || reply.lookFirst != batch.lookFirst || reply.lookCount != batch.lookCount
        || reply.size > quint64(std::numeric_limits<qsizetype>::max()))
        return false;
    QByteArray payload(qsizetype(reply.size), Qt::Uninitialized);
    if (!receiveAll(worker.fd, payload.data(), size_t(reply.size)))
        return false;
    QList<QByteArray> results;
    qsizetype at = 0;
    for (qint32 i = 0; i < reply.count; ++i) {
        quint32 length = 0;
        if (payload.size() - at < qsizetype(sizeof length))
            return false;
        std::memcpy(&length, payload.constData() + at, sizeof length);
        at += qsizetype(sizeof length);
        if (payload.size() - at < qsizetype(length))
            return false;
        results.append(payload.mid(at, qsizetype(length)));
        at += qsizetype(length);
    }
    if (payload.size() - at != qsizetype(sizeof(double)) * reply.lookCount)
        return false;
    costs.resize(size_t(reply.lookCount));
    if (reply.lookCount > 0)
        std::memcpy(costs.data(), payload.constData() + at, sizeof(double) * size_t(reply.lookCount));
    for (qint32 i = 0; i < reply.count; ++i)
        done.insert(reply.first + i, results[i]);
    nanoseconds = reply.nanoseconds;
    return true;
}

} // namespace

QString damagedResultReason()
{
    return QStringLiteral("its result came back damaged from the worker process");
}

namespace detail {

void runBytesInOrder(int count, int jobs, const ByteWork& work, const ItemCost& cost, const ByteDeliver& deliver,
                     const Waiting& waiting, const ByteLost& lost)
{
    Pool pool(work, cost);
    const int wanted = std::min(jobs, count);
    for (int i = 0; i < wanted; ++i)
        if (!pool.start())
            break;
    if (pool.workers.isEmpty()) {
        printError(QStringLiteral("cannot start worker processes (%1); working in this process")
                       .arg(QString::fromLocal8Bit(strerror(errno))));
        for (int i = 0; i < count; ++i) {
            deliver(i, work(i));
            if (waiting)
                waiting();
        }
        return;
    }

    Schedule schedule(count, int(pool.workers.size()), cost);
    QMap<int, QByteArray> done;
    // Why each item waiting for its second chance lost its first, for when it cannot have one.
    QMap<int, QString> firstLoss;
    int nextDelivery = 0;
    // An item on its second chance goes to a worker with nothing else to do and nothing is queued
    // behind it, so that if it kills that worker too, it takes no other item with it. While such
    // items wait, workers are not given fresh batches ahead, so that they soon have nothing to do.
    auto feed = [&](Worker& worker) {
        while (worker.batches.size() < batchesAhead) {
            Batch batch;
            if (schedule.hasRetries()) {
                if (!worker.batches.isEmpty())
                    break;
                batch = schedule.takeRetry();
            } else if (!worker.batches.isEmpty()
                       && (worker.batches.constLast().retry
                           || schedule.expectedNanoseconds(worker.batches) >= batchNanoseconds)) {
                break;
            } else {
                batch = schedule.takeFresh();
                if (batch.count == 0)
                    break;
            }
            const Request request{batch.first, batch.count, batch.lookFirst, batch.lookCount};
            // A worker that died meanwhile fails here; its batches are lost with it when its
            // socket reports the death.
            sendAll(worker.fd, reinterpret_cast<const char*>(&request), sizeof request);
            worker.batches.append(batch);
            if (batch.retry)
                break;
        }
    };
    // Whatever has not come back is done in this process, so that no item goes missing; an item
    // that already killed a worker is not run here, where it would take the whole tool with it.
    auto doHere = [&](int i) {
        if (!done.contains(i) && i >= nextDelivery)
            done.insert(i, firstLoss.contains(i) ? lost(firstLoss.value(i)) : work(i));
    };
    auto finishHere = [&]() {
        for (const Worker& worker : pool.workers)
            for (const Batch& batch : worker.batches)
                for (int i = batch.first; i < batch.first + batch.count; ++i)
                    doHere(i);
        pool.retireAll();
        for (int i : schedule.drain())
            doHere(i);
    };
    for (Worker& worker : pool.workers)
        feed(worker);

    std::vector<double> costs;
    while (nextDelivery < count) {
        QList<pollfd> polled;
        for (const Worker& worker : pool.workers)
            polled.append({worker.fd, POLLIN, 0});
        if (polled.isEmpty()) {
            finishHere();
        } else if (poll(polled.data(), nfds_t(polled.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            // The workers can no longer be waited for.
            finishHere();
            polled.clear();
        }
        for (qsizetype p = 0; p < polled.size(); ++p) {
            if (!(polled[p].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Worker& worker = pool.workers[p];
            // A worker sends each answer whole, so once its first byte is in the rest follows.
            qint64 nanoseconds = 0;
            if (!worker.batches.isEmpty() && receiveBatch(worker, done, nanoseconds, costs)) {
                const Batch batch = worker.batches.takeFirst();
                schedule.finished(batch, nanoseconds, costs.data());
                for (int i = batch.first; i < batch.first + batch.count; ++i)
                    firstLoss.remove(i);
                feed(worker);
                continue;
            }
            // The worker is gone (or spoke out of turn, and is stopped): its batches are tried again.
            kill(worker.pid, SIGKILL);
            const QString why = describeStatus(Pool::bury(worker));
            for (const Batch& batch : worker.batches) {
                for (int i : schedule.lost(batch))
                    done.insert(i, lost(why + QStringLiteral(", also when tried again on a fresh worker")));
                for (int i = batch.first; i < batch.first + batch.count; ++i)
                    if (!done.contains(i))
                        firstLoss.insert(i, why);
            }
            pool.workers.removeAt(p);
            // The workers after it have moved down one place: the rest of this round is polled again.
            if (schedule.hasWork() && pool.start())
                feed(pool.workers.last());
            break;
        }
        bool delivered = false;
        while (done.contains(nextDelivery)) {
            deliver(nextDelivery, done.take(nextDelivery));
            ++nextDelivery;
            delivered = true;
        }
        if (delivered && waiting)
            waiting();
    }
}

ResultStream::ResultStream(QIODevice::OpenMode mode)
{
    // Nobody listens to the device; its signals would only be looked up.
    device.blockSignals(true);
    device.open(mode);
    stream.setDevice(&device);
    stream.setVersion(streamVersion);
}

void ResultStream::start()
{
    device.buffer().resize(0);
    device.seek(0);
    stream.resetStatus();
}

void ResultStream::start(const QByteArray& bytes)
{
    const QIODevice::OpenMode mode = device.openMode();
    device.close();
    device.setData(bytes);
    device.open(mode);
    stream.resetStatus();
}

} // namespace detail

} // namespace tesk
