"""scikit-learn's GraphicalLassoCV on one data set, for bench/select.R.

Reads the data (CSV, one row per observation, no header), standardises the
columns (the correlation scale sorn and huge fit), fits GraphicalLassoCV
with its defaults and writes the precision matrix (CSV) and the fit time
in seconds, excluding start-up and reading. JOBS (default 1) is its n_jobs:
the folds run in that many processes.

    python3 bench/graphical_lasso_cv.py DATA.csv PRECISION.csv TIME.txt [JOBS]
"""
import sys
import time
import warnings

import numpy as np
from sklearn.covariance import GraphicalLassoCV


def main(data_file, precision_file, time_file, jobs="1"):
    x = np.loadtxt(data_file, delimiter=",")
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = GraphicalLassoCV(n_jobs=int(jobs)).fit(x)
    elapsed = time.perf_counter() - start
    np.savetxt(precision_file, model.precision_, delimiter=",")
    with open(time_file, "w") as out:
        out.write("%.6f %.6g\n" % (elapsed, model.alpha_))


if __name__ == "__main__":
    main(*sys.argv[1:5])
