// The vDSP vector calls, element by element: they run on drivers' IO threads, so they allocate
// nothing and take no lock.
#include <vecLib/vDSP.h>

#include <cstring>

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
// Clang can then warn where a function so marked calls something that may block; where the
// attribute is unknown the macro expands to nothing and the code builds the same.
#define KORVALEN_NONBLOCKING [[clang::nonblocking]]
#endif
#endif
#ifndef KORVALEN_NONBLOCKING
#define KORVALEN_NONBLOCKING
#endif

namespace {

template <typename T>
void Clear(T* c, vDSP_Stride ic, vDSP_Length n) KORVALEN_NONBLOCKING
{
    for (vDSP_Length i = 0; i < n; ++i) {
        // The index turns signed before it meets the stride, so a negative stride walks backwards
        // from c instead of wrapping as unsigned.
        c[static_cast<vDSP_Stride>(i) * ic] = T(0);
    }
}

template <typename T>
void ScalarMultiply(const T* a, vDSP_Stride ia, const T* b, T* c, vDSP_Stride ic, vDSP_Length n) KORVALEN_NONBLOCKING
{
    // The factor is read once before any write, so c may cover the place b points to and later
    // elements still use the original value.
    const T factor = *b;
    for (vDSP_Length i = 0; i < n; ++i) {
        const auto k = static_cast<vDSP_Stride>(i);
        c[k * ic] = a[k * ia] * factor;
    }
}

template <typename T>
void Add(const T* a, vDSP_Stride ia, const T* b, vDSP_Stride ib, T* c, vDSP_Stride ic, vDSP_Length n) KORVALEN_NONBLOCKING
{
    for (vDSP_Length i = 0; i < n; ++i) {
        const auto k = static_cast<vDSP_Stride>(i);
        // Both inputs of an element are read before its result is written, so c may be a or b
        // itself with the same stride.
        c[k * ic] = a[k * ia] + b[k * ib];
    }
}

// ta and tc count elements, not bytes, from one row start to the next: with columns 2, ta 4 and tc
// 2, the rows at a[0] and a[4] land packed at c[0] and c[2].
template <typename T>
void Move(const T* a, T* c, vDSP_Length columns, vDSP_Length rows, vDSP_Length ta, vDSP_Length tc) KORVALEN_NONBLOCKING
{
    for (vDSP_Length row = 0; row < rows; ++row) {
        // memmove: a copy onto an overlapping part of the same buffer keeps its values.
        std::memmove(c + row * tc, a + row * ta, columns * sizeof(T));
    }
}

}  // namespace

extern "C" {

void vDSP_vclr(float* c, vDSP_Stride ic, vDSP_Length n) { Clear(c, ic, n); }
void vDSP_vclrD(double* c, vDSP_Stride ic, vDSP_Length n) { Clear(c, ic, n); }

void vDSP_vsmul(const float* a, vDSP_Stride ia, const float* b, float* c, vDSP_Stride ic, vDSP_Length n)
{
    ScalarMultiply(a, ia, b, c, ic, n);
}
void vDSP_vsmulD(const double* a, vDSP_Stride ia, const double* b, double* c, vDSP_Stride ic, vDSP_Length n)
{
    ScalarMultiply(a, ia, b, c, ic, n);
}

void vDSP_vadd(const float* a, vDSP_Stride ia, const float* b, vDSP_Stride ib, float* c, vDSP_Stride ic,
               vDSP_Length n)
{
    Add(a, ia, b, ib, c, ic, n);
}
void vDSP_vaddD(const double* a, vDSP_Stride ia, const double* b, vDSP_Stride ib, double* c, vDSP_Stride ic,
                vDSP_Length n)
{
    Add(a, ia, b, ib, c, ic, n);
}

void vDSP_mmov(const float* a, float* c, vDSP_Length m, vDSP_Length n, vDSP_Length ta, vDSP_Length tc)
{
    Move(a, c, m, n, ta, tc);
}
void vDSP_mmovD(const double* a, double* c, vDSP_Length m, vDSP_Length n, vDSP_Length ta, vDSP_Length tc)
{
    Move(a, c, m, n, ta, tc);
}

}  // extern "C"
