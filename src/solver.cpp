// Second-order solver for the l1-penalised Gaussian log-likelihood:
//   minimise f(X) = tr(S X) + sum_ij Lambda_ij |X_ij| - log det X.
// Newton directions come from a closed form at the diagonal start and from
// randomised coordinate descent afterwards; steps from an Armijo line search
// in which one Cholesky factorisation per trial tests positive definiteness
// and yields log det.
//
// Every floating-point expression is written in the grouping that fixes its
// rounding, and loops run in a fixed order: which entries enter the free set
// and how many random numbers are drawn depend on the last bits.

// A fused multiply-add would round differently from the written expression.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "solver.h"

#include <R_ext/Random.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Objective or subgradient size that is not known or not usable yet.
constexpr double kUnknown = 1e15;
// Floor for factor diagonals when the objective is re-evaluated.
constexpr double kLogDetFloor = 1e-6;
// Largest number of step sizes the line search tries: 1, 1/2, ..., 2^-19.
constexpr int kMaxTrials = 20;
// Sufficient-decrease constant of the Armijo rule.
constexpr double kArmijo = 0.001;
// Relative change of the objective below which the iterations stop.
constexpr double kRelativeChange = 1e-8;
// Sweeps stop once a sweep changes D by at most this share of its l1 size.
constexpr double kSweepChange = 0.05;
// Coordinate updates between two looks for a user interrupt: a few
// milliseconds of work at p = 2000, and a negligible share of it.
constexpr std::size_t kInterruptEvery = 4096;

// Asks for huge pages under the whole 2 MiB pages inside n doubles at data,
// storage that is about to be written in full. Coordinate descent reads
// columns and single entries of the p x p matrices at random, and with 4 KiB
// pages nearly every such read misses the TLB. The content is dropped first,
// so that the writes to come fault in fresh huge pages even where the
// allocator hands back memory touched before. Advice only: where it is
// refused the storage works as it is.
void advise_huge_pages(double *data, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t(1) << 21;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + n * sizeof(double)) & ~(kHugePage - 1);
  if (end > begin) {
    void *interior = reinterpret_cast<void *>(begin);
    if (madvise(interior, end - begin, MADV_HUGEPAGE) == 0) {
      madvise(interior, end - begin, MADV_DONTNEED);
    }
  }
#else
  (void)data;
  (void)n;
#endif
}

// Storage for a rows x cols matrix that the caller fills, on huge pages.
arma::mat unfilled_matrix(arma::uword rows, arma::uword cols) {
  arma::mat M(rows, cols, arma::fill::none);
  advise_huge_pages(M.memptr(), M.n_elem);
  return M;
}

// Moves a matrix that Armadillo has allocated and filled into storage from
// unfilled_matrix().
void move_to_huge_pages(arma::mat &M) {
  arma::mat copy = unfilled_matrix(M.n_rows, M.n_cols);
  if (M.n_elem > 0) {
    std::memcpy(copy.memptr(), M.memptr(), M.n_elem * sizeof(double));
  }
  M.swap(copy);
}

// State shared by the phases of one solve. All storage is acquired here, on
// entry, and released when the state goes out of scope, on every exit.
struct QuicState {
  QuicState(int p, const arma::mat &S, const arma::mat &Lambda);

  const int p;
  const arma::mat &S;
  const arma::mat &Lambda;

  arma::mat X;  // current iterate, exactly symmetric
  arma::mat W;  // inverse of X
  arma::mat D;  // Newton direction, symmetric once complete
  // D * W, kept up to date during coordinate descent; one row more than D,
  // a scratch row that takes the second addition of a diagonal pair.
  arma::mat U;

  // Free set: pairs (free_rows[k], free_cols[k]) of the lower triangle.
  // Reserved to the whole lower triangle so that rebuilding never reallocates.
  std::vector<std::uint32_t> free_rows;
  std::vector<std::uint32_t> free_cols;

  double f_x = 0.0;
  double f_prev = kUnknown;
  double l1_x = 0.0;
  double tr_sx = 0.0;
  double subgrad = kUnknown;
  double norm_d = 0.0;
  int newton_iter = 0;

