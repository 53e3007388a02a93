# scikit-learn's graphical lasso on one large covariance matrix, for
# bench/scale.R, which starts it under a time limit:
#
#   python3 bench/scale-sklearn.py S.bin p alpha
#
# S.bin holds the p x p matrix as little-endian doubles (the caller adds the
# penalty to the diagonal, which scikit-learn leaves unpenalised). Prints
# the seconds spent in graphical_lasso(), its iteration count, the
# objective tr(S X) + alpha sum|X_ij| (i != j) - log det X on the matrix it
# was given, and the peak resident size of this process in KiB.
import resource
import sys
import time
import warnings

import numpy as np
from sklearn.covariance import graphical_lasso

path_in, p, alpha = sys.argv[1:4]
p = int(p)
alpha = float(alpha)
S = np.fromfile(path_in, dtype="<f8").reshape(p, p)
start = time.perf_counter()
n_iter = -1
objective = float("nan")
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, X, n_iter = graphical_lasso(S, alpha, return_n_iter=True)
    seconds = time.perf_counter() - start
    sign, logdet = np.linalg.slogdet(X)
    off = np.abs(X).sum() - np.abs(np.diag(X)).sum()
    objective = float((S * X).sum() + alpha * off - logdet)
except (FloatingPointError, MemoryError, ValueError) as error:
    seconds = time.perf_counter() - start
    print("failed:", type(error).__name__, file=sys.stderr)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(repr(seconds), n_iter, repr(objective), peak)
