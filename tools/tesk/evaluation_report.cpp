/*
 * Builds the HTML page that reports how a model did on a folder of labelled pictures: a confusion
 * table, per-class figures and an entry for each misclassified picture. evaluationPage joins the
 * parts into one UTF-8 document and does no picture work itself; the thumbnails it embeds must
 * already be in the Misclassified entries. makeThumbnail produces them by loading, scaling down
 * and PNG-encoding a picture, and the stream operators let them pass through a QDataStream.
 * Classes travel as indices into confusion.classes, and names go through shown before they enter
 * the markup.
 */
#include "evaluation_report.h"

#include "console.h"
#include "histograms.h"
#include "picture_codecs.h"
#include "recognition.h"

#include <libTESK/CImage.h>

#include <algorithm>
#include <vector>

namespace tesk {

namespace {

// The page's look; nothing in it is fetched.
const char* const styleSheet = R"css(
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fff; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.15em; margin-top: 1.5em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; }
td { text-align: right; font-variant-numeric: tabular-nums; }
th[scope=row] { text-align: left; }
tr.mean th, tr.mean td { border-top: 2px solid #888; }
p.note { color: #555; font-size: 0.9em; }
div.pictures { display: flex; flex-wrap: wrap; gap: 14px; }
figure { margin: 0; width: 12em; font-size: 0.8em; }
figure img { display: block; image-rendering: pixelated; border: 1px solid #ccc; background: #eee; }
figure div.missing { width: 96px; height: 96px; border: 1px dashed #c33; color: #c33; overflow: hidden; }
figcaption { margin-top: 0.3em; overflow-wrap: anywhere; }
figcaption span.path { font-family: monospace; }
)css";

// Escapes twice: first control characters and line breaks, so a name stays on one line, then the
// HTML characters. Quotes are escaped too, so the result fits element text as well as a
// double-quoted attribute such as alt.
QString shown(const QString& name)
{
    return escapedForHtml(escapedForLine(name));
}

// Always three decimals, so the figures of a column line up: 2/3 gives "0.667" and 1 gives
// "1.000".
QString number(double value)
{
    return QString::number(value, 'f', 3);
}

// A cell's background: white for no picture, towards green on the diagonal (pictures classified
// as their class) and towards red elsewhere as the cell's share of its row grows.
QString cellStyle(double share, bool diagonal)
{
    // Each channel moves linearly from 255 to its target. A share of 0 gives rgb(255, 255, 255); a
    // share of 0.5 on the diagonal gives 255 - 110.5 + 0.5 = 145 for red and blue and 197 for
    // green.
    const int target[3] = {diagonal ? 34 : 200, diagonal ? 139 : 40, diagonal ? 34 : 40};
    int rgb[3];
    for (int k = 0; k < 3; ++k)
        rgb[k] = int(255.0 + share * (target[k] - 255) + 0.5);
    QString style = QStringLiteral("background: rgb(%1, %2, %3)").arg(rgb[0]).arg(rgb[1]).arg(rgb[2]);
    // From half the row upwards the background is dark enough that the text turns white.
    if (share >= 0.5)
        style += QStringLiteral("; color: #fff");
    return style;
}

QString confusionTable(const Confusion& confusion)
{
    QString html = QStringLiteral("<table id=\"confusion\">\n<thead><tr><th>true \\ predicted</th>");
    for (const QString& name : confusion.classes)
        html += QStringLiteral("<th scope=\"col\">%1</th>").arg(shown(name));
    html += QStringLiteral("</tr></thead>\n<tbody>\n");
    for (qsizetype r = 0; r < confusion.classes.size(); ++r) {
        // Shares are taken per true class, so each row is summed before its cells are written. A
        // row with counts 3 and 1 has a total of 4, and its first cell gets share 0.75 and the
        // title "3 of 4 (0.750)".
        int rowTotal = 0;
        for (int count : confusion.counts[r])
            rowTotal += count;
        html += QStringLiteral("<tr><th scope=\"row\">%1</th>").arg(shown(confusion.classes[r]));
        for (qsizetype c = 0; c < confusion.classes.size(); ++c) {
            const int count = confusion.counts[r][c];
            // A class without pictures has a row total of 0; its cells get share 0 and stay white
            // instead of dividing by zero.
            const double share = rowTotal > 0 ? double(count) / rowTotal : 0.0;
            html += QStringLiteral("<td style=\"%1\" title=\"%2 of %3 (%4)\">%2</td>")
                        .arg(cellStyle(share, r == c), QString::number(count), QString::number(rowTotal),
                             number(share));
        }
        html += QStringLiteral("</tr>\n");
    }
    return html + QStringLiteral("</tbody>\n</table>\n");
}

QString figureCells(const ClassMeasures& measures)
{
    return QStringLiteral("<td>%1</td><td>%2</td><td>%3</td><td>%4</td>")
        .arg(number(measures.precision), number(measures.recall), number(measures.f1),
             QString::number(measures.support));
}

QString figuresTable(const Confusion& confusion)
{
    const ClassFigures figures = confusion.figures();
    QString html = QStringLiteral("<table id=\"figures\">\n<thead><tr><th>class</th><th scope=\"col\">precision</th>"
                                  "<th scope=\"col\">recall</th><th scope=\"col\">f1-score</th>"
                                  "<th scope=\"col\">support</th></tr></thead>\n<tbody>\n");
    // figures.classes holds indices into confusion.classes, and figures.measures runs parallel to
    // it. The row number i is therefore not a class number, and the name has to be looked up
    // through figures.classes[i].
    for (qsizetype i = 0; i < figures.classes.size(); ++i)
        html += QStringLiteral("<tr><th scope=\"row\">%1</th>%2</tr>\n")
                    .arg(shown(confusion.classes[figures.classes[i]]), figureCells(figures.measures[i]));
    // Accuracy is a single value: it goes in the f1-score column, with precision and recall left
    // empty so that the row keeps the same five cells as the others.
    html += QStringLiteral("<tr class=\"mean\"><th scope=\"row\">accuracy</th><td></td><td></td><td>%1</td><td>%2</td></tr>\n")
                .arg(number(figures.accuracy), QString::number(confusion.total));
    html += QStringLiteral("<tr><th scope=\"row\">macro avg</th>%1</tr>\n").arg(figureCells(figures.macro));
    html += QStringLiteral("<tr><th scope=\"row\">weighted avg</th>%1</tr>\n").arg(figureCells(figures.weighted));
    return html + QStringLiteral("</tbody>\n</table>\n");
}

QString pictureFigure(const Confusion& confusion, const Misclassified& picture)
{
    const Thumbnail& thumbnail = picture.thumbnail;
    QString html = QStringLiteral("<figure class=\"picture\">");
    // A lost thumbnail is recognised by its missing PNG or size, and its error is shown in place
    // of the picture. The size test also keeps the divisor below at 1 or more.
    if (thumbnail.png.isEmpty() || thumbnail.width < 1 || thumbnail.height < 1) {
        html += QStringLiteral("<div class=\"missing\">no thumbnail: %1</div>").arg(shown(thumbnail.error));
    } else {
        // Shown with the longer side thumbnailSide wide, whatever the thumbnail's own size.
        const int longer = std::max(thumbnail.width, thumbnail.height);
        // Rounds to the nearest pixel and keeps at least 1, so a very narrow picture doesn't
        // vanish. With a side of 96, a 20 x 10 thumbnail is shown at 96 x (960 + 10) / 20 = 48.
        // Small pictures are enlarged here by the browser, since scaledDown never enlarges.
        const int width = std::max(1, int((qint64(thumbnail.width) * thumbnailSide + longer / 2) / longer));
        const int height = std::max(1, int((qint64(thumbnail.height) * thumbnailSide + longer / 2) / longer));
        // One pass over the placeholders: a name holding "%2" must not be taken for one.
        html += QStringLiteral("<img src=\"data:image/png;base64,%1\" width=\"%2\" height=\"%3\" alt=\"%4\">")
                    .arg(QString::fromLatin1(thumbnail.png.toBase64()), QString::number(width),
                         QString::number(height), shown(picture.path));
    }
    // All three names are filled in by one arg call for the same reason as above: chained calls
    // would replace a "%2" found inside a path.
    html += QStringLiteral("<figcaption><span class=\"path\">%1</span><br>true <b class=\"truth\">%2</b>, "
                           "predicted <b class=\"predicted\">%3</b></figcaption></figure>\n")
                .arg(shown(picture.path), shown(confusion.classes[picture.truth]),
                     shown(confusion.classes[picture.predicted]));
    return html;
}

} // namespace

// The sizes are written as qint32 to fix their width in the stream. The order of the four fields
// must match operator>> below.
QDataStream& operator<<(QDataStream& stream, const Thumbnail& thumbnail)
{
    return stream << thumbnail.png << qint32(thumbnail.width) << qint32(thumbnail.height) << thumbnail.error;
}

QDataStream& operator>>(QDataStream& stream, Thumbnail& thumbnail)
{
    // Read into qint32 variables to match what was written. QDataStream sets them to 0 when the
    // data runs out, and pictureFigure shows a thumbnail of that size as missing.
    qint32 width = 0;
    qint32 height = 0;
    stream >> thumbnail.png >> width >> height >> thumbnail.error;
    thumbnail.width = width;
    thumbnail.height = height;
    return stream;
}

// Shrinks by box averaging so that the longer side becomes `side`, keeping the proportions. The
// result has no data when the input had none or its memory could not be allocated, so callers must
// check data.
CImage scaledDown(const CImage& image, int side)
{
    const int channels = image.type == IT_RGB ? 3 : 1;
    const int longer = std::max(image.width, image.height);
    // A picture that already fits is returned at its own size.
    if (!image.data || longer <= side)
        return image;
    // Rounded to nearest, at least 1, with 64-bit products against overflow. For 300 x 200 and a
    // side of 96, the width is (28800 + 150) / 300 = 96 and the height (19200 + 150) / 300 = 64.
    const int width = std::max(1, int((qint64(image.width) * side + longer / 2) / longer));
    const int height = std::max(1, int((qint64(image.height) * side + longer / 2) / longer));
    CImage scaled(width, height, image.type);
    if (!scaled.data)
        return scaled;
    // Output pixel x averages the input columns [x * W / w, (x + 1) * W / w): every input pixel
    // belongs to exactly one box, and no box is empty since w <= W.
    std::vector<int> columns(size_t(width) + 1);
    // The box edges, one more than there are output columns. Reducing 7 columns to 3 gives 0, 2,
    // 4, 7, that is boxes of 2, 2 and 3 columns.
    for (int x = 0; x <= width; ++x)
        columns[size_t(x)] = int(qint64(x) * image.width / width);
    // Rows are addressed as packed, width * channels bytes each with no padding between them; the
    // output rows are too.
    const qsizetype inRow = qsizetype(image.width) * channels;
    // Sums for one output row only, reused for the next, so they must be cleared at the start of
    // each row.
    std::vector<quint64> sums(size_t(width) * channels);
    for (int y = 0; y < height; ++y) {
        const int top = int(qint64(y) * image.height / height);
        const int bottom = int(qint64(y + 1) * image.height / height);
        std::fill(sums.begin(), sums.end(), 0);
        for (int v = top; v < bottom; ++v) {
            const unsigned char* row = image.data + qsizetype(v) * inRow;
            for (int x = 0; x < width; ++x)
                for (int u = columns[size_t(x)]; u < columns[size_t(x) + 1]; ++u)
                    for (int k = 0; k < channels; ++k)
                        sums[size_t(x) * channels + k] += row[qsizetype(u) * channels + k];
        }
        unsigned char* out = scaled.data + qsizetype(y) * width * channels;
        for (int x = 0; x < width; ++x) {
            // Boxes differ in size, so the divisor is worked out for each output pixel. Adding
            // half of it rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3. A
            // mean of byte values stays within 255 even so.
            const quint64 pixels = quint64(bottom - top) * quint64(columns[size_t(x) + 1] - columns[size_t(x)]);
            for (int k = 0; k < channels; ++k)
                out[x * channels + k] = static_cast<unsigned char>((sums[size_t(x) * channels + k] + pixels / 2) / pixels);
        }
    }
    return scaled;
}

// Each failing step returns Thumbnail::lost with its reason instead of stopping the report.
Thumbnail makeThumbnail(const QString& path, const PictureReading& reading)
{
    CImage image;
    QString reason;
    // Read with a border of 0, so the thumbnail shows the picture alone.
    if (!loadWithBorder(path, reading, 0, image, reason))
        return Thumbnail::lost(reason);
    const CImage scaled = scaledDown(image, thumbnailSide);
    if (!scaled.data)
        return Thumbnail::lost(QStringLiteral("no memory for its thumbnail"));
    const PictureCodecs* codecs = pictureCodecs(reason);
    if (!codecs)
        return Thumbnail::lost(reason);
    Thumbnail thumbnail;
    thumbnail.png = codecs->encodePng(scaled, reason);
    if (thumbnail.png.isEmpty())
        return Thumbnail::lost(reason);
    // The sizes are those of the encoded image, not of the original picture.
    thumbnail.width = scaled.width;
    thumbnail.height = scaled.height;
    return thumbnail;
}

QByteArray evaluationPage(const QString& model, const QString& folder, const Confusion& confusion,
                          const QList<Misclassified>& misclassified)
{
    // The policy blocks everything but data: images and inline styles, so whatever is added to the
    // page must be embedded in it; a script or a linked file would not load. The declared charset
    // has to agree with the toUtf8 at the end.
    QString html = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
        "style-src 'unsafe-inline'\">\n");
    html += QStringLiteral("<title>%1 on %2</title>\n<style>%3</style>\n</head>\n<body>\n")
                .arg(shown(model), shown(folder), QString::fromLatin1(styleSheet));
    html += QStringLiteral("<h1>The model <span class=\"path\">%1</span> on <span class=\"path\">%2</span></h1>\n")
                .arg(shown(model), shown(folder));
    // With no pictures at all the accuracy is given as 0.000 rather than dividing by zero.
    html += QStringLiteral("<p id=\"accuracy\">accuracy: %1 (%2 of %3)</p>\n")
                .arg(number(confusion.total > 0 ? double(confusion.correct) / confusion.total : 0.0),
                     QString::number(confusion.correct), QString::number(confusion.total));
    html += QStringLiteral("<h2>Confusion table</h2>\n<p class=\"note\">Rows: true class, columns: predicted "
                           "class. A cell's colour is its share of its row: green on the diagonal, red "
                           "elsewhere.</p>\n");
    html += confusionTable(confusion);
    html += QStringLiteral("<h2>Per-class figures</h2>\n<p class=\"note\">A share with nothing to divide "
                           "(the precision of a class no picture was classified as, the recall of a class "
                           "no picture is of) is 0, and counts as 0 in the averages.</p>\n");
    html += figuresTable(confusion);
    html += QStringLiteral("<h2>Misclassified pictures: %1</h2>\n<div class=\"pictures\" id=\"misclassified\">\n")
                .arg(misclassified.size());
    for (const Misclassified& picture : misclassified)
        html += pictureFigure(confusion, picture);
    html += QStringLiteral("</div>\n</body>\n</html>\n");
    return html.toUtf8();
}

// Works character by character in one pass, so an ampersand it has just written is not escaped
// again: "a<b&c" becomes "a&lt;b&amp;c". Other UTF-16 units, surrogates included, are copied
// unchanged.
QString escapedForHtml(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': escaped += QLatin1String("&amp;"); break;
        case '<': escaped += QLatin1String("&lt;"); break;
        case '>': escaped += QLatin1String("&gt;"); break;
        case '"': escaped += QLatin1String("&quot;"); break;
        case '\'': escaped += QLatin1String("&#39;"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace tesk