  // The passes over the lower triangle go row by row, which in column-major
  // storage is a stride of p. They read instead: X and D by column (both are
  // exactly symmetric), W by column of *W_rows (W itself when it is bitwise
  // symmetric, else its transpose Wt), and S and Lambda from copies of their
  // lower triangles laid out row after row (row i from i (i + 1) / 2).
  arma::vec S_rows;
  arma::vec Lambda_rows;
  arma::mat Wt;
  const arma::mat *W_rows = nullptr;
  // Diagonal of W, which every coordinate update reads twice.
  arma::vec W_diag;

  // Row additions of coordinate descent, U(i, .) += mu * W(j, .) and, for
  // i != j, U(j, .) += mu * W(i, .), applied to a column of U only when a
  // dot product is about to read that column: column c has had the first
  // synced[c] of them added, in order, so every entry of U gets the same
  // additions in the same order as with eager row updates. The list holds up
  // to 32 p of them (16 bytes each, small beside the p x p matrices); a full
  // list is applied to every column and emptied.
  struct RowAddition {
    std::uint32_t i;
    std::uint32_t j;
    double mu;
  };
  std::vector<RowAddition> pending;
  std::vector<std::size_t> synced;
};

arma::mat identity_matrix(int p) {
  // The size rule is applied here, before any storage is taken: a negative
  // p, read as an unsigned dimension, is refused like one above 65535.
  arma::mat M =
      unfilled_matrix(static_cast<arma::uword>(p), static_cast<arma::uword>(p));
  M.zeros();
  for (int i = 0; i < p; ++i) M(i, i) = 1.0;
  return M;
}

QuicState::QuicState(int p_, const arma::mat &S_, const arma::mat &Lambda_)
    : p(p_),
      S(S_),
      Lambda(Lambda_),
      X(identity_matrix(p_)),
      W(identity_matrix(p_)),
      D(unfilled_matrix(static_cast<arma::uword>(p_),
                        static_cast<arma::uword>(p_))),
      U(unfilled_matrix(static_cast<arma::uword>(p_) + 1,
                        static_cast<arma::uword>(p_))) {
  D.zeros();
  U.zeros();
  const std::size_t n =
      static_cast<std::size_t>(p) * (static_cast<std::size_t>(p) + 1) / 2;
  if (n > 0) {
    free_rows.reserve(n);
    free_cols.reserve(n);
  }
}

// One entry of the lower triangle as the objective sum reads it.
struct LowerEntry {
  double x;
  double s;
  double lambda;
};

// Weighted l1 term sum Lambda_ij |X_ij| and trace term tr(S X), formed over
// the lower triangle of the leading p x p blocks with off-diagonal terms
// counted twice; at(i, j) reads entry (i, j), i >= j. Zeros of X are visited
// too, so an infinite penalty on a zero entry gives NaN.
template <typename Lower>
void penalty_and_trace(int p, Lower at, double &l1, double &tr) {
  l1 = 0.0;
  tr = 0.0;
  for (int i = 0; i < p; ++i) {
    const LowerEntry d = at(i, i);
    l1 = std::abs(d.x) * d.lambda + l1;
    tr = d.x * d.s + tr;
    for (int j = 0; j < i; ++j) {
      const LowerEntry e = at(i, j);
      l1 = std::abs(e.x) * (2.0 * e.lambda) + l1;
      tr = (2.0 * e.x) * e.s + tr;
    }
  }
}

// log det M from the upper Cholesky factor R of M (M = R^T R). Returns false,
// leaving log_det untouched, when M is not numerically positive definite.
bool chol_log_det(const arma::mat &M, arma::mat &R, double &log_det) {
  if (!arma::chol(R, M)) return false;
  double s = 0.0;
  const arma::uword n = R.n_rows;
  for (arma::uword i = 0; i < n; ++i) s = s + std::log(R(i, i));
  log_det = s + s;
  return true;
}

