// A picture-like test image for the benchmarks: smooth shading, hard-edged shapes and a little
// grain, so that smoothing, derivatives and the histogram see what a photograph gives them rather
// than noise or a flat field. Deterministic: the same size and variant always give the same
// bytes; other variants move the shapes and the shading a little, as another photograph would.
//
//     CImage image = makePicture(1024, 1024, IT_RGB);
//     CImage other = makePicture(1024, 1024, IT_GRAY, 7);
#ifndef TESK_BENCH_PICTURE_H
#define TESK_BENCH_PICTURE_H

#include <libTESK/CImage.h>

#include <cmath>
#include <cstdint>

inline CImage makePicture(int width, int height, ImageType type, int variant = 0)
{
    CImage image(width, height, type);
    const int channels = type == IT_RGB ? 3 : 1;
    std::uint32_t grain = 12345u + 7919u * std::uint32_t(variant);
    const double shift = 0.013 * variant;
    // Shapes are placed relative to the size, so every size shows the same scene.
    const double w = width, h = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = x / w + shift, v = y / h - 0.5 * shift;
            double shade = 110.0 + 50.0 * std::sin(9.0 * u + 5.0 * v) + 30.0 * std::cos(13.0 * v - 4.0 * u);
            int shape = 0;
            const double dx = u - 0.35, dy = v - 0.4;
            if (dx * dx + dy * dy < 0.04)
                shape = 1;   // a disc
            else if (u > 0.6 && u < 0.9 && v > 0.15 && v < 0.45)
                shape = 2;   // a rectangle
            else if (v > 0.7 && u + v > 1.2 && u + v < 1.45)
                shape = 3;   // a diagonal band
            for (int c = 0; c < channels; ++c) {
                double value = shade;
                if (shape == 1)
                    value = 200.0 - 40.0 * c + 20.0 * std::sin(40.0 * u);
                else if (shape == 2)
                    value = 40.0 + 60.0 * c;
                else if (shape == 3)
                    value = 230.0 - 90.0 * c * v;
                else
                    value += 12.0 * c * std::sin(3.0 * u * (c + 1));
                grain = grain * 1664525u + 1013904223u;
                value += double(grain >> 24) / 255.0 * 12.0 - 6.0;
                const int byte = value < 0.0 ? 0 : value > 255.0 ? 255 : int(value);
                image.data[(std::size_t(y) * width + x) * channels + c] = static_cast<unsigned char>(byte);
            }
        }
    }
    return image;
}

#endif
