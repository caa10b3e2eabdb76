// Runs part of a test in a child process, where a limit on memory or on file size bites without
// touching the test runner, and hands back how the child ended.
//
//     const int status = exitStatusInChild([] {
//         limitAddressSpace(addressSpaceInUse() + (size_t(8) << 20));
//         CMatrix big(20000, 20000);
//         return big.data == nullptr ? 0 : 1;
//     });
//     EXPECT_EQ(status, 0);
//
// A body returns the child's exit status (0 to 255), or ends the child itself with _exit, which
// is the way out when the child has no memory left to unwind with. The child never returns into
// the test framework.
#ifndef TESK_TESTS_CHILDPROCESS_H
#define TESK_TESTS_CHILDPROCESS_H

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The sanitizer runtimes reserve a vast address space up front and abort when an allocation
// fails, so no limit on the address space can hold under them: the tests that need one skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESK_NO_ADDRESS_SPACE_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESK_NO_ADDRESS_SPACE_LIMIT 1
#endif
#endif

// What exitStatusInChild gives when there was no child, or it ended by a signal (an exception
// thrown out of the library ends it with abort).
constexpr int kChildDidNotExit = -100;

// The exit status of a body that returned without ending the child it was meant to end.
constexpr int kChildBodyReturned = 99;

// Runs `body` in a forked child and returns the child's exit status, or kChildDidNotExit.
template <typename Body>
int exitStatusInChild(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            ::_exit(kChildBodyReturned);
        } else {
            ::_exit(body());
        }
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return kChildDidNotExit;
    return WEXITSTATUS(status);
}

// The bytes of address space this process holds now; 0 when that cannot be read.
inline size_t addressSpaceInUse()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    unsigned long pages = 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    return read ? pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// For a child: no more than `bytes` of address space from now on. False when the limit was refused.
inline bool limitAddressSpace(size_t bytes)
{
    struct rlimit rl;
    ::getrlimit(RLIMIT_AS, &rl);
    rl.rlim_cur = static_cast<rlim_t>(bytes);
    return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

// For a child: files may not grow beyond `bytes`; a write past the limit fails with EFBIG instead
// of ending the process.
inline bool limitFileSize(rlim_t bytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

// Runs `body`, which returns 0 or a negative code as the library's writers do, in a child whose
// files may not grow beyond `limit` bytes, and returns the body's result, or kChildDidNotExit.
template <typename Body>
int inChildWithFileSizeLimit(rlim_t limit, Body body)
{
    const int status = exitStatusInChild([&] {
        limitFileSize(limit);
        return -body();
    });
    return status == kChildDidNotExit ? status : -status;
}

#ifndef TESK_NO_ADDRESS_SPACE_LIMIT
// Grows the stack by a generous amount now, so that it needs no new pages later.
inline void touchStack()
{
    volatile char pages[512 * 1024];
    for (size_t i = 0; i < sizeof pages; i += 4096)
        pages[i] = 1;
}

// For a child: uses up the memory that is left, so that every further allocation fails.
inline void exhaustMemory()
{
    touchStack();
    limitAddressSpace(addressSpaceInUse() + (size_t(1) << 20));
    static void* volatile last = nullptr;
    for (size_t size = size_t(1) << 20; size >= sizeof(void*);) {
        void* block = std::malloc(size);
        if (!block) {
            size /= 2;
            continue;
        }
        *static_cast<void**>(block) = last;
        last = block;
    }
}
#endif

#endif
