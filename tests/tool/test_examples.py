#!/usr/bin/python3
"""The example programs run as a user runs them, on folders that hold more than binary PNM.

    /usr/bin/python3 test_examples.py --classify PATH [unittest arguments]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import textures  # noqa: E402

CLASSIFY = None
CLASSES = ("checker", "hstripes", "vstripes")


def skipped_line(folder, pictures, others):
    return ("classify: %s: skipped %d pictures in other formats (PNG, JPEG, ...) and %d other files; "
            "this example reads binary PNM only (.pgm, .ppm, .pnm)" % (folder, pictures, others))


class ClassifySkipTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tesk-examples-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def classify(self, *model, cwd=None):
        model = model or (self.path("model"),)
        process = subprocess.run([CLASSIFY, self.path("train"), self.path("test"), *model], cwd=cwd,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
        return process.returncode, process.stdout.decode(), process.stderr.decode().splitlines()

    def add_other_files(self, folder, picture_names, other_names):
        """Real PNG/JPEG files (by Pillow) and non-picture files beside the PNM ones."""
        os.makedirs(folder, exist_ok=True)
        for name in picture_names:
            Image.new("L", (40, 40), 128).save(os.path.join(folder, name))
        for name in other_names:
            with open(os.path.join(folder, name), "w") as f:
                f.write("not a picture\n")

    def test_each_class_folder_says_what_it_skipped(self):
        textures.write_set(self.path("train"), 6, 40, 51, CLASSES)
        textures.write_set(self.path("test"), 3, 40, 52, CLASSES)
        self.add_other_files(self.path("train", "checker"), ["photo.png", "photo.JPG", "scan.jpeg"], [])
        self.add_other_files(self.path("train", "vstripes"), [], ["notes.txt", "README"])
        self.add_other_files(self.path("test", "hstripes"), ["a.tiff"], ["list.csv"])
        rc, out, err = self.classify()
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, [skipped_line(self.path("train", "checker"), 3, 0),
                               skipped_line(self.path("train", "vstripes"), 0, 2),
                               skipped_line(self.path("test", "hstripes"), 1, 1)])
        # The PNM pictures still train and test as without the extra files.
        self.assertEqual(out.splitlines()[-1], "accuracy: 1.000 (9 of 9)")

    def test_the_model_is_written_only_where_named(self):
        textures.write_set(self.path("train"), 3, 40, 51, CLASSES)
        textures.write_set(self.path("test"), 2, 40, 52, CLASSES)
        named = self.path("out", "classify.model")
        os.makedirs(os.path.dirname(named))
        cases = [("no model file", [], []), ("model file", [named], ["model written to " + named])]
        for name, model, said in cases:
            with self.subTest(name):
                # A model another program made in the current folder must survive the example.
                cwd = tempfile.mkdtemp(dir=self.dir)
                with open(os.path.join(cwd, "textures.model"), "w") as f:
                    f.write("kept\n")
                rc, out, err = self.classify(*model, cwd=cwd)
                self.assertEqual((rc, err), (0, []))
                lines = out.splitlines()
                self.assertEqual(lines[:1 + len(said)], ["trained on 9 pictures of 3 classes"] + said)
                self.assertTrue(lines[-1].startswith("accuracy: "), lines)
                self.assertEqual(os.listdir(cwd), ["textures.model"])
                with open(os.path.join(cwd, "textures.model")) as f:
                    self.assertEqual(f.read(), "kept\n")
        with open(named) as f:
            self.assertTrue(f.read().startswith("svm_type c_svc\n"))

    def test_folders_of_photos_only_train_on_nothing_and_fail(self):
        for kind in CLASSES:
            self.add_other_files(self.path("train", kind), ["1.png", "2.jpg"], [])
            self.add_other_files(self.path("test", kind), ["3.png"], [])
        rc, out, err = self.classify()
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, [skipped_line(self.path(set_, kind), n, 0)
                               for set_, n in (("train", 2), ("test", 1)) for kind in CLASSES]
                         + ["classify: no usable class folders of pictures"])
        self.assertFalse(os.path.exists(self.path("model")))


def main():
    global CLASSIFY
    arguments = sys.argv[1:]
    if len(arguments) < 2 or arguments[0] != "--classify":
        sys.exit("usage: test_examples.py --classify PATH [unittest arguments]")
    CLASSIFY = arguments[1]
    unittest.main(argv=[sys.argv[0], *arguments[2:]], verbosity=2)


if __name__ == "__main__":
    main()
