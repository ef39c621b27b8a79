// The URL library's compiled part, built here from its own sources instead
// of linked from the packaged archive. That archive is one object that
// includes <iostream> (it never uses the standard streams), and with it the
// static initialiser that builds the standard streams and every facet of
// the classic locale: about a quarter of a millisecond of every start,
// before the first answer. Defining the header's include guard keeps it
// out; the declarations the library does use come from <istream> and
// <ostream>.
#define _GLIBCXX_IOSTREAM 1
#include <istream>
#include <ostream>

#include <boost/url/src.hpp>
