/*
 * Checks how a certificate name pattern decides whether a certificate matches, given its one-line
 * subject text and its common name. In these cases, patterns starting with '^' are regular
 * expressions searched case-sensitively in the one-line text. Other patterns compare with the
 * common name without regard to case. The WithoutAsterisk rule decides whether a pattern without
 * '*' must equal the whole name or only begin it. A regular expression that does not compile
 * matches nothing.
 */
#include "pki/CertNamePattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel::pki::CertNamePattern;
using Rule = CertNamePattern::WithoutAsterisk;

TEST(CertNamePattern, MatchTable) {
  struct Case {
    const char* pattern;
    Rule rule;
    const char* oneLine;
    const char* commonName;
    bool matches;
  };
  // An empty pattern matches any certificate.
  const Case cases[] = {
      {"", Rule::wholeName, "/C=DE/CN=alice", "alice", true},
      // Regular expressions search the one-line text, case-sensitively.
      {"^/C=DE", Rule::wholeName, "/C=DE/O=Org/CN=alice", "alice", true},
      {"^/C=DE", Rule::wholeName, "/C=AT/O=DE/CN=alice", "alice", false},
      {"^/C=DE", Rule::wholeName, "/c=de/CN=alice", "alice", false},
      {"^/C=DE/.*CN=al", Rule::wholeName, "/C=DE/O=Org/CN=alice", "bob", true},
      {"^/C=(DE|AT)/O=Org$", Rule::wholeName, "/C=AT/O=Org", "", true},
      // Other patterns compare with the common name, without regard to case.
      {"Alice*", Rule::wholeName, "/CN=alice smith", "alice smith", true},
      {"Alice*", Rule::wholeName, "/CN=alice", "alice", true},
      {"Alice*", Rule::wholeName, "/CN=bob alice", "bob alice", false},
      {"Alice", Rule::wholeName, "/CN=ALICE", "ALICE", true},
      {"Alice", Rule::wholeName, "/CN=alice smith", "alice smith", false},
      {"Alice", Rule::wholeName, "/CN=ali", "ali", false},
      {"Al*ce", Rule::wholeName, "/CN=Albert", "Albert", true},  // only the part before '*' counts
      {"*", Rule::wholeName, "/CN=anyone", "anyone", true},
      {"Alice", Rule::wholeName, "/CN=Alice", "", false},  // no common name
      // A pattern without '*' as a prefix, as display names are matched.
      {"Alice", Rule::prefix, "/CN=alice smith", "alice smith", true},
      {"Alice", Rule::prefix, "/CN=ali", "ali", false},
      {"^/CN=Alice", Rule::prefix, "/CN=alice", "Alice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.oneLine);
    const CertNamePattern pattern(c.pattern, c.rule);
    // Every pattern in the table must compile, and an empty compileError shows that, also for
    // patterns that are not regular expressions.
    EXPECT_TRUE(pattern.compileError().empty()) << pattern.compileError();
    EXPECT_EQ(pattern.matches(c.oneLine, c.commonName), c.matches);
  }
}

TEST(CertNamePattern, RegularExpressionThatDoesNotCompileMatchesNothing) {
  // The unclosed parenthesis makes this a regular expression that fails to compile.
  const CertNamePattern pattern("^/C=(DE", Rule::wholeName);
  EXPECT_TRUE(pattern.isRegularExpression());
  EXPECT_NE(pattern.compileError(), "");
  // Not even a text that contains the pattern literally may match.
  EXPECT_FALSE(pattern.matches("/C=(DE", "(DE"));
  EXPECT_FALSE(pattern.matches("", ""));
}

}  // namespace