// A log-determinant value for any square matrix, never failing: factor
// diagonals are floored at 1e-6, and a matrix without a Cholesky factor
// stands in for its own factor.
double floored_log_det(const arma::mat &M) {
  arma::mat R;
  if (!arma::chol(R, M)) R = M;
  double s = 0.0;
  const arma::uword n = M.n_rows;
  for (arma::uword i = 0; i < n; ++i) {
    const double r = R(i, i);
    const double m = (kLogDetFloor > r) ? kLogDetFloor : r;
    s = s + std::log(m);
  }
  return s + s;
}

// Offset of row i in the row-after-row lower-triangle copies (below 2^31
// for p within the size rule).
inline arma::uword row_start(arma::uword i) { return i * (i + 1) / 2; }

// Copies the lower triangles of S and Lambda row after row; called once the
// setup has checked that both are at least p x p.
void copy_lower_rows(QuicState &st) {
  const arma::uword p = static_cast<arma::uword>(st.p);
  st.S_rows.set_size(row_start(p));
  st.Lambda_rows.set_size(row_start(p));
  advise_huge_pages(st.S_rows.memptr(), st.S_rows.n_elem);
  advise_huge_pages(st.Lambda_rows.memptr(), st.Lambda_rows.n_elem);
  for (arma::uword i = 0; i < p; ++i) {
    for (arma::uword j = 0; j <= i; ++j) {
      st.S_rows(row_start(i) + j) = st.S(i, j);
      st.Lambda_rows(row_start(i) + j) = st.Lambda(i, j);
    }
  }
  st.synced.assign(p, 0);
  st.pending.reserve(32 * static_cast<std::size_t>(p) + 64);
}

// Whether M equals its transpose bit for bit, compared tile by tile.
bool bitwise_symmetric(const arma::mat &M) {
  const arma::uword n = M.n_rows;
  constexpr arma::uword kTile = 32;
  for (arma::uword jb = 0; jb < n; jb += kTile) {
    for (arma::uword ib = jb; ib < n; ib += kTile) {
      const arma::uword i_end = std::min(n, ib + kTile);
      const arma::uword j_end = std::min(n, jb + kTile);
      for (arma::uword j = jb; j < j_end; ++j) {
        for (arma::uword i = std::max(ib, j + 1); i < i_end; ++i) {
          const double a = M(i, j);
          const double b = M(j, i);
          if (std::memcmp(&a, &b, sizeof a) != 0) return false;
        }
      }
    }
  }
  return true;
}

// Points W_rows at a matrix whose column i is row i of W, and copies the
// diagonal of W; after every new W.
void refresh_w_rows(QuicState &st) {
  st.W_diag = st.W.diag();
  if (bitwise_symmetric(st.W)) {
    st.Wt.reset();
    st.W_rows = &st.W;
  } else {
    if (st.Wt.n_elem != st.W.n_elem) {
      st.Wt = unfilled_matrix(st.W.n_cols, st.W.n_rows);
    }
    st.Wt = st.W.t();
    st.W_rows = &st.Wt;
  }
}

// Hints that the memory at x will be read (or, with kWrite, written) soon.
template <bool kWrite = false>
inline void prefetch(const double *x) {
#if defined(__GNUC__)
  __builtin_prefetch(x, kWrite ? 1 : 0, 3);
#else
  (void)x;
#endif
}

// Applies the pending row additions [from, to) to column c of U, whose
// column of W is w. Rows and sources come from the free set, so they are
// below p. The second addition of a diagonal pair (i == j) goes to the
// scratch row instead of being skipped by a branch, which the random order
// of the pairs would make unpredictable; u[i] gets the same single addition
// either way.
inline void add_pending(double *__restrict u, const double *__restrict w,
                        const QuicState::RowAddition *__restrict e,
                        std::size_t from, std::size_t to, arma::uword scratch) {
  for (std::size_t k = from; k < to; ++k) {
    const arma::uword i = e[k].i;
    const arma::uword j = e[k].j;
    const arma::uword t = (i != j) ? j : scratch;
    const double add_i = w[j] * e[k].mu;
    const double add_t = w[i] * e[k].mu;
    u[i] += add_i;
    u[t] += add_t;
  }
}

