#!/usr/bin/env python3
"""Recognise pictures from a folder of class subfolders with an SVM on descriptor histograms.

    env/bin/python examples/python/classify_folder.py PICTURES [--spec "Lx(2,16)+Ly(2,16)"] [--folds 5]

(or run it directly with the environment that has the package active). PICTURES/<class>/*:
the subfolder names are the labels, and the pictures are found as the tool finds them. Prints the
cross-validated accuracy and the confusion matrix of the predictions made while cross-validating.
"""
import argparse
import os
import sys

import numpy as np
from sklearn.metrics import confusion_matrix
from sklearn.model_selection import StratifiedKFold, cross_val_predict
from sklearn.pipeline import make_pipeline
from sklearn.svm import SVC

import tesk
from tesk.sklearn import HistogramTransformer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--spec", default="Lx(2,16)+Ly(2,16)")
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()

    listing = tesk.class_pictures(args.folder)
    for line in tesk.skipped_lines(listing.skipped):
        print(line, file=sys.stderr)
    if not listing.paths:
        sys.exit(f"{args.folder}: no pictures in its subfolders (one subfolder per class)")
    classes = listing.classes
    paths, labels = listing.paths, [classes[label] for label in listing.labels]
    model = make_pipeline(HistogramTransformer(args.spec, power=0.5), SVC(kernel="rbf", C=10, gamma="scale"))
    folds = StratifiedKFold(args.folds, shuffle=True, random_state=0)
    predicted = cross_val_predict(model, paths, labels, cv=folds, n_jobs=args.jobs)
    accuracy = np.mean(np.array(predicted) == np.array(labels))
    print(f"{len(paths)} pictures, {len(classes)} classes, {args.folds}-fold cross-validation")
    print(f"accuracy: {accuracy:.3f}")
    print("confusion matrix (rows: true class, columns: predicted):")
    matrix = confusion_matrix(labels, predicted, labels=classes)
    # Every column as wide as the longest class name or count, so that no name is cut.
    width = max(max(len(c) for c in classes), len(str(matrix.max())))
    print(" " * (width + 1) + " ".join(f"{c:>{width}}" for c in classes))
    for name, row in zip(classes, matrix):
        print(f"{name:>{width}} " + " ".join(f"{n:{width}d}" for n in row))


if __name__ == "__main__":
    main()
