// The package's docstring paragraphs of its keywords, made from the option descriptions
// (option_descriptions.h): one paragraph per keyword, "border: <its keyword text> (--border on the
// command line).", wrapped as Python's textwrap.wrap wraps (words kept whole unless longer than a
// line, hyphens not broken at). The compiled classes' docstrings and tesk._options.docstring_lines
// both come from here.
//
//     binding::keywordParagraphs({"border", "grid"}, tesk::OptionUse::SystemHistogram, 0, 96);
#ifndef TESK_PYTHON_OPTION_DOCSTRINGS_H
#define TESK_PYTHON_OPTION_DOCSTRINGS_H

#include <string>
#include <vector>

namespace binding {

// The paragraphs of `keywords` (keywords one of `uses` takes) apart by blank lines, each line
// `indent` spaces in and at most `width` characters long in all. Raises KeyError for a keyword
// no such entry has.
std::string keywordParagraphs(const std::vector<std::string>& keywords, unsigned uses, int indent, int width);

} // namespace binding

#endif