// Brings column c of U up to date with the pending row additions.
void sync_column(QuicState &st, arma::uword c) {
  const std::size_t end = st.pending.size();
  add_pending(st.U.colptr(c), st.W.colptr(c), st.pending.data(), st.synced[c],
              end, st.U.n_rows - 1);
  st.synced[c] = end;
}

// Memory that coming coordinate updates read, to load while the current one
// computes: U and W are far larger than the caches, and an update that
// waits for them spends most of its time waiting. `row` is the row of W
// that the next update's dot product reads; `u` and `w` the columns of U
// and W that the update after it brings up to date.
struct Ahead {
  const double *row;
  const double *u;
  const double *w;
};

// Dot product in the order of Armadillo's dot() of a row view with a
// transposed column view: one sum over the even positions, one over the odd
// positions, added at the end. The two sums are the two lanes of one SSE2
// register (a multiply, then an add: the same roundings).
//
// The loop is bound by the latency of its additions, so it does other work
// in their shadow: it brings column c of U up to date with the pending
// additions (the column the next update reads; c is not the column read
// here, or has nothing pending), and prefetches `ahead`.
double dot_pairs_syncing(const double *a, const double *b, arma::uword n,
                         QuicState &st, arma::uword c, const Ahead &ahead) {
  double *u = st.U.colptr(c);
  const double *w = st.W.colptr(c);
  const arma::uword scratch = st.U.n_rows - 1;
  const QuicState::RowAddition *e = st.pending.data();
  std::size_t k = st.synced[c];
  const std::size_t end = st.pending.size();
  const std::size_t chunks = n / 8;
  const std::size_t per_chunk =
      chunks > 0 ? (end - k + chunks - 1) / chunks : 0;
  double val1 = 0.0;
  double val2 = 0.0;
  arma::uword i = 0;
#if defined(__SSE2__)
  __m128d acc = _mm_setzero_pd();
  for (; i + 8 <= n; i += 8) {
    prefetch(ahead.row + i);
    prefetch<true>(ahead.u + i);
    prefetch(ahead.w + i);
    acc = _mm_add_pd(acc, _mm_mul_pd(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i)));
    acc = _mm_add_pd(
        acc, _mm_mul_pd(_mm_loadu_pd(a + i + 2), _mm_loadu_pd(b + i + 2)));
    acc = _mm_add_pd(
        acc, _mm_mul_pd(_mm_loadu_pd(a + i + 4), _mm_loadu_pd(b + i + 4)));
    acc = _mm_add_pd(
        acc, _mm_mul_pd(_mm_loadu_pd(a + i + 6), _mm_loadu_pd(b + i + 6)));
    const std::size_t stop = std::min(k + per_chunk, end);
    add_pending(u, w, e, k, stop, scratch);
    k = stop;
  }
  for (; i + 2 <= n; i += 2) {
    acc = _mm_add_pd(acc, _mm_mul_pd(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i)));
  }
  double lanes[2];
  _mm_storeu_pd(lanes, acc);
  val1 = lanes[0];
  val2 = lanes[1];
#else
  for (; i + 2 <= n; i += 2) {
    val1 += a[i] * b[i];
    val2 += a[i + 1] * b[i + 1];
  }
#endif
  if (i < n) val1 += a[i] * b[i];
  add_pending(u, w, e, k, end, scratch);
  st.synced[c] = end;
  if (n > 0) {
    // A column need not start on a cache line: it may end on one more.
    prefetch(ahead.row + n - 1);
    prefetch<true>(ahead.u + n - 1);
    prefetch(ahead.w + n - 1);
  }
  return val1 + val2;
}

// Applies every pending row addition and empties the list.
void sync_all_columns(QuicState &st) {
  for (arma::uword c = 0; c < static_cast<arma::uword>(st.p); ++c) {
    sync_column(st, c);
  }
  st.pending.clear();
  std::fill(st.synced.begin(), st.synced.end(), 0);
}

// One coordinate step of the Newton model: the minimiser of
// (a/2) mu^2 + a f mu + a l |c + mu| in mu, where c = x + d is the current
// value of the entry, x its value in X and d its value in D. Returns the
// step mu and the new value of the D entry; a step that would cross zero
// stops at it exactly (d = -x). The branch order fixes the ties: c == f
// takes the second branch, and c + mu == 0 keeps mu.
struct CoordinateStep {
  double mu;
  double d;
};

