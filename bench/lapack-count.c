/* Counts and times the LAPACK factorisations and inversions a process makes,
 * when loaded with LD_PRELOAD in front of the LAPACK library. R reads the
 * counters through .C("lapack_counts", ...) after dyn.load() of this file's
 * shared object (the preloaded copy is the one found). Used by floor.R. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <time.h>

enum { POTRF, POTRI, GETRF, GETRI, PBTRF, SYTRF, SYTRI, TRTRI, N_ROUTINES };
static int counts[N_ROUTINES];
static double seconds[N_ROUTINES];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

/* The next definition in the global scope (OpenBLAS's libblas.so.3 carries
 * LAPACK too), else the LAPACK library itself: R loads packages with local
 * scope, so a liblapack.so.3 that only they depend on is not global. */
static void *real(const char *name) {
  void *f = dlsym(RTLD_NEXT, name);
  if (!f) {
    void *lib = dlopen("liblapack.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen("liblapack.so.3", RTLD_NOW);
    if (lib) f = dlsym(lib, name);
  }
  return f;
}

#define TIMED(k, call) \
  do { double t0 = now(); call; seconds[k] += now() - t0; counts[k]++; } while (0)

typedef void (*potrf_t)(const char *, const int *, double *, const int *,
                        int *, size_t);
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda,
             int *info, size_t len) {
  static potrf_t f;
  if (!f) f = (potrf_t) real("dpotrf_");
  TIMED(POTRF, f(uplo, n, a, lda, info, len));
}
void dpotri_(const char *uplo, const int *n, double *a, const int *lda,
             int *info, size_t len) {
  static potrf_t f;
  if (!f) f = (potrf_t) real("dpotri_");
  TIMED(POTRI, f(uplo, n, a, lda, info, len));
}

typedef void (*getrf_t)(const int *, const int *, double *, const int *,
                        int *, int *);
void dgetrf_(const int *m, const int *n, double *a, const int *lda, int *ipiv,
             int *info) {
  static getrf_t f;
  if (!f) f = (getrf_t) real("dgetrf_");
  TIMED(GETRF, f(m, n, a, lda, ipiv, info));
}

typedef void (*getri_t)(const int *, double *, const int *, const int *,
                        double *, const int *, int *);
void dgetri_(const int *n, double *a, const int *lda, const int *ipiv,
             double *work, const int *lwork, int *info) {
  static getri_t f;
  if (!f) f = (getri_t) real("dgetri_");
  TIMED(GETRI, f(n, a, lda, ipiv, work, lwork, info));
}

typedef void (*pbtrf_t)(const char *, const int *, const int *, double *,
                        const int *, int *, size_t);
void dpbtrf_(const char *uplo, const int *n, const int *kd, double *ab,
             const int *ldab, int *info, size_t len) {
  static pbtrf_t f;
  if (!f) f = (pbtrf_t) real("dpbtrf_");
  TIMED(PBTRF, f(uplo, n, kd, ab, ldab, info, len));
}

typedef void (*sytrf_t)(const char *, const int *, double *, const int *,
                        int *, double *, const int *, int *, size_t);
void dsytrf_(const char *uplo, const int *n, double *a, const int *lda,
             int *ipiv, double *work, const int *lwork, int *info,
             size_t len) {
  static sytrf_t f;
  if (!f) f = (sytrf_t) real("dsytrf_");
  TIMED(SYTRF, f(uplo, n, a, lda, ipiv, work, lwork, info, len));
}

typedef void (*sytri_t)(const char *, const int *, double *, const int *,
                        const int *, double *, int *, size_t);
void dsytri_(const char *uplo, const int *n, double *a, const int *lda,
             const int *ipiv, double *work, int *info, size_t len) {
  static sytri_t f;
  if (!f) f = (sytri_t) real("dsytri_");
  TIMED(SYTRI, f(uplo, n, a, lda, ipiv, work, info, len));
}

typedef void (*trtri_t)(const char *, const char *, const int *, double *,
                        const int *, int *, size_t, size_t);
void dtrtri_(const char *uplo, const char *diag, const int *n, double *a,
             const int *lda, int *info, size_t l1, size_t l2) {
  static trtri_t f;
  if (!f) f = (trtri_t) real("dtrtri_");
  TIMED(TRTRI, f(uplo, diag, n, a, lda, info, l1, l2));
}

/* .C entry points: read (and then zero) the counters. */
void lapack_counts(int *out_counts, double *out_seconds, int *reset) {
  for (int k = 0; k < N_ROUTINES; ++k) {
    out_counts[k] = counts[k];
    out_seconds[k] = seconds[k];
    if (*reset) { counts[k] = 0; seconds[k] = 0.0; }
  }
}
