// The glossary page (docs/glossary.md) is the vocabulary the front ends use:
// every name with its meaning, in the same order, and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Vocabulary.h"

namespace {

// The rows of the page's table of names, up to its first section.
std::vector<std::string> glossaryRows(const std::string &page) {
    if (page.rfind("# Glossary\n", 0) != 0) return {};
    std::istringstream section(page.substr(0, page.find("\n## ")));
    std::vector<std::string> rows;
    for (std::string line; std::getline(section, line);)
        if (line.rfind("| `", 0) == 0) rows.push_back(line);
    return rows;
}

TEST(VocabularyTest, TheGlossaryPageListsEveryTermWithItsMeaning) {
    std::ifstream in(MIZOREL_GLOSSARY_PATH, std::ios::binary);
    ASSERT_TRUE(in) << MIZOREL_GLOSSARY_PATH;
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