inline CoordinateStep soft_threshold_step(double c, double x, double d,
                                          double f, double l) {
  if (c > f) {
    const double mu = -f - l;
    if (c + mu < 0.0) return {-c, -x};
    return {mu, d + mu};
  }
  const double mu = l - f;
  if (c + mu > 0.0) return {-c, -x};
  return {mu, d + mu};
}

// Closed-form Newton direction at the diagonal start X = W = I, and the
// objective value there. Off the diagonal X is zero, so the step is tested
// at c = 0.
void diagonal_newton_direction(QuicState &st) {
  const int p = st.p;
  arma::mat &D = st.D;
  const arma::mat &X = st.X;
  const arma::mat &W = st.W;
  D.zeros();
  for (int i = 1; i < p; ++i) {
    for (int j = 0; j < i; ++j) {
      const double inv = 1.0 / (W(i, i) * W(j, j));
      const double f = inv * st.S(i, j);
      const double l = st.Lambda(i, j) * inv;
      D(i, j) = soft_threshold_step(0.0, X(i, j), D(i, j), f, l).d;
    }
  }
  double log_det_x = 0.0;
  double l1_diag = 0.0;
  double tr_diag = 0.0;
  for (int i = 0; i < p; ++i) {
    const double c = X(i, i);
    log_det_x = log_det_x + std::log(c);
    l1_diag = l1_diag + std::abs(c) * st.Lambda(i, i);
    tr_diag = tr_diag + c * st.S(i, i);
    const double inv = 1.0 / (W(i, i) * W(i, i));
    const double f = (st.S(i, i) - W(i, i)) * inv;
    const double l = st.Lambda(i, i) * inv;
    D(i, i) = soft_threshold_step(c, c, D(i, i), f, l).d;
  }
  D = D + D.t();
  move_to_huge_pages(D);
  for (int i = 0; i < p; ++i) D(i, i) = D(i, i) * 0.5;
  st.f_x = (tr_diag - log_det_x) + l1_diag;
}

// Rebuilds the free set, row by row through the lower triangle, and returns
// the l1 size of the minimum-norm subgradient over it. An entry that is
// exactly zero and whose gradient lies within its penalty stays out.
double build_free_set(QuicState &st) {
  st.free_rows.clear();
  st.free_cols.clear();
  double subgrad = 0.0;
  for (int i = 0; i < st.p; ++i) {
    const arma::uword start = row_start(i);
    const arma::subview_col<double> w_row = st.W_rows->col(i);
    const arma::subview_col<double> x_row = st.X.col(i);
    for (int j = 0; j <= i; ++j) {
      const double g = st.S_rows(start + j) - w_row(j);
      const double x = x_row(j);
      const double lambda = st.Lambda_rows(start + j);
      if (x == 0.0 && !(std::abs(g) > lambda)) continue;
      st.free_rows.push_back(static_cast<std::uint32_t>(i));
      st.free_cols.push_back(static_cast<std::uint32_t>(j));
      if (x > 0.0) {
        subgrad += std::abs(g + lambda);
      } else if (x < 0.0) {
        subgrad += std::abs(g - lambda);
      } else {
        subgrad += std::abs(std::abs(g) - lambda);
      }
    }
  }
  return subgrad;
}

// Permutes the free set in place, both lists alike, with n - 1 draws from R's
// generator (none for n <= 1), from the last position down.
void shuffle_free_set(QuicState &st) {
  const int n = static_cast<int>(st.free_rows.size());
  for (int m = n - 1; m >= 1; --m) {
    const double u = unif_rand();
    const int r = static_cast<int>(static_cast<double>(m + 1) * u);
    std::swap(st.free_rows[m], st.free_rows[r]);
    std::swap(st.free_cols[m], st.free_cols[r]);
  }
}

