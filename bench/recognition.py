#!/usr/bin/env python3
"""Recognition side by side: the tool's default settings against HOG and raw pixels with an RBF SVC.

Every collection is split once into training and test pictures (seeded), and then:

- defaults: the settings of frontend/default_settings.h (the same rule is repeated below): with
         --defaults package (until tesk train takes them) the Python package's histograms and
         scikit-learn's LibSVM / LIBLINEAR, the search on a seeded hold-out part of the training
         part, the chosen pair refitted on the whole training part; with --defaults tool
         `tesk train --classes TRAIN --output MODEL` without options;
- tesk:  with --defaults tool or --tesk-options, the class folders are written as PNG pictures
         in a temporary folder, `tesk train --classes TRAIN --output MODEL [--tesk-options]`, then
         `tesk classify --model MODEL --evaluate TEST`; its accuracy is read from classify's last line;
- hog:   scikit-image's HOG (9 orientations, 4 x 4-pixel cells, 2 x 2-cell blocks) + RBF SVC;
- raw:   the grey levels / 255 + RBF SVC;

the two peers choose C and gamma by the same search on the training split only (3-fold
GridSearchCV over 3 C x 3 gamma values), then are refitted on the whole training split and
classify the test split once. Times: features (the peers' descriptors of both splits), training
(the search and the refit; the tool's train, features included) and classification (the tool's
classify, features included).

Collections (all made here, nothing fetched):
  digits    scikit-learn's 8 x 8 digits, bilinearly upscaled to 32 x 32, 0..16 -> 0..255; half/half
  textures  scikit-image's brick, grass and gravel (512 x 512) cut into 32 x 32 patches; half/half
  faces     scikit-image's lfw_subset: 100 faces and 100 non-faces, 25 x 25; half/half
  shapes    generated 32 x 32 disc, square, triangle and bar, bright on dark, rotated, with noise; half/half
  fashion   Debian's dataset-fashion-mnist (/usr/share/datasets/fashion-mnist): 10,000 pictures
            drawn from its training file and 10,000 of its test file (--quick: 2,000 and 1,000)

Run after the README's build:  /usr/bin/python3 bench/recognition.py [--quick] [--jobs 4]
(Debian packages: TESK_BENCH_PACKAGES of scripts/deps.sh; fashion is left out without its package.)
"""

import argparse
import gzip
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

import numpy as np

SEED = 20260101
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FASHION = "/usr/share/datasets/fashion-mnist"
FASHION_CLASSES = ["tshirt", "trouser", "pullover", "dress", "coat", "sandal", "shirt", "sneaker", "bag",
                   "boot"]
ALL = ["digits", "textures", "faces", "shapes", "fashion"]


def stratified_halves(labels, rng, train_share=0.5):
    """Indices of a training and a test part, train_share of every class in the first."""
    train, test = [], []
    for c in np.unique(labels):
        idx = np.flatnonzero(labels == c)
        rng.shuffle(idx)
        k = int(round(len(idx) * train_share))
        train.extend(idx[:k])
        test.extend(idx[k:])
    return np.sort(np.array(train)), np.sort(np.array(test))


def to_uint8(x):
    return np.clip(np.rint(x), 0, 255).astype(np.uint8)


def make_digits(rng, quick):
    from sklearn.datasets import load_digits
    from skimage.transform import resize
    d = load_digits()
    images = np.stack([to_uint8(resize(im / 16.0, (32, 32), order=1, anti_aliasing=False) * 255)
                       for im in d.images])
    return images, d.target.astype(int), [str(i) for i in range(10)]


def make_textures(rng, quick):
    import skimage.data
    names = ["brick", "grass", "gravel"]
    images, labels = [], []
    for c, name in enumerate(names):
        big = getattr(skimage.data, name)()
        for y in range(0, big.shape[0] - 31, 32):
            for x in range(0, big.shape[1] - 31, 32):
                images.append(big[y:y + 32, x:x + 32])
                labels.append(c)
    return np.stack(images), np.array(labels), names


def make_faces(rng, quick):
    import skimage.data
    faces = skimage.data.lfw_subset()  # the first 100 are faces, the other 100 are not
    return to_uint8(faces * 255), np.array([0] * 100 + [1] * 100), ["face", "nonface"]


