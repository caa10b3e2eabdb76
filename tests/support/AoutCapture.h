// Captures everything the library writes to aout while the object lives.
//
//     AoutCapture capture;
//     matrix.resize(0, 3);
//     EXPECT_EQ(capture.text(), "ERROR: Incorrect sie of a matrix!\n");
#ifndef TESK_TESTS_AOUTCAPTURE_H
#define TESK_TESTS_AOUTCAPTURE_H

#include <libTESK/global.h>

#include <QFile>
#include <QString>

#include <cstdio>

class AoutCapture
{
public:
    AoutCapture()
    {
        aout.flush();
        aout.setString(&buffer, QIODevice::ReadWrite);
    }
    ~AoutCapture()
    {
        aout.flush();
        static QFile standardOutput;
        if (!standardOutput.isOpen())
            standardOutput.open(stdout, QIODevice::WriteOnly);
        aout.setDevice(&standardOutput);
        aout.reset();
    }
    AoutCapture(const AoutCapture&) = delete;
    AoutCapture& operator=(const AoutCapture&) = delete;

    // What was written so far, including text still in the stream's buffer.
    QString text()
    {
        aout.flush();
        return buffer;
    }
    std::string str() { return text().toStdString(); }
    void clear()
    {
        aout.flush();
        buffer.clear();
    }

private:
    QString buffer;
};

#endif
