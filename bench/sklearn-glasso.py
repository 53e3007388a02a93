# scikit-learn's graphical lasso on one covariance matrix, for the
# benchmarks (solver "sklearn" in bench/lib.R, which starts it):
#
#   python3 bench/sklearn-glasso.py S.bin p alpha tol max_iter out.bin
#
# S.bin holds the p x p matrix as little-endian doubles; the precision
# estimate is written to out.bin the same way, and the seconds spent in
# graphical_lasso() and its iteration count are printed, so that the start
# of Python and the file transfers stay out of the figure. A fit that fails
# (a matrix that is not positive definite) writes NaNs.
import sys
import time
import warnings

import numpy as np
from sklearn.covariance import graphical_lasso

path_in, p, alpha, tol, max_iter, path_out = sys.argv[1:7]
p = int(p)
S = np.fromfile(path_in, dtype="<f8").reshape(p, p)
start = time.perf_counter()
n_iter = -1
try:
    with warnings.catch_warnings():
        # "did not converge": the objective the caller computes says how far.
        warnings.simplefilter("ignore")
        _, precision, n_iter = graphical_lasso(
            S, float(alpha), tol=float(tol), enet_tol=float(tol),
            max_iter=int(max_iter), return_n_iter=True)
except FloatingPointError:
    precision = np.full((p, p), np.nan)
seconds = time.perf_counter() - start
# R reads column-major: write the transpose in row-major order.
np.ascontiguousarray(precision.T, dtype="<f8").tofile(path_out)
print(seconds, n_iter)