// Ends the call if the user has interrupted R (Ctrl-C): Rcpp throws its
// interrupt exception, unwinding releases every working matrix and closes the
// random-number scope (R keeps the draws made so far), and the entry layer's
// guard hands the interrupt back to R. Reads and writes no solver state.
inline void check_interrupt() { Rcpp::checkUserInterrupt(); }

// Prefetches the single entries that the update of pair (i, j) reads.
void prefetch_entries(const QuicState &st, arma::uword i, arma::uword j) {
  const arma::uword p = st.X.n_rows;
  prefetch(st.X.memptr() + j * p + i);
  prefetch<true>(st.D.memptr() + j * p + i);
  prefetch<true>(st.D.memptr() + i * p + j);
  prefetch(st.S_rows.memptr() + row_start(i) + j);
  prefetch(st.Lambda_rows.memptr() + row_start(i) + j);
}

// Sweep limit of the coordinate descent after k Newton iterations.
int sweep_limit(int k) { return (k == 1) ? 1 : (k + 1) / 3; }

// One coordinate-descent update of the pair D(i, j) = D(j, i) on the
// quadratic model around X, keeping U = D W by row additions. Returns |mu|.
// S_ij and Lambda_ij come from the row copies (i >= j), which are on huge
// pages like the working matrices.
double update_coordinate(QuicState &st, arma::uword i, arma::uword j,
                         arma::uword next_j, const Ahead &ahead) {
  const arma::mat &W = st.W;
  arma::mat &D = st.D;
  arma::mat &U = st.U;
  // Checked views prove i, j and next_j in range for the raw pointers.
  const double *w_i = st.W_rows->col(i).colmem;
  const double *u_j = U.col(j).colmem;
  (void)U.col(next_j);
  // W(i, j) from row i of W, which the dot product reads anyway.
  const double w_ij = w_i[j];
  double a = w_ij * w_ij;
  if (i != j) a = a + st.W_diag(i) * st.W_diag(j);
  const double inv_a = 1.0 / a;
  sync_column(st, j);
  const double b = dot_pairs_syncing(w_i, u_j, W.n_rows, st, next_j, ahead) +
                   (st.S_rows(row_start(i) + j) - w_ij);
  const double x = st.X(i, j);
  const double c = x + D(i, j);
  const double l = st.Lambda_rows(row_start(i) + j) * inv_a;
  const double f = inv_a * b;
  const CoordinateStep step = soft_threshold_step(c, x, D(i, j), f, l);
  const double mu = step.mu;
  const double d = step.d;
  st.norm_d = std::abs(d) + (st.norm_d - std::abs(D(i, j)));
  D(i, j) = d;
  D(j, i) = d;
  if (mu != 0.0) {  // true for NaN as well
    if (st.pending.size() == st.pending.capacity()) sync_all_columns(st);
    st.pending.push_back(
        {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), mu});
  }
  return std::abs(mu);
}

// Newton direction for iteration k + 1 by randomised coordinate descent over
// the free set; also leaves subgrad and norm_d for the next line search and
// convergence test.
void compute_newton_direction(QuicState &st, int k) {
  st.U.zeros();
  st.pending.clear();
  std::fill(st.synced.begin(), st.synced.end(), 0);
  st.D.zeros();
  st.subgrad = build_free_set(st);
  const int limit = sweep_limit(k);
  st.norm_d = 0.0;
  const std::size_t n = st.free_rows.size();
  std::size_t until_check = kInterruptEvery;
  for (int sweep = 0;;) {
    shuffle_free_set(st);
    double diff_d = 0.0;
    for (std::size_t m = 0; m < n; ++m) {
      if (--until_check == 0) {
        check_interrupt();
        until_check = kInterruptEvery;
      }
      // Past the end of a sweep the order is not drawn yet: an update then
      // names itself, which costs nothing (its column is up to date).
      const std::size_t m1 = (m + 1 < n) ? m + 1 : m;
      const std::size_t m2 = (m + 2 < n) ? m + 2 : m1;
      const arma::uword p = st.W.n_rows;
      prefetch_entries(st, st.free_rows[m1], st.free_cols[m1]);
      const Ahead ahead = {st.W_rows->memptr() + st.free_rows[m1] * p,
                           st.U.memptr() + st.free_cols[m2] * st.U.n_rows,
                           st.W.memptr() + st.free_cols[m2] * p};
      diff_d = diff_d + update_coordinate(st, st.free_rows[m], st.free_cols[m],
                                          st.free_cols[m1], ahead);
    }
    if (diff_d <= kSweepChange * st.norm_d) break;
    ++sweep;
    if (sweep == limit) break;
  }
}