def make_shapes(rng, quick):
    from skimage.draw import disk, polygon
    names = ["bar", "disc", "square", "triangle"]
    per_class = 150 if quick else 300
    images, labels = [], []
    for c, name in enumerate(names):
        for _ in range(per_class):
            size = 32
            background = rng.uniform(0, 110)
            foreground = rng.uniform(140, 255)
            im = np.full((size, size), background)
            r = rng.uniform(7, 12)
            cy, cx = rng.uniform(r + 1, size - r - 1, 2)
            angle = rng.uniform(0, 2 * np.pi)
            if name == "disc":
                rr, cc = disk((cy, cx), r, shape=im.shape)
            else:
                if name == "square":
                    corners, radii = 4, [r] * 4
                elif name == "triangle":
                    corners, radii = 3, [r * 1.2] * 3
                else:  # a bar: a long thin rectangle
                    corners = 4
                    radii = None
                if radii is not None:
                    a = angle + np.arange(corners) * 2 * np.pi / corners
                    ys, xs = cy + np.array(radii) * np.sin(a), cx + np.array(radii) * np.cos(a)
                else:
                    half_long, half_short = r * 1.1, r * 0.35
                    u = np.array([np.cos(angle), np.sin(angle)])
                    v = np.array([-u[1], u[0]])
                    pts = [s * half_long * u + t * half_short * v for s, t in ((1, 1), (-1, 1), (-1, -1), (1, -1))]
                    xs = cx + np.array([p[0] for p in pts])
                    ys = cy + np.array([p[1] for p in pts])
                rr, cc = polygon(ys, xs, shape=im.shape)
            im[rr, cc] = foreground
            im += rng.normal(0, 8, im.shape)
            images.append(to_uint8(im))
            labels.append(c)
    return np.stack(images), np.array(labels), names


