// The descriptor pipeline as a user would write it with OpenCV (one thread): intensity, one
// smoothing per scale, the derivative filters, the scale factors, and the interior's joint keys
// counted in a hash map. Shared by the benchmarks so that every comparison runs the same code.
//
//     cv::setNumThreads(1);
//     std::unordered_map<int, int> counts = cvHistogram(image, system.descriptorList, 6);
//
// Close to the library's result, not equal bit for bit: OpenCV pairs symmetric taps, so a few
// pixels that sit on a bin edge may fall into the neighbouring bin.
#ifndef TESK_BENCH_OPENCV_PIPELINE_H
#define TESK_BENCH_OPENCV_PIPELINE_H

#include <libTESK/CDescriptorList.h>
#include <libTESK/CFilter.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CTesk.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

inline cv::Mat cvView(const CMatrix& m)
{
    return cv::Mat(m.rows, m.cols, CV_64F, m.data);
}

// A kernel as the column of values sepFilter2D takes.
inline cv::Mat cvTaps(const CMatrix& kernel)
{
    return cv::Mat(kernel.rows * kernel.cols, 1, CV_64F, kernel.data).clone();
}

inline cv::Mat cvGaussTaps(double scale)
{
    std::unique_ptr<CGaussianFilter> gauss(
        static_cast<CGaussianFilter*>(CFilter::createFilter(CGaussianFilterInfo(scale))));
    return cvTaps(gauss->horizontalKernel);
}

inline cv::Mat cvDerivativeTaps(int order)
{
    if (order == 1)
        return (cv::Mat_<double>(3, 1) << -0.5, 0.0, 0.5);
    if (order == 2)
        return (cv::Mat_<double>(3, 1) << 1.0, -2.0, 1.0);
    return (cv::Mat_<double>(1, 1) << 1.0);
}

inline void cvFilter(const cv::Mat& in, cv::Mat& out, const cv::Mat& x, const cv::Mat& y)
{
    cv::sepFilter2D(in, out, CV_64F, x, y, cv::Point(-1, -1), 0.0, cv::BORDER_CONSTANT);
}

inline cv::Mat cvIntensity(const CImage& image)
{
    cv::Mat l;
    if (image.type == IT_RGB) {
        const cv::Mat bytes(image.height, image.width, CV_8UC3, image.data);
        cv::Mat wide;
        bytes.convertTo(wide, CV_64FC3);
        cv::transform(wide, l, cv::Matx13d(1.0, 1.0, 1.0));
        l /= 3.0;
    } else {
        const cv::Mat bytes(image.height, image.width, CV_8UC1, image.data);
        bytes.convertTo(l, CV_64F);
    }
    return l;
}

inline std::unordered_map<int, int> cvHistogram(const CImage& image, const CDescriptorList& list,
                                                int border)
{
    const cv::Mat l = cvIntensity(image);
    std::map<double, cv::Mat> smoothed;
    std::vector<cv::Mat> responses;
    for (const CDescriptor* d : list.descriptors) {
        cv::Mat& s = smoothed[d->scale];
        if (s.empty()) {
            const cv::Mat g = cvGaussTaps(d->scale);
            cvFilter(l, s, g, g);
        }
        const int xOrder = d->type == DT_Lx ? 1 : d->type == DT_Lxx ? 2 : d->type == DT_Lxy ? 1 : 0;
        const int yOrder = d->type == DT_Ly ? 1 : d->type == DT_Lyy ? 2 : d->type == DT_Lxy ? 1 : 0;
        cv::Mat r;
        cvFilter(s, r, cvDerivativeTaps(xOrder), cvDerivativeTaps(yOrder));
        r *= std::pow(d->scale, 0.5 * (xOrder + yOrder));
        responses.push_back(r);
    }
    std::unordered_map<int, int> counts;
    const int n = int(responses.size());
    for (int y = border; y < l.rows - border; ++y) {
        for (int x = border; x < l.cols - border; ++x) {
            int key = 0;
            for (int i = n - 1; i >= 0; --i) {
                const CDescriptor* d = list.descriptors[i];
                const double factor = (d->bins - 2.220446049250313e-16) / (d->max - d->min);
                double t = (responses[i].at<double>(y, x) - d->min) * factor;
                t = std::min(std::max(t, 0.0), double(d->bins - 1));
                key = key * d->bins + int(t);
            }
            ++counts[key];
        }
    }
    return counts;
}

// Whether the OpenCV counts agree with the library's histogram but for at most one pixel in a
// thousand (those on a bin edge).
inline bool cvAgrees(const CTesk& expected, const std::unordered_map<int, int>& counts)
{
    double difference = 0.0;
    for (auto it = expected.histogram.cbegin(); it != expected.histogram.cend(); ++it) {
        const auto found = counts.find(it.key());
        difference += std::abs(it.value() - (found == counts.end() ? 0 : found->second));
    }
    for (const auto& entry : counts)
        if (!expected.histogram.contains(entry.first))
            difference += entry.second;
    return difference <= 1e-3 * expected.pixelCount;
}

#endif
