// Writes the MAT sample set and its manifest (see MatSamples.h) into a folder, for a reader other
// than the library to check.
//
//     write_mat_samples OUT_DIR
#include <libTESK/CFileWriter.h>

#include "MatSamples.h"

#include <QDir>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_mat_samples OUT_DIR\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    MatSampleSet set;
    for (const MatSample& s : set.samples)
        if (s.matrix->saveToMatFile(folder.filePath(s.file), s.name) != 0) {
            std::fprintf(stderr, "cannot save %s\n", s.file);
            return 1;
        }
    if (CFileWriter::writeFile(folder.filePath("manifest.txt"), set.manifest()) != 0) {
        std::fprintf(stderr, "cannot write the manifest\n");
        return 1;
    }
    return 0;
}