def read_idx(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    kind = data[3]
    dims = [int.from_bytes(data[4 + 4 * i:8 + 4 * i], "big") for i in range(kind)]
    return np.frombuffer(data, np.uint8, offset=4 + 4 * kind).reshape(dims)


def load_fashion(quick, n_train=None, n_test=None):
    """(train images, train labels, test images, test labels): a seeded draw from each file."""
    rng = np.random.default_rng(SEED)
    xtr = read_idx(os.path.join(FASHION, "train-images-idx3-ubyte.gz"))
    ytr = read_idx(os.path.join(FASHION, "train-labels-idx1-ubyte.gz")).astype(int)
    xte = read_idx(os.path.join(FASHION, "t10k-images-idx3-ubyte.gz"))
    yte = read_idx(os.path.join(FASHION, "t10k-labels-idx1-ubyte.gz")).astype(int)
    n_train = n_train or (2000 if quick else 10000)
    n_test = n_test or (1000 if quick else 10000)
    i = np.sort(rng.permutation(len(ytr))[:n_train])
    j = np.sort(rng.permutation(len(yte))[:n_test])
    return xtr[i], ytr[i], xte[j], yte[j]


MAKERS = {"digits": make_digits, "textures": make_textures, "faces": make_faces, "shapes": make_shapes}


def collection(name, quick, fashion_sizes=None):
    """(train images, train labels, test images, test labels, class names) of one collection."""
    if name == "fashion":
        return (*load_fashion(quick, *(fashion_sizes or (None, None))), FASHION_CLASSES)
    rng = np.random.default_rng(SEED + ALL.index(name))
    images, labels, classes = MAKERS[name](rng, quick)
    train, test = stratified_halves(labels, rng)
    return images[train], labels[train], images[test], labels[test], classes


def write_folders(folder, images, labels, classes):
    from PIL import Image
    for c in classes:
        os.makedirs(os.path.join(folder, c), exist_ok=True)
    for i, (im, y) in enumerate(zip(images, labels)):
        Image.fromarray(im).save(os.path.join(folder, classes[y], "%05d.png" % i))


def hog_features(images):
    from skimage.feature import hog
    return np.stack([hog(im, orientations=9, pixels_per_cell=(4, 4), cells_per_block=(2, 2),
                         block_norm="L2-Hys", feature_vector=True) for im in images])


def raw_features(images):
    return images.reshape(len(images), -1) / 255.0


def svc_peer(make_features, xtr, ytr, xte, yte, jobs):
    """Accuracy and times of an RBF SVC whose C and gamma are searched on the training split only."""
    from sklearn.model_selection import GridSearchCV, StratifiedKFold
    from sklearn.svm import SVC
    t0 = time.perf_counter()
    ftr, fte = make_features(xtr), make_features(xte)
    t1 = time.perf_counter()
    scale = 1.0 / (ftr.shape[1] * ftr.var())  # scikit-learn's gamma="scale"
    grid = {"C": [1.0, 10.0, 100.0], "gamma": [scale / 4, scale, scale * 4]}
    search = GridSearchCV(SVC(kernel="rbf", cache_size=500), grid,
                          cv=StratifiedKFold(3, shuffle=True, random_state=SEED), n_jobs=jobs)
    search.fit(ftr, ytr)
    t2 = time.perf_counter()
    accuracy = float(np.mean(search.predict(fte) == yte))
    t3 = time.perf_counter()
    best = search.best_params_
    return {"accuracy": accuracy, "features": t1 - t0, "train": t2 - t1, "classify": t3 - t2,
            "setting": "C %g, gamma %.3g x scale" % (best["C"], best["gamma"] / scale)}


def tool_run(tool, options, train_dir, test_dir, work, jobs, side):
    model = os.path.join(work, "model.tesk")
    options = options.replace("{G}", str(max(1, side // 4)))
    extra = shlex.split(options)
    if jobs > 1 and "--jobs" not in extra:
        extra += ["--jobs", str(jobs)]
    t0 = time.perf_counter()
    train = subprocess.run([tool, "train", "--classes", train_dir, "--output", model] + extra,
                           capture_output=True, text=True)
    t1 = time.perf_counter()
    if train.returncode != 0:
        raise RuntimeError("tesk train failed: " + train.stderr[-2000:])
    classify_jobs = ["--jobs", str(jobs)] if jobs > 1 else []
    run = subprocess.run([tool, "classify", "--model", model, "--evaluate", test_dir] + classify_jobs,
                         capture_output=True, text=True)
    t2 = time.perf_counter()
    found = re.findall(r"^accuracy: ([0-9.]+) \((\d+) of (\d+)\)", run.stdout + run.stderr, re.M)
    if run.returncode not in (0, 1) or not found:
        raise RuntimeError("tesk classify failed: " + (run.stdout + run.stderr)[-2000:])
    correct, total = int(found[-1][1]), int(found[-1][2])
    return {"accuracy": correct / total, "features": float("nan"), "train": t1 - t0, "classify": t2 - t1,
            "setting": options or "defaults"}


# The rule of frontend/default_settings.h (tesk train and HistogramTransformer without descriptor
# options), repeated here so that the package path below runs the same settings as the tool.
DEFAULT_SCALES = (1, 2, 4)
LINEAR_FROM = 10001  # training pictures from which LIBLINEAR replaces the RBF search
LINEAR_TOLERANCE = 0.1  # LIBLINEAR's own stopping tolerance, which tesk train keeps


def default_histograms():
    """The default set's histograms, in order: per scale the first derivatives, then the second."""
    return [h for s in DEFAULT_SCALES for h in ("Lx(%g,8)+Ly(%g,8)" % (s, s),
                                                "Lxx(%g,6)+Lyy(%g,6)+Lxy(%g,6)" % (s, s, s))]


def default_settings(count, width, height, colour=False):
    """The default settings for `count` training pictures of width x height (as default_settings.h)."""
    grid = max(1, min(8, min(width, height) // 4))
    cells = len(default_histograms()) * grid * grid
    settings = {"set": " ; ".join(default_histograms()), "grid": grid, "border": 0, "power": 0.5,
                "quantile": 0.005, "seed": 1}
    if count >= LINEAR_FROM:
        settings.update(solver="liblinear", c_range=(-9, -3, 2), holdout=0.1)
    else:
        centre = int(round(-np.log2(cells)))
        settings.update(solver="libsvm", kernel="rbf", c_range=(0, 6, 3), gamma_range=(centre - 1, centre + 1, 2),
                        holdout=0.2)
    return settings


def exponents(first, last, step):
    return list(range(first, last + (1 if last >= first else -1), step if last >= first else -step))


def package_features(tesk, settings, fit_images, jobs):
    """A function of pictures giving their default histograms side by side (the package path), each
    histogram's ranges fitted on fit_images."""
    import scipy.sparse as sp
    specs = [tesk.fit_ranges(fit_images, spec, border=settings["border"], quantile=settings["quantile"])
             for spec in settings["set"].split(" ; ")]
    return lambda images: sp.hstack([tesk.histograms(images, spec, border=settings["border"], normalize=True,
                                                     grid=settings["grid"], power=settings["power"], jobs=jobs)
                                     for spec in specs], format="csr")


def _fit_score(settings, c, gamma, ftr, ytr, fva, yva):
    from sklearn.svm import SVC, LinearSVC
    t0 = time.perf_counter()
    if settings["solver"] == "liblinear":
        model = LinearSVC(C=c, dual=True, tol=LINEAR_TOLERANCE, max_iter=5000)
    else:
        model = SVC(kernel="rbf", C=c, gamma=gamma, cache_size=1000)
    model.fit(ftr, ytr)
    if fva is None:
        return model, time.perf_counter() - t0
    return float(np.mean(model.predict(fva) == yva)), time.perf_counter() - t0


def package_run(build, xtr, ytr, xte, yte, jobs, fit_limit=5000, c_range=None, quantile=None, log=None):
    """The default settings through the Python package and scikit-learn's LIBLINEAR / LibSVM: ranges
    fitted on (at most fit_limit of) the training pictures, the search on a seeded stratified hold-out
    part of the training part, the chosen pair refitted on the whole training part, the test part
    classified once."""
    sys.path.insert(0, os.path.join(build, "python"))
    import tesk
    from joblib import Parallel, delayed
    settings = default_settings(len(ytr), xtr.shape[2], xtr.shape[1], xtr.ndim == 4)
    if c_range:
        settings["c_range"] = c_range
    if quantile is not None:
        settings["quantile"] = quantile
    t0 = time.perf_counter()
    features = package_features(tesk, settings, xtr[:fit_limit], jobs)
    ftr = features(xtr)
    t1 = time.perf_counter()
    rng = np.random.default_rng(SEED + 7)
    fit, held = stratified_halves(ytr, rng, train_share=1 - settings["holdout"])
    cs = [2.0 ** e for e in exponents(*settings["c_range"])]
    gammas = [2.0 ** e for e in exponents(*settings["gamma_range"])] if "gamma_range" in settings else [None]
    pairs = [(c, g) for c in cs for g in gammas]
    results = Parallel(n_jobs=min(jobs, len(pairs)))(
        delayed(_fit_score)(settings, c, g, ftr[fit], ytr[fit], ftr[held], ytr[held]) for c, g in pairs)
    for (c, g), (acc, secs) in zip(pairs, results):
        line = "  search C 2^%g%s: %.4f (%.1f s)" % (np.log2(c), "" if g is None else " gamma 2^%g" % np.log2(g),
                                                     acc, secs)
        print(line, file=log or sys.stderr, flush=True)
    best = max(range(len(pairs)), key=lambda i: results[i][0])  # the first best, as the tool's search
    c, g = pairs[best]
    t2 = time.perf_counter()
    model, _ = _fit_score(settings, c, g, ftr, ytr, None, None)
    t3 = time.perf_counter()
    accuracy = float(np.mean(model.predict(features(xte)) == yte))
    t4 = time.perf_counter()
    chosen = "C 2^%g" % np.log2(c) + ("" if g is None else ", gamma 2^%g" % np.log2(g))
    return {"accuracy": accuracy, "features": t1 - t0, "train": t3 - t0, "classify": t4 - t3,
            "setting": "defaults (package): %s grid %d, %s" % (settings["solver"], settings["grid"], chosen),
            "search": t2 - t1, "held": results[best][0]}


def check_modules():
    """Exit with the packages to install when a module the benchmark needs is missing."""
    missing = []
    for module in ("skimage", "sklearn", "PIL", "scipy"):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        sys.exit("missing Python modules: %s; install them with\n"
                 "  . scripts/deps.sh && tesk_install_packages \"${TESK_BENCH_PACKAGES[@]}\"" % ", ".join(missing))


def main():
    check_modules()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--collections", default=",".join(ALL), help="comma-separated, of " + ", ".join(ALL))
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "tools", "tesk", "tesk"))
    parser.add_argument("--tesk-options", default="",
                        help='options for tesk train, e.g. "--grid {G} --border 0" ({G}: the picture side // 4)')
    parser.add_argument("--jobs", type=int, default=4, help="processes for the tool and the peers' search")
    parser.add_argument("--quick", action="store_true", help="smaller collections (fashion 2,000 / 1,000, ...)")
    parser.add_argument("--keep", metavar="DIR", help="write the class folders here and keep them")
    parser.add_argument("--peers", default="hog,raw", help="which peers to run (hog, raw; empty for none)")
    parser.add_argument("--defaults", default="package", choices=("package", "tool", "none"),
                        help="how the default settings run: through the Python package and scikit-learn's "
                             "LIBLINEAR/LibSVM (package), or tesk train without options (tool: once it takes "
                             "the defaults of frontend/default_settings.h)")
    parser.add_argument("--fashion", metavar="TRAIN/TEST", help="fashion's draw sizes, e.g. 60000/10000")
    parser.add_argument("--fit-limit", type=int, default=5000,
                        help="package path: fit the ranges on at most this many training pictures (0: all)")
    parser.add_argument("--c-range", metavar="A:B:STEP", help="package path: search these C exponents instead")
    parser.add_argument("--quantile", type=float, help="package path: fit the ranges at this quantile instead")
    args = parser.parse_args()
    names = [n for n in args.collections.split(",") if n]
    for n in names:
        if n not in ALL:
            parser.error("unknown collection %r" % n)
    if "fashion" in names and not os.path.isdir(FASHION):
        print("fashion: %s is missing (Debian's dataset-fashion-mnist); left out" % FASHION, file=sys.stderr)
        names.remove("fashion")
    if not os.access(args.tool, os.X_OK):
        parser.error("no tool at %s: build first (see README)" % args.tool)
    peers = {"hog": hog_features, "raw": raw_features}
    chosen = [p for p in args.peers.split(",") if p]
    sizes = tuple(int(n) for n in args.fashion.split("/")) if args.fashion else None

    rows = []
    with tempfile.TemporaryDirectory(prefix="tesk-recognition-") as tmp:
        base = args.keep or tmp
        for name in names:
            xtr, ytr, xte, yte, classes = collection(name, args.quick, sizes)
            size = "%d x %d" % xtr.shape[1:3]
            info = "%s, %d classes, %d / %d" % (size, len(classes), len(ytr), len(yte))
            print("%s: %s" % (name, info), file=sys.stderr, flush=True)
            if args.defaults == "package":
                rows.append((name, info, "defaults", package_run(os.path.dirname(os.path.dirname(
                    os.path.dirname(args.tool))), xtr, ytr, xte, yte, args.jobs, args.fit_limit or None,
                    tuple(int(e) for e in args.c_range.split(":")) if args.c_range else None, args.quantile)))
                print("  defaults %.4f" % rows[-1][3]["accuracy"], file=sys.stderr, flush=True)
            if args.defaults == "tool" or args.tesk_options:
                train_dir = os.path.join(base, name, "train")
                test_dir = os.path.join(base, name, "test")
                write_folders(train_dir, xtr, ytr, classes)
                write_folders(test_dir, xte, yte, classes)
                rows.append((name, info, "tesk", tool_run(args.tool, args.tesk_options, train_dir, test_dir,
                                                        os.path.join(base, name), args.jobs, xtr.shape[1])))
                print("  tesk %.3f" % rows[-1][3]["accuracy"], file=sys.stderr, flush=True)
            for p in chosen:
                rows.append((name, info, p, svc_peer(peers[p], xtr, ytr, xte, yte, args.jobs)))
                print("  %s %.3f" % (p, rows[-1][3]["accuracy"]), file=sys.stderr, flush=True)

    print("| collection | pictures (train / test) | method | accuracy | features s | training s | "
          "classification s | setting |")
    print("|---|---|---|---|---|---|---|---|")
    for name, info, method, r in rows:
        feat = "-" if np.isnan(r["features"]) else "%.2f" % r["features"]
        label = {"defaults": "tesk defaults (package)", "tesk": "tesk train/classify", "hog": "HOG + RBF SVC",
                 "raw": "raw pixels + RBF SVC"}[method]
        print("| %s | %s | %s | %.3f | %s | %.2f | %.2f | %s |" % (name, info, label, r["accuracy"], feat, r["train"],
                                                                r["classify"], r["setting"]))


if __name__ == "__main__":
    main()
