// The words of a PNM header, cut with the rules of the reader that asks: which bytes are blanks, and
// whether a "#" right after a word's characters begins a comment or belongs to the word. A "#" where
// a word could begin always starts a comment, which runs to the next line feed and is skipped.
// Internal to the library (not installed), and hidden from its exported symbols.
//
//     struct Rules { static bool isBlank(int c) { return c == ' ' || c == '\n'; }
//                    static constexpr bool commentEndsWord = true; };
//     QByteArray word;
//     PnmWordEnd end = readPnmWord<Rules>(source, [&](int c) { word.append(char(c)); return true; });
//
// `Source` has `int get()`: the next byte (0 .. 255), or a negative value once nothing more is to be
// read (the end of the input, or a bound the source keeps). The library's P5/P6 loader and the
// tool's reader of every PNM kind both read their headers through these templates. They are
// header-only because the tool links the library's exported symbols only, and these are internal;
// inlined, they read a byte as fast as the source's own get().
#ifndef LIBTESK_PNM_WORDS_H
#define LIBTESK_PNM_WORDS_H

namespace tesk_detail __attribute__((visibility("hidden"))) {

// How a word ended.
enum class PnmWordEnd
{
    None,           // the input ended before a word began (blanks and comments only, or nothing)
    Blank,          // by a blank, which is consumed
    Comment,        // by a "#" (Rules::commentEndsWord): the comment was skipped, its line feed included
    CommentToEnd,   // by a "#" whose comment ran to the end of the input
    End,            // by the end of the input
    Stopped         // `take` refused a character of the word (the character is consumed)
};

// The rest of a comment line, its line feed included; false when the input ends first.
template <typename Source>
bool skipPnmComment(Source& source)
{
    int c;
    do
        c = source.get();
    while (c != '\n' && c >= 0);
    return c == '\n';
}

// The next byte that is neither blank nor part of a comment, or -1 when the input ends first.
template <typename Rules, typename Source>
int skipPnmBlanks(Source& source)
{
    for (;;) {
        const int c = source.get();
        if (c < 0)
            return -1;
        if (c == '#') {
            if (!skipPnmComment(source))
                return -1;
        } else if (!Rules::isBlank(c)) {
            return c;
        }
    }
}

// Skips blanks and comments, then hands each character of the next word to `take` (a callable
// taking the byte and returning false to refuse it, which ends the word), and says how the word
// ended. The word itself is the caller's to keep: a number can be formed as its digits arrive.
template <typename Rules, typename Source, typename Take>
PnmWordEnd readPnmWord(Source& source, Take take)
{
    int c = skipPnmBlanks<Rules>(source);
    if (c < 0)
        return PnmWordEnd::None;
    for (;;) {
        if (!take(c))
            return PnmWordEnd::Stopped;
        c = source.get();
        if (c < 0)
            return PnmWordEnd::End;
        if (Rules::isBlank(c))
            return PnmWordEnd::Blank;
        if (c == '#' && Rules::commentEndsWord)
            return skipPnmComment(source) ? PnmWordEnd::Comment : PnmWordEnd::CommentToEnd;
    }
}

} // namespace tesk_detail

#endif
