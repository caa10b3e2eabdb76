#!/usr/bin/python3
"""Recognise pictures from a folder of class subfolders with an SVM on descriptor histograms.

    examples/python/classify_folder.py PICTURES [--spec "Lx(2,16)+Ly(2,16)"] [--folds 5]

PICTURES/<class>/*.{ppm,pgm,png,jpg}: the subfolder names are the labels. Prints the
cross-validated accuracy and the confusion matrix of the predictions made while cross-validating.
"""
import argparse
import os

import numpy as np
from sklearn.metrics import confusion_matrix
from sklearn.model_selection import StratifiedKFold, cross_val_predict
from sklearn.pipeline import make_pipeline
from sklearn.svm import SVC

from tesk.sklearn import HistogramTransformer

SUFFIXES = (".ppm", ".pgm", ".pnm", ".png", ".jpg", ".jpeg")


def labelled_pictures(folder):
    paths, labels = [], []
    for label in sorted(os.listdir(folder)):
        inside = os.path.join(folder, label)
        if os.path.isdir(inside):
            for name in sorted(os.listdir(inside)):
                if name.lower().endswith(SUFFIXES):
                    paths.append(os.path.join(inside, name))
                    labels.append(label)
    return paths, labels


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--spec", default="Lx(2,16)+Ly(2,16)")
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()

    paths, labels = labelled_pictures(args.folder)
    classes = sorted(set(labels))
    model = make_pipeline(HistogramTransformer(args.spec, power=0.5), SVC(kernel="rbf", C=10, gamma="scale"))
    folds = StratifiedKFold(args.folds, shuffle=True, random_state=0)
    predicted = cross_val_predict(model, paths, labels, cv=folds, n_jobs=args.jobs)
    accuracy = np.mean(np.array(predicted) == np.array(labels))
    print(f"{len(paths)} pictures, {len(classes)} classes, {args.folds}-fold cross-validation")
    print(f"accuracy: {accuracy:.3f}")
    print("confusion matrix (rows: true class, columns: predicted):")
    width = max(len(c) for c in classes)
    print(" " * (width + 1) + " ".join(f"{c[:6]:>6}" for c in classes))
    for name, row in zip(classes, confusion_matrix(labels, predicted, labels=classes)):
        print(f"{name:>{width}} " + " ".join(f"{n:6d}" for n in row))


if __name__ == "__main__":
    main()
