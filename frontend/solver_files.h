// LibSVM and LIBLINEAR save and load their models by file name only. Their model text passes
// through a file in a private temporary folder (created 0700, removed with the folder), never
// beside the model file, whose text is written whole by the front end itself.
//
//     QString error;
//     QByteArray text = tesk::savedThroughFile("LibSVM", [&](const char* path) {
//         return svm_save_model(path, model); }, error);
//
// Internal to the front-end layer's solver units.
#ifndef TESK_FRONTEND_SOLVER_FILES_H
#define TESK_FRONTEND_SOLVER_FILES_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <functional>

namespace tesk {

// Every position 0 .. count - 1: a training that uses all the pictures.
QList<int> everything(size_t count);

// What `save` wrote to the file name it was given (0: saved), read back; empty with the reason in
// `error`, which names `library`.
QByteArray savedThroughFile(const QString& library, const std::function<int(const char* path)>& save,
                            QString& error);

// Writes `text` to a private file and calls `load` with its name while the file exists: true once
// `load` was called (whether it loaded is the caller's to check and tell), false with the reason in
// `error`, naming `library`, when the file could not be written.
bool loadedThroughFile(const QByteArray& text, const QString& library,
                       const std::function<void(const char* path)>& load, QString& error);

} // namespace tesk

#endif
