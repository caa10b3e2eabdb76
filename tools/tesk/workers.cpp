#include "workers.h"

#include "console.h"

#include <QList>
#include <QMap>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tesk {

namespace {

// Frames on a worker's socket: the parent sends an item's index (int32, -1: stop); the worker
// answers with the index, the length of the result (uint32) and the result's bytes.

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

[[noreturn]] void serve(int fd, const detail::ByteWork& work)
{
    for (;;) {
        qint32 index = -1;
        if (!receiveAll(fd, reinterpret_cast<char*>(&index), sizeof index) || index < 0)
            break;
        const QByteArray result = work(index);
        const quint32 length = quint32(result.size());
        if (!sendAll(fd, reinterpret_cast<const char*>(&index), sizeof index)
            || !sendAll(fd, reinterpret_cast<const char*>(&length), sizeof length)
            || !sendAll(fd, result.constData(), size_t(result.size())))
            break;
    }
    // Leaves without running the parent's exit handlers or flushing its inherited buffers.
    _exit(0);
}

struct Worker
{
    pid_t pid = -1;
    int fd = -1;
    int item = -1;   // the item it is working on, -1 when idle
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
    Pool(const detail::ByteWork& work) : work(work) {}
    ~Pool()
    {
        for (Worker& worker : workers)
            retire(worker);
    }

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
            serve(sockets[1], work);
        }
        close(sockets[1]);
        Worker worker;
        worker.pid = pid;
        worker.fd = sockets[0];
        workers.append(worker);
        return true;
    }

    void retire(Worker& worker)
    {
        if (worker.fd >= 0) {
            const qint32 stop = -1;
            sendAll(worker.fd, reinterpret_cast<const char*>(&stop), sizeof stop);
            close(worker.fd);
            worker.fd = -1;
        }
        if (worker.pid > 0) {
            int status = 0;
            while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
            }
            worker.pid = -1;
        }
    }

    detail::ByteWork work;
    QList<Worker> workers;
};

} // namespace

namespace detail {

void runBytesInOrder(int count, int jobs, const ByteWork& work, const ByteDeliver& deliver, const ByteLost& lost)
{
    Pool pool(work);
    const int wanted = std::min(jobs, count);
    for (int i = 0; i < wanted; ++i)
        if (!pool.start())
            break;
    if (pool.workers.isEmpty()) {
        printError(QStringLiteral("cannot start worker processes (%1); working in this process")
                       .arg(QString::fromLocal8Bit(strerror(errno))));
        for (int i = 0; i < count; ++i)
            deliver(i, work(i));
        return;
    }

    QMap<int, QByteArray> done;
    int nextItem = 0;
    int nextDelivery = 0;
    auto assign = [&](Worker& worker) {
        const qint32 item = nextItem;
        // A worker that died while idle takes nothing; the item waits for the next one.
        if (item < count && sendAll(worker.fd, reinterpret_cast<const char*>(&item), sizeof item)) {
            worker.item = item;
            ++nextItem;
        }
    };
    for (Worker& worker : pool.workers)
        assign(worker);

    while (nextDelivery < count) {
        QList<pollfd> polled;
        QList<int> owners;
        for (int w = 0; w < pool.workers.size(); ++w)
            if (pool.workers[w].fd >= 0) {
                polled.append({pool.workers[w].fd, POLLIN, 0});
                owners.append(w);
            }
        if (polled.isEmpty()) {
            // Every worker is gone; whatever is left is done here.
            for (int i = nextItem; i < count; ++i)
                done.insert(i, work(i));
            nextItem = count;
        } else if (poll(polled.data(), nfds_t(polled.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            // The workers can no longer be waited for: they are stopped, and whatever has not
            // come back is done here, so that no item goes missing.
            for (Worker& worker : pool.workers)
                pool.retire(worker);
            for (int i = nextDelivery; i < count; ++i)
                if (!done.contains(i))
                    done.insert(i, work(i));
            nextItem = count;
        }
        for (int p = 0; p < polled.size(); ++p) {
            if (!(polled[p].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Worker& worker = pool.workers[owners[p]];
            // A worker sends each frame whole, so once its first byte is in the rest follows.
            qint32 item = -1;
            quint32 length = 0;
            QByteArray result;
            bool received = receiveAll(worker.fd, reinterpret_cast<char*>(&item), sizeof item)
                            && receiveAll(worker.fd, reinterpret_cast<char*>(&length), sizeof length);
            if (received) {
                result.resize(qsizetype(length));
                received = receiveAll(worker.fd, result.data(), size_t(length));
            }
            if (received) {
                done.insert(item, result);
                worker.item = -1;
                assign(worker);
                continue;
            }
            // The worker is gone: its item fails, and a new worker takes its place.
            close(worker.fd);
            worker.fd = -1;
            int status = 0;
            while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
            }
            worker.pid = -1;
            if (worker.item >= 0) {
                done.insert(worker.item, lost(describeStatus(status)));
                worker.item = -1;
            }
            if (nextItem < count && pool.start())
                assign(pool.workers.last());
        }
        while (done.contains(nextDelivery)) {
            deliver(nextDelivery, done.take(nextDelivery));
            ++nextDelivery;
        }
    }
}

} // namespace detail

} // namespace tesk
