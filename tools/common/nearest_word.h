// nearest_word.h: "did you mean ...?" for a mistyped command.
#ifndef VYRTOOLS_NEAREST_WORD_H
#define VYRTOOLS_NEAREST_WORD_H

#include <string>
#include <vector>

namespace vyrtools {

// The candidate nearest to word: the one with the smallest edit distance (insertions,
// deletions, substitutions and swaps of neighbours, case ignored), if that distance is at most
// a third of the word's length, rounded up, and at least 1; else the only candidate that word
// begins; else empty. Ties go to the earlier candidate.
std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace vyrtools

#endif
