// The library's vector lanes and their dispatch: the vector types, the one way they are read and
// written, the inline macro of the vector bodies, and the table of vector kernels of each
// instruction set with the choice between them. Internal: not installed.
//
//     const VectorKernels& kernels = vectorKernels();   // the table of the current path
//     kernels.row(src, k, taps, dst, count, nullptr);   // dst[j] = sum over v of k[v] * src[j + v]
//
// A body is written once as templates over the lane types (correlation_spans.h,
// histogram_keys.h) and compiled once per instruction set by vector_kernels_body.h, which fills
// one VectorKernels table per set. Every table gives the same bits; they differ only in speed.
#ifndef LIBTESK_VECTOR_LANES_H
#define LIBTESK_VECTOR_LANES_H

#include "CMatrix.h"

#include <QtGlobal>

#include <cstddef>
#include <type_traits>
#include <utility>

// Forces the vector bodies into the per-instruction-set function that calls them, so that each
// is compiled for that function's target.
#define TESK_INLINE __attribute__((always_inline)) inline

// The internal units' names stay out of the library's exported symbols.
namespace tesk_detail __attribute__((visibility("hidden"))) {

// Vectors of doubles and of ints: D{} is all zeros, and a scalar times a vector multiplies every
// lane. Two double lanes fit the baseline's registers, four AVX2's, eight AVX-512's; the int
// vectors hold the truncations of a double vector. Vectors cross function boundaries only by
// reference or pointer: a 256-bit or 512-bit vector passed by value between functions of
// different sets would change the calling convention (compilers warn about it, or refuse).
typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));
typedef int IntLanes2 __attribute__((vector_size(8)));
typedef int IntLanes4 __attribute__((vector_size(16)));
typedef int IntLanes8 __attribute__((vector_size(32)));

// Vectors are read and written at any address through twins that need only their element's
// alignment and may alias the elements: a memcpy per vector would be merged with its neighbours
// into one block copy, which keeps the sums in memory rather than in registers.
template <typename V>
struct LanesAt;
template <>
struct LanesAt<Lanes2>
{
    typedef double type __attribute__((vector_size(16), aligned(8), may_alias));
};
template <>
struct LanesAt<Lanes4>
{
    typedef double type __attribute__((vector_size(32), aligned(8), may_alias));
};
template <>
struct LanesAt<Lanes8>
{
    typedef double type __attribute__((vector_size(64), aligned(8), may_alias));
};
template <>
struct LanesAt<IntLanes2>
{
    typedef int type __attribute__((vector_size(8), aligned(4), may_alias));
};
template <>
struct LanesAt<IntLanes4>
{
    typedef int type __attribute__((vector_size(16), aligned(4), may_alias));
};
template <>
struct LanesAt<IntLanes8>
{
    typedef int type __attribute__((vector_size(32), aligned(4), may_alias));
};

template <typename V, typename T>
TESK_INLINE void loadLanes(V& v, const T* p)
{
    v = *reinterpret_cast<const typename LanesAt<V>::type*>(p);
}

template <typename V, typename T>
TESK_INLINE void storeLanes(T* p, const V& v)
{
    *reinterpret_cast<typename LanesAt<V>::type*>(p) = v;
}

template <typename V, typename T, std::size_t... Lane>
TESK_INLINE void broadcastLanes(V& v, T x, std::index_sequence<Lane...>)
{
    v = V{(static_cast<void>(Lane), x)...};
}

// Every lane set to x, formed as one vector (which compilers turn into a single broadcast). GCC
// fills an eight-lane vector given lane by lane with one masked insertion a lane, but turns a
// shuffle of lane 0 into every lane into the broadcast.
template <typename V, typename T>
TESK_INLINE void broadcastLanes(V& v, T x)
{
#if defined(__clang__)
    broadcastLanes(v, x, std::make_index_sequence<sizeof(V) / sizeof(T)>());
#else
    typedef std::conditional_t<sizeof(T) == sizeof(long long), long long, int> Index;
    typedef Index Indices __attribute__((vector_size(sizeof(V))));
    v = __builtin_shuffle(V{x}, Indices{});
#endif
}