// tr((S - W) D) over the lower triangle: diagonal terms first, then the
// strictly lower terms row by row, each counted twice.
double directional_derivative(const QuicState &st) {
  double sum = 0.0;
  for (int i = 0; i < st.p; ++i) {
    sum = sum + (st.S(i, i) - st.W(i, i)) * st.D(i, i);
  }
  for (int i = 1; i < st.p; ++i) {
    const arma::uword start = row_start(i);
    const arma::subview_col<double> w_row = st.W_rows->col(i);
    const arma::subview_col<double> d_row = st.D.col(i);
    for (int j = 0; j < i; ++j) {
      const double g = st.S_rows(start + j) - w_row(j);
      sum = sum + (g + g) * d_row(j);
    }
  }
  return sum;
}

// Re-evaluates an objective value that is unknown or unusable (>= 1e15).
// A NaN objective is left as it is.
void refresh_objective(QuicState &st) {
  if (st.f_x >= kUnknown) {
    st.f_x = (st.tr_sx + st.l1_x) - floored_log_det(st.X);
  }
}

// penalty_and_trace of a trial point of the solver's own: row i of the
// symmetric M read as its column i, S and Lambda from their row copies.
void trial_penalty_and_trace(const QuicState &st, const arma::mat &M,
                             double &l1, double &tr) {
  penalty_and_trace(
      st.p,
      [&](int i, int j) {
        const arma::uword k = row_start(i) + j;
        return LowerEntry{M(j, i), st.S_rows(k), st.Lambda_rows(k)};
      },
      l1, tr);
}

// Moves X to the accepted trial point and takes over its terms.
void take_step(QuicState &st, arma::mat &X_trial, double l1_trial,
               double tr_trial) {
  st.X.swap(X_trial);
  st.l1_x = l1_trial;
  st.tr_sx = tr_trial;
  st.f_prev = st.f_x;
}

// Backtracking (Armijo) line search along D. Returns the step size at which
// it ended: the accepted one, the worse one that ended it, or 2^-20 after
// twenty rejected trials (X then unchanged).
double line_search(QuicState &st, double tr_grad_d) {
  const arma::uword p = static_cast<arma::uword>(st.p);
  arma::mat X_trial = unfilled_matrix(p, p);
  arma::mat R;
  double alpha = 1.0;
  double l1_xd = 0.0;
  double f_prev_trial = kUnknown;
  for (int trial = 0; trial < kMaxTrials; ++trial) {
    // A factorisation at large p takes a noticeable time.
    check_interrupt();
    X_trial = st.X + alpha * st.D;
    double l1_trial;
    double tr_trial;
    trial_penalty_and_trace(st, X_trial, l1_trial, tr_trial);
    double log_det;
    if (!chol_log_det(X_trial, R, log_det)) {
      alpha = alpha * 0.5;
      continue;
    }
    const double f_trial = (tr_trial + l1_trial) - log_det;
    if (alpha == 1.0) l1_xd = l1_trial;
    const double bound =
        ((l1_xd + tr_grad_d) - st.l1_x) * (kArmijo * alpha) + st.f_x;
    if (f_trial <= bound || st.norm_d == 0.0) {
      take_step(st, X_trial, l1_trial, tr_trial);
      st.f_x = f_trial;
      return alpha;
    }
    if (f_trial > f_prev_trial) {
      // The worse step is taken but f_x is kept: f_prev == f_x then ends
      // the iterations at this iteration's convergence test.
      take_step(st, X_trial, l1_trial, tr_trial);
      return alpha;
    }
    alpha = alpha * 0.5;
    f_prev_trial = f_trial;
  }
  return alpha;
}

