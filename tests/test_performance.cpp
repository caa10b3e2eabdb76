#include <libTESK/CPerformance.h>

#include "AoutCapture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QTextStream>

#include <chrono>
#include <thread>

namespace {

const QString kNoTic = QStringLiteral("ERROR: tic() needs to be called before calling toc()\n");

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sleeps last at least as long as asked; the upper bound only guards against a clock that is off
// by whole seconds, not against a slow machine.
constexpr double kSlack = 2.0;

// The stack is process-wide: every test starts and ends with it empty.
class Timer : public ::testing::Test
{
protected:
    void SetUp() override { CPerformance::ticStack.clear(); }
    void TearDown() override { CPerformance::ticStack.clear(); }
};

TEST_F(Timer, TocWithoutTicReportsAndReturnsZero)
{
    for (bool print : {true, false}) {
        AoutCapture capture;
        EXPECT_EQ(CPerformance::toc(print), 0.0);
        EXPECT_EQ(capture.text(), kNoTic);
        EXPECT_TRUE(CPerformance::ticStack.isEmpty());
    }
}

TEST_F(Timer, PairsNestAndEachTocClosesTheLatestTic)
{
    AoutCapture capture;
    CPerformance::tic();
    sleepMs(40);
    CPerformance::tic();
    EXPECT_EQ(CPerformance::ticStack.size(), 2);
    sleepMs(20);
    const double inner = CPerformance::toc(false);
    EXPECT_EQ(CPerformance::ticStack.size(), 1);
    const double outer = CPerformance::toc(false);
    EXPECT_TRUE(CPerformance::ticStack.isEmpty());
    EXPECT_EQ(capture.text(), QString());   // toc(false) prints nothing

    EXPECT_GE(inner, 0.020);
    EXPECT_LT(inner, 0.020 + kSlack);
    EXPECT_GE(outer, 0.060);
    EXPECT_LT(outer, 0.060 + kSlack);
    EXPECT_GT(outer - inner, 0.039);   // the outer pair also holds the first sleep

    EXPECT_EQ(CPerformance::toc(true), 0.0);   // a third toc has nothing to close
    EXPECT_EQ(capture.text(), kNoTic);
}

TEST_F(Timer, TicPushesTheCurrentTime)
{
    const double before = CPerformance::getSecsSinceEpoch();
    CPerformance::tic();
    const double after = CPerformance::getSecsSinceEpoch();
    ASSERT_EQ(CPerformance::ticStack.size(), 1);
    EXPECT_GE(CPerformance::ticStack.last(), before);
    EXPECT_LE(CPerformance::ticStack.last(), after);
}

TEST_F(Timer, PrintedLineShowsTheReturnedValueInTheStreamsDefaultFormat)
{
    AoutCapture capture;
    CPerformance::tic();
    sleepMs(30);
    const double elapsed = CPerformance::toc(true);
    const QString text = capture.text();

    const QRegularExpression line(QStringLiteral("^Time elapsed since tic\\(\\): (\\S+)\\n$"));
    const QRegularExpressionMatch match = line.match(text);
    ASSERT_TRUE(match.hasMatch()) << text.toStdString();
    QString expected;
    QTextStream(&expected) << elapsed;   // a fresh stream: six significant digits, no unit
    EXPECT_EQ(match.captured(1), expected);
    EXPECT_NEAR(match.captured(1).toDouble(), elapsed, 1e-5);
    EXPECT_GE(elapsed, 0.030);
    EXPECT_LT(elapsed, 0.030 + kSlack);
    EXPECT_TRUE(CPerformance::ticStack.isEmpty());
}

TEST_F(Timer, TheClockIsTheUnixTimeWithMicroseconds)
{
    const double first = CPerformance::getSecsSinceEpoch();
    const double second = CPerformance::getSecsSinceEpoch();
    const double unix = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    EXPECT_LE(first, second);
    EXPECT_NEAR(first, unix, 1.0);

    // A clock counting microseconds moves on between back-to-back readings by far less than a
    // millisecond; one counting milliseconds never does. Readings are taken until eleven such
    // steps are seen, for up to two seconds, so a busy machine that interrupts the loop only
    // costs time.
    int shortSteps = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (double previous = CPerformance::getSecsSinceEpoch();
         shortSteps <= 10 && std::chrono::steady_clock::now() < deadline;) {
        const double t = CPerformance::getSecsSinceEpoch();
        if (t > previous && t - previous < 0.0005)
            ++shortSteps;
        previous = t;
    }
    EXPECT_GT(shortSteps, 10);
}

} // namespace
