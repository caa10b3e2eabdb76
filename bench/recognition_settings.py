#!/usr/bin/env python3
"""Which descriptor settings recognise well: validation figures on the training parts only.

For every collection of bench/recognition.py, the training part (never its test part) is split
once more, seeded and stratified, into a fitting part (3/4) and a validation part (1/4). Each
setting below is computed with the Python package (tesk.histograms on the arrays; several joint
histograms are concatenated in NumPy, each with its own normalised cells), its ranges fitted with
tesk.fit_ranges on the fitting part (at most 1,000 of its pictures), and judged by two solvers
fitted on the fitting part and scored on the validation part:

  linear  scikit-learn's LinearSVC (LIBLINEAR, one-vs-rest), the best of C 0.01, 0.1, 1
  rbf     SVC(kernel="rbf"), the best of C 1, 10 x gamma 0.5, 2 over the features' count of cells
          (with power 0.5 every cell has length 1, so squared distances lie within 0 .. 2 cells)

Settings: the tool's default of today; Lx+Ly and Lxx+Lyy+Lxy alone and side by side (";"); the
grid rule "one cell per 4 pixels of the side"; border 0 against the kernel's reach; grids 1, 2 and
4; power 1; scales 1+2 and 1+2+4; more bins; fixed ranges. G below is side // 4.

Run after the README's build:  /usr/bin/python3 bench/recognition_settings.py [--quick] [--jobs 4]
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import recognition  # noqa: E402


def first_derivatives(scale, bins):
    return "Lx(%g,%d)+Ly(%g,%d)" % (scale, bins, scale, bins)


def second_derivatives(scale, bins):
    return "Lxx(%g,%d)+Lyy(%g,%d)+Lxy(%g,%d)" % ((scale, bins) * 3)


def pair(scales, bins1=8, bins2=6):
    return [s for scale in scales for s in (first_derivatives(scale, bins1), second_derivatives(scale, bins2))]


# name, specifications, grid ("G" for side // 4), border (None: the kernel's reach), power, fitted ranges
SETTINGS = [
    ("today's default: Lx(2,16)+Ly(2,16), 1 cell, border 6, fixed ranges", ["Lx(2,16)+Ly(2,16)"], 1, None, 0.5,
     False),
    ("Lx(1,8)+Ly(1,8), grid G, border 0", [first_derivatives(1, 8)], "G", 0, 0.5, True),
    ("Lxx(1,6)+Lyy(1,6)+Lxy(1,6), grid G, border 0", [second_derivatives(1, 6)], "G", 0, 0.5, True),
    ("pair (Lx+Ly ; Lxx+Lyy+Lxy) scale 1, grid G, border 0", pair([1]), "G", 0, 0.5, True),
    ("pair scale 1, grid G, kernel's border", pair([1]), "G", None, 0.5, True),
    ("pair scale 1, grid 1, border 0", pair([1]), 1, 0, 0.5, True),
    ("pair scale 1, grid 2, border 0", pair([1]), 2, 0, 0.5, True),
    ("pair scale 1, grid 4, border 0", pair([1]), 4, 0, 0.5, True),
    ("pair scale 1, grid G, border 0, power 1", pair([1]), "G", 0, 1.0, True),
    ("pair scale 1, grid G, border 0, fixed ranges", pair([1]), "G", 0, 0.5, False),
    ("pair scale 1, 12 and 8 bins, grid G, border 0", pair([1], 12, 8), "G", 0, 0.5, True),
    ("pair scale 1, 4 and 4 bins, grid G, border 0", pair([1], 4, 4), "G", 0, 0.5, True),
    ("pair scales 1, 2, grid G, border 0", pair([1, 2]), "G", 0, 0.5, True),
    ("pair scales 1, 2, 4, grid G, border 0", pair([1, 2, 4]), "G", 0, 0.5, True),
    ("pair scales 1, 2, grid G/2, border 0", pair([1, 2]), "G/2", 0, 0.5, True),
    ("pair scale 1, grid G/2, border 0", pair([1]), "G/2", 0, 0.5, True),
    ("pair scales 1, 2, grid G/2, kernel's border", pair([1, 2]), "G/2", None, 0.5, True),
    ("pair scales 1, 2, grids 1 and G/2 side by side, border 0", pair([1, 2]), (1, "G/2"), 0, 0.5, True),
    ("pair scale 1, grids 1 and G side by side, border 0", pair([1]), (1, "G"), 0, 0.5, True),
    ("pair scales 1, 2, grids 1, G/2 and G side by side, border 0", pair([1, 2]), (1, "G/2", "G"), 0, 0.5, True),
    # A histogram given as (specification, grid, weight) keeps its own grid, its features multiplied
    # by the weight ("G" as weight: as many cells' worth as one histogram of the finer grid).
    ("pair scales 1, 2, grid G, + Lx(2,16)+Ly(2,16) one cell x G, border 0",
     pair([1, 2]) + [("Lx(2,16)+Ly(2,16)", 1, "G")], "G", 0, 0.5, True),
    ("pair scales 1, 2, grid G/2, + Lx(2,16)+Ly(2,16) one cell x G/2, border 0",
     pair([1, 2]) + [("Lx(2,16)+Ly(2,16)", 1, "G/2")], "G/2", 0, 0.5, True),
]


def features(tesk, fit_images, images_list, specs, grids, border, power, fitted):
    """One sparse matrix per list of images: the histograms of each specification and grid side by side."""
    import scipy.sparse as sp
    blocks = [[] for _ in images_list]
    for spec in specs:
        own_grids, weight = grids, 1.0
        if isinstance(spec, tuple):
            spec, grid, weight = spec
            own_grids = [grid]
        if fitted:
            spec = tesk.fit_ranges(fit_images[:1000], spec, border=border)
        for i, images in enumerate(images_list):
            for grid in own_grids:
                blocks[i].append(weight * tesk.histograms(images, spec, border=border, normalize=True, grid=grid,
                                                          power=power))
    return [sp.hstack(b, format="csr") for b in blocks]


def score(kind, param, ftr, ytr, fva, yva):
    from sklearn.svm import SVC, LinearSVC
    t0 = time.perf_counter()
    if kind == "linear":
        model = LinearSVC(C=param[0], max_iter=5000, dual=True)
    else:
        model = SVC(kernel="rbf", C=param[0], gamma=param[1], cache_size=500)
    model.fit(ftr, ytr)
    return float(np.mean(model.predict(fva) == yva)), time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--collections", default=",".join(recognition.ALL))
    parser.add_argument("--build", default=os.path.join(recognition.ROOT, "build"),
                        help="the build folder whose python/ holds the package")
    parser.add_argument("--jobs", type=int, default=4, help="processes for the solvers' fits")
    parser.add_argument("--quick", action="store_true", help="fashion: 2,000 training pictures instead of 4,000")
    parser.add_argument("--settings", default="", help="comma-separated indices into the list (default: all)")
    parser.add_argument("--solvers", default="linear,rbf")
    parser.add_argument("--test", action="store_true",
                        help="also, per solver, refit the parameter chosen on the validation part on the whole "
                             "training part (ranges fitted again on it) and score the test part once; fashion: "
                             "the 10,000 / 10,000 of bench/recognition.py")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import tesk
    from joblib import Parallel, delayed

    chosen = [SETTINGS[int(i)] for i in args.settings.split(",") if i] or SETTINGS
    solvers = [s for s in args.solvers.split(",") if s]
    test_head = "".join(" | %s test acc. (fit + predict s)" % s for s in solvers) if args.test else ""
    print("| collection | setting | features | " + " | ".join("%s val. acc. (best of)" % s for s in solvers)
          + test_head + " |")
    print("|---|---|---|" + "---|" * len(solvers) * (2 if args.test else 1))
    for name in args.collections.split(","):
        if name == "fashion":
            xtr, ytr, _, _ = recognition.load_fashion(True, n_train=2000 if args.quick else 4000, n_test=1)
            if args.test:
                full_tr, full_ytr, xte, yte = recognition.load_fashion(args.quick)
        else:
            xtr, ytr, xte, yte, _ = recognition.collection(name, False)
            full_tr, full_ytr = xtr, ytr
        rng = np.random.default_rng(recognition.SEED + 99)
        fit, val = recognition.stratified_halves(ytr, rng, train_share=0.75)
        side = xtr.shape[1]
        for label, specs, grid, border, power, fitted in chosen:
            rule = {"G": max(1, side // 4), "G/2": max(1, side // 8)}
            grids = [rule.get(g, g) for g in (grid if isinstance(grid, tuple) else (grid,))]
            specs = [(x[0], rule.get(x[1], x[1]), float(rule.get(x[2], x[2]))) if isinstance(x, tuple) else x
                     for x in specs]
            t0 = time.perf_counter()
            ffit, fval = features(tesk, xtr[fit], [xtr[fit], xtr[val]], specs, grids, border, power, fitted)
            tf = time.perf_counter() - t0
            cells = sum(x[2] ** 2 * x[1] ** 2 if isinstance(x, tuple) else sum(g * g for g in grids)
                        for x in specs)
            jobs = []
            for s in solvers:
                params = [(c,) for c in (0.01, 0.1, 1.0)] if s == "linear" else \
                    [(c, k / cells) for c in (1.0, 10.0) for k in (0.5, 2.0)]
                jobs += [(s, p) for p in params]
            results = Parallel(n_jobs=args.jobs)(delayed(score)(s, p, ffit, ytr[fit], fval, ytr[val]) for s, p in jobs)
            cols, best = [], []
            for s in solvers:
                mine = [(r, p) for (k, p), r in zip(jobs, results) if k == s]
                (acc, secs), p = max(mine, key=lambda rp: rp[0][0])
                best.append((s, p))
                text = "C %g" % p[0] if s == "linear" else "C %g, gamma %g/cells" % (p[0], p[1] * cells)
                cols.append("%.3f (%s; %.1f s)" % (acc, text, secs))
            if args.test:
                ftr, fte = features(tesk, full_tr, [full_tr, xte], specs, grids, border, power, fitted)
                scores = Parallel(n_jobs=args.jobs)(delayed(score)(s, p, ftr, full_ytr, fte, yte) for s, p in best)
                cols += ["%.3f (%d / %d; %.1f s)" % (a, len(full_ytr), len(yte), t) for a, t in scores]
            print("| %s (%d / %d) | %s [grid %s] | %d keys, %.1f s | %s |" % (
                name, len(fit), len(val), label, "+".join(map(str, grids)), ffit.shape[1], tf, " | ".join(cols)),
                flush=True)


if __name__ == "__main__":
    main()