// Whether the Newton iterations go on. Any NaN operand stops them.
bool keep_iterating(const QuicState &st, double alpha, double tol) {
  return st.subgrad * alpha >= tol * st.l1_x &&
         std::abs((st.f_x - st.f_prev) / st.f_x) >= kRelativeChange;
}

// Raises the iteration-limit warning. R may leave Rf_warning by a long jump
// (options(warn = 2), or a tryCatch() on warnings); the unwind protection
// turns that jump into a C++ exception so that the solver's storage is
// released and the random-number scope closed before R resumes the jump.
// The text is formatted, copied into a fixed 8 KiB buffer and raised with
// "%s" on purpose: that route, and the cut at 8191 characters it implies,
// is part of the routine's fixed behaviour.
void warn_iteration_limit() {
  const std::string text = tfm::format("hit max newton Iter within QUIC");
  char buffer[8192];
  std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
  Rcpp::unwindProtect([&buffer]() -> SEXP {
    Rf_warning("%s", buffer);
    return R_NilValue;
  });
}

arma::cube solver_result(const QuicState &st) {
  const arma::uword p = static_cast<arma::uword>(st.p);
  arma::cube result(p, p, 2);
  result.slice(0) = st.X;
  result.slice(1) = st.W;
  return result;
}

// Memory and swap that the system reports free, in bytes; negative where it
// reports nothing.
double free_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  if (!meminfo) return -1.0;
  double available = -1.0;
  double swap_free = -1.0;
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string key;
    double kib;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemAvailable:") available = kib * 1024.0;
    if (key == "SwapFree:") swap_free = kib * 1024.0;
  }
  if (available < 0.0 || swap_free < 0.0) return -1.0;
  return available + swap_free;
}

// Refuses, as a failed allocation, a p whose storage clearly cannot be had.
// Where memory is overcommitted, allocating a working matrix succeeds and the
// system ends the whole R process while the matrix is zero-filled; refusing
// up front keeps the promised std::bad_alloc. Counts the storage alive at
// once at the peak: the four working matrices, the row copies of the lower
// triangles of S and Lambda (one p x p matrix together) and the two free-set
// lists, plus two more p x p matrices (the line search's trial point and
// factor, or the inverse's workspace, or the result cube; R's copy of the
// result is made once the working state is gone). No check for a need under
// 16 MiB: reading the figures takes longer than such a call.
void check_working_storage(int p) {
  const double n = static_cast<double>(p);
  const double matrices = 7.0 * n * n * sizeof(double);
  const double lists = n * (n + 1.0) * sizeof(std::uint32_t);
  const double need = matrices + lists;
  if (need < 16.0 * 1024.0 * 1024.0) return;
  const double free_bytes = free_memory_bytes();
  if (free_bytes >= 0.0 && need > free_bytes) throw std::bad_alloc();
}

}  // namespace

arma::cube my_quic_cpp(int p, arma::mat S, arma::mat Lambda, double tol,
                       int max_iter) {
  // A p outside 0..65535 is left to the size rule applied when X is created.
  if (p >= 0 && p <= 65535) check_working_storage(p);
  QuicState st(p, S, Lambda);
  // The first read of S and Lambda: a too-small one throws here, whatever
  // max_iter is.
  penalty_and_trace(
      p,
      [&](int i, int j) {
        return LowerEntry{st.X(i, j), S(i, j), Lambda(i, j)};
      },
      st.l1_x, st.tr_sx);
  if (max_iter <= 0) return solver_result(st);

  copy_lower_rows(st);
  st.W_rows = &st.W;  // the identity
  diagonal_newton_direction(st);
  for (;;) {
    check_interrupt();
    refresh_objective(st);
    const double tr_grad_d = directional_derivative(st);
    const double alpha = line_search(st, tr_grad_d);
    st.W = arma::inv(st.X);
    refresh_w_rows(st);
    if (!keep_iterating(st, alpha, tol)) break;
    if (st.newton_iter + 1 == max_iter) {
      warn_iteration_limit();
      break;
    }
    compute_newton_direction(st, st.newton_iter + 1);
    st.newton_iter = st.newton_iter + 1;
  }
  return solver_result(st);
}
