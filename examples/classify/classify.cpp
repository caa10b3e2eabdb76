// Train a support-vector classifier on folders of pictures, one folder per class, and measure it.
//
//     classify TRAIN_DIR TEST_DIR [MODEL_FILE]
//
// TRAIN_DIR/bark/*.ppm, TRAIN_DIR/brick/*.ppm, ... are the training pictures (binary PNM: .pgm,
// .ppm or .pnm); TEST_DIR has the same class folders. Other files are skipped, with a line on
// standard error for each class folder that had some. Every picture becomes the normalised joint
// histogram of Lx(2,16)+Ly(2,16), handed to LibSVM as the library's node array without conversion.
// The LibSVM model is written only to a MODEL_FILE that is given: a default name in the current
// folder would replace whatever model was there.
#include <libTESK/CImage.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

#include <libsvm/svm.h>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <vector>

struct Set
{
    std::vector<svm_node*> histograms;   // node arrays from getLibSvmVector, released with free()
    std::vector<double> labels;          // class numbers, in the order of the class folders
    QStringList files;
};

// Every picture in FOLDER/<class>/, labelled with the class's position in `classes`. The library
// reads binary PNM only: other files are skipped, and each class folder that had some says how many
// and of which kind, so that a folder of PNG or JPEG photos does not silently train on nothing.
static bool load(const CSystem& system, const QString& folder, const QStringList& classes, Set& set)
{
    const QStringList pnm = {"ppm", "pgm", "pnm"};
    const QStringList otherPictures = {"png", "jpg", "jpeg", "tif", "tiff", "gif", "bmp", "webp"};
    for (int label = 0; label < classes.size(); ++label) {
        const QDir dir(folder + "/" + classes[label]);
        int skippedPictures = 0, skippedOthers = 0;
        for (const QFileInfo& file : dir.entryInfoList(QDir::Files, QDir::Name)) {
            const QString suffix = file.suffix().toLower();
            if (!pnm.contains(suffix)) {
                if (otherPictures.contains(suffix))
                    ++skippedPictures;
                else
                    ++skippedOthers;
                continue;
            }
            CImage picture;
            if (picture.loadFromFile(file.filePath()) != 0) {
                std::fprintf(stderr, "classify: cannot read %s\n", qPrintable(file.filePath()));
                return false;
            }
            CTesk* histogram = system.computeHistogram(picture, 6);   // pixels 6 or more from the edges
            CSvmNode* nodes = nullptr;
            if (histogram) {                                           // null only without memory
                histogram->normalize();                                // pictures of any size compare
                nodes = histogram->getLibSvmVector();
                delete histogram;
            }
            if (!nodes) {
                std::fprintf(stderr, "classify: out of memory for %s\n", qPrintable(file.filePath()));
                return false;
            }
            // The node array has LibSVM's own record layout: no copying into svm_node.
            set.histograms.push_back(reinterpret_cast<svm_node*>(nodes));
            set.labels.push_back(label);
            set.files << file.filePath();
        }
        if (skippedPictures + skippedOthers > 0)
            std::fprintf(stderr,
                         "classify: %s: skipped %d pictures in other formats (PNG, JPEG, ...) and %d other files; "
                         "this example reads binary PNM only (.pgm, .ppm, .pnm)\n",
                         qPrintable(dir.path()), skippedPictures, skippedOthers);
    }
    return true;
}

static void release(Set& set)
{
    for (svm_node* nodes : set.histograms)
        std::free(nodes);
}

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: classify TRAIN_DIR TEST_DIR [MODEL_FILE]\n");
        return 2;
    }
    const QString trainDir = argv[1], testDir = argv[2];
    const QString modelFile = argc > 3 ? argv[3] : "";
    const QStringList classes = QDir(trainDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);

    const CSystem system("Lx(2,16)+Ly(2,16)");
    Set training, test;
    if (classes.isEmpty() || !load(system, trainDir, classes, training) || !load(system, testDir, classes, test) ||
        training.histograms.empty()) {
        std::fprintf(stderr, "classify: no usable class folders of pictures\n");
        release(training);
        release(test);
        return 1;
    }

    svm_problem problem;
    problem.l = int(training.histograms.size());
    problem.y = training.labels.data();
    problem.x = training.histograms.data();
    svm_parameter parameters = {};
    parameters.svm_type = C_SVC;
    parameters.kernel_type = LINEAR;
    parameters.C = 100;
    parameters.cache_size = 100;
    parameters.eps = 1e-3;
    parameters.shrinking = 1;
    svm_set_print_string_function([](const char*) {});   // LibSVM's progress dots
    svm_model* model = svm_train(&problem, &parameters);  // points into the training arrays
    std::printf("trained on %d pictures of %d classes\n", problem.l, int(classes.size()));
    const bool saved = modelFile.isEmpty() || svm_save_model(qPrintable(modelFile), model) == 0;
    if (!saved)
        std::fprintf(stderr, "classify: cannot write %s\n", qPrintable(modelFile));
    else if (!modelFile.isEmpty())
        std::printf("model written to %s\n", qPrintable(modelFile));

    int correct = 0;
    for (size_t i = 0; i < test.histograms.size(); ++i) {
        const int predicted = int(svm_predict(model, test.histograms[i]));
        if (predicted == int(test.labels[i]))
            ++correct;
        else
            std::printf("%s: taken for %s\n", qPrintable(test.files[int(i)]), qPrintable(classes[predicted]));
    }
    const int total = int(test.histograms.size());
    std::printf("accuracy: %.3f (%d of %d)\n", total ? double(correct) / total : 0.0, correct, total);

    svm_free_and_destroy_model(&model);   // before the training arrays it points into
    release(training);
    release(test);
    return saved ? 0 : 1;
}
