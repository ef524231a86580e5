/* Stand-in for vDSP: a few vector calls in single and double precision. Element i of a vector with
 * stride S is at index i * S (a stride may be negative, the pointer then naming the first element
 * used). Results may overwrite an input only when both are the same vector with the same stride. */
#pragma once

#include <stddef.h>

#if defined(__cplusplus)
extern "C" {
#endif

typedef unsigned long vDSP_Length;
typedef long vDSP_Stride;

#define KORVALEN_VDSP_EXPORT __attribute__((visibility("default")))

/* C[i] = 0 */
KORVALEN_VDSP_EXPORT void vDSP_vclr(float* __C, vDSP_Stride __IC, vDSP_Length __N);
KORVALEN_VDSP_EXPORT void vDSP_vclrD(double* __C, vDSP_Stride __IC, vDSP_Length __N);

/* C[i] = A[i] * B[0] */
KORVALEN_VDSP_EXPORT void vDSP_vsmul(const float* __A, vDSP_Stride __IA, const float* __B, float* __C,
                                     vDSP_Stride __IC, vDSP_Length __N);
KORVALEN_VDSP_EXPORT void vDSP_vsmulD(const double* __A, vDSP_Stride __IA, const double* __B, double* __C,
                                      vDSP_Stride __IC, vDSP_Length __N);

/* C[i] = A[i] + B[i] */
KORVALEN_VDSP_EXPORT void vDSP_vadd(const float* __A, vDSP_Stride __IA, const float* __B, vDSP_Stride __IB,
                                    float* __C, vDSP_Stride __IC, vDSP_Length __N);
KORVALEN_VDSP_EXPORT void vDSP_vaddD(const double* __A, vDSP_Stride __IA, const double* __B, vDSP_Stride __IB,
                                     double* __C, vDSP_Stride __IC, vDSP_Length __N);

/* Copies an M-column, N-row submatrix of A (TA columns per row) into C (TC columns per row); a
 * vector is copied as one row: vDSP_mmov(A, C, count, 1, count, count). */
KORVALEN_VDSP_EXPORT void vDSP_mmov(const float* __A, float* __C, vDSP_Length __M, vDSP_Length __N,
                                    vDSP_Length __TA, vDSP_Length __TC);
KORVALEN_VDSP_EXPORT void vDSP_mmovD(const double* __A, double* __C, vDSP_Length __M, vDSP_Length __N,
                                     vDSP_Length __TA, vDSP_Length __TC);

#if defined(__cplusplus)
}
#endif