struct Quantiser;

// One set of the vector kernels, compiled for one instruction set.
struct VectorKernels
{
    // Correlation spans (see correlation_spans.h). The last argument of each, when not null,
    // multiplies every finished sum.
    void (*row)(const double*, const double*, int, double*, ptrdiff_t, const double*);
    // The same over a row and its twin (see rowSpanTwin)
    void (*rowTwin)(const double*, const double*, const double*, int, double*, ptrdiff_t,
                    const double*);
    void (*column)(const double* const*, const double*, int, double*, ptrdiff_t, const double*);
    // kGroup rows at once, kGroup - 1 .. kGroupTaps taps, each also written `twin` doubles
    // further on when `twin` is not 0; the last argument, when not null, names kGroup rows to
    // fetch into the cache for the next group (see columnSpanGroup)
    void (*columnGroup)(const double* const*, const double*, int, double* const*, ptrdiff_t,
                        ptrdiff_t, const double*, const double* const*);
    // The same for wideGroup rows at once (wideGroup - 1 .. kGroupTaps taps): where the set has
    // the registers for them, more outputs share every input row read.
    void (*columnGroupWide)(const double* const*, const double*, int, double* const*, ptrdiff_t,
                            ptrdiff_t, const double*, const double* const*);
    int wideGroup;
    void (*plane)(const double* const*, const double*, int, int, double*, ptrdiff_t,
                  const double*);
    // The histogram keys of one row (see histogram_keys.h): quantisers, their count, the row's
    // offset, its width, the keys.
    void (*rowKeys)(const Quantiser*, int, qint64, int, int*);
    // dst[i] = bytes[i] as a double, for 0 <= i < count (exact on every path).
    void (*bytesToDoubles)(const unsigned char*, double*, ptrdiff_t);
};

// Output rows formed together by a column group, the most a wide group forms, and the most taps
// such a group takes.
constexpr int kGroup = 4;
constexpr int kMaxGroup = 8;
constexpr int kGroupTaps = 64;

// What distinguishes the kernels of one instruction set: the lane types of doubles and of ints,
// how many vectors the row, column, column-group and plane spans keep in flight, whether the
// row span reads a row's twin (see rowSpanTwin), and the rows of its wide column group (kGroup to
// kMaxGroup) with the vectors of sums it keeps a row.
template <typename D, typename I, int RowBlock, int ColumnBlock, int GroupBlock, int PlaneBlock,
          bool ReadsTwin, int WideGroup = kGroup, int WideGroupBlock = GroupBlock>
struct KernelShape
{
    static_assert(WideGroup >= kGroup && WideGroup <= kMaxGroup, "a wide group of 4 to 8 rows");
    typedef D Doubles;
    typedef I Ints;
    static constexpr int rowBlock = RowBlock;
    static constexpr int columnBlock = ColumnBlock;
    static constexpr int groupBlock = GroupBlock;
    static constexpr int planeBlock = PlaneBlock;
    static constexpr bool readsTwin = ReadsTwin;
    static constexpr int wideGroup = WideGroup;
    static constexpr int wideGroupBlock = WideGroupBlock;
};

extern const VectorKernels baselineKernels;
#if defined(__x86_64__) || defined(__i386__)
#define TESK_HAVE_AVX2_PATH 1
extern const VectorKernels avx2Kernels;
#define TESK_HAVE_AVX512_PATH 1
extern const VectorKernels avx512Kernels;
#endif

// The processor's best path: VP_AVX512 when it has AVX-512F (and AVX2), else VP_AVX2 when it has
// AVX2, else VP_BASELINE.
VectorPath bestVectorPath();
// The path every vector kernel of the library runs on now, never VP_AUTO.
VectorPath currentVectorPath();
// Forces the path for the whole process; VP_AUTO returns to the best. A path the processor lacks
// is refused: false, and the path stays as it was.
bool forceVectorPath(VectorPath path);
// The kernels of the current path.
const VectorKernels& vectorKernels();

} // namespace tesk_detail

#endif
