// The README's glossary is the vocabulary the front ends use: every name with
// its meaning, in the same order, and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Vocabulary.h"

namespace {

// Collects the table rows between the glossary heading and the next second-level heading. A README
// without the heading gives an empty list.
std::vector<std::string> glossaryRows(const std::string &readme) {
    const std::string heading = "\n## Glossary\n";
    const std::size_t start = readme.find(heading);
    if (start == std::string::npos) return {};
    // The search starts past the heading so that it does not find the heading itself. If the
    // glossary is the last section, end is npos, and the oversized length makes substr run to the
    // end of the text.
    const std::size_t end = readme.find("\n## ", start + heading.size());
    std::istringstream section(readme.substr(start, end - start));
    std::vector<std::string> rows;
    for (std::string line; std::getline(section, line);)
        if (line.rfind("| `", 0) == 0) rows.push_back(line);
    return rows;
}

TEST(VocabularyTest, TheReadmesGlossaryListsEveryTermWithItsMeaning) {
    // Binary mode keeps line ends as stored; the searches need plain "\n".
    std::ifstream in(MIZOREL_README_PATH, std::ios::binary);
    ASSERT_TRUE(in) << MIZOREL_README_PATH;
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> expected;
    for (const vocab::Term &term : vocab::kTerms)
        expected.push_back(std::string("| `") + term.name + "` | " + term.meaning + " |");
    EXPECT_EQ(glossaryRows(text.str()), expected);
}

TEST(VocabularyTest, NamesAreDistinctSnakeCase) {
    for (std::size_t i = 0; i < vocab::kTermCount; ++i) {
        const std::string name = vocab::kTerms[i].name;
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
        // Comparing with earlier names only covers each pair once.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(name, vocab::kTerms[j].name);
    }
}

}  // namespace
