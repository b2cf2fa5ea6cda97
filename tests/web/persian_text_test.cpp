// Persian writes a zero-width non-joiner (U+200C) between the verb prefixes می/نمی and the verb,
// before a plural ها/های glued to a word, and inside compounds such as یک‌بار and به‌روز; without
// it the letters join into a word no reader expects. This scans every template and embedded file
// of the portal and every Persian string literal of the program for those spellings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvan::web {
namespace {

namespace fs = std::filesystem;

constexpr char32_t kZWNJ = 0x200C;

bool persianLetter(char32_t c) { return c >= 0x0621 && c <= 0x06FF && !(c >= 0x064B && c <= 0x065F); }

// Letters that never join the letter after them: a plural after them needs no non-joiner.
bool rightJoiningOnly(char32_t c) {
  return c == U'ا' || c == U'آ' || c == U'أ' || c == U'د' || c == U'ذ' || c == U'ر' || c == U'ز' ||
         c == U'ژ' || c == U'و' || c == U'ؤ';
}

std::u32string decodeUTF8(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
    for (int k = 1; k < len && i + k < s.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out += c;
    i += len;
  }
  return out;
}

std::string encodeUTF8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Real words that begin with می or نمی, or end in ها, with no prefix or plural in them.
const std::set<std::u32string> kAllowed = {
    U"میان", U"میانه", U"میز", U"میزان", U"میزبان", U"میل", U"میلیون", U"میلیارد", U"میلادی",
    U"میهمان", U"میوه", U"میدان", U"میراث", U"میکرو", U"میلی", U"تنها", U"نهایی", U"نهایت",
};

// Compounds written as one word, by their joined (wrong) spelling.
const std::set<std::u32string> kJoinedCompounds = {U"یکبار", U"بهروز", U"بهصورت", U"بهعنوان"};

// Why `word` (a run of Persian letters, split at non-joiners) is misspelled, or "".
std::string fault(const std::u32string& word) {
  if (kAllowed.count(word) > 0) return {};
  for (const auto& compound : kJoinedCompounds) {
    if (word.starts_with(compound)) return "compound without a non-joiner";
  }
  for (const std::u32string prefix : {U"نمی", U"می"}) {
    if (word.size() > prefix.size() + 1 && word.starts_with(prefix)) {
      return "verb prefix joined to the verb";
    }
  }
  for (const std::u32string plural : {U"هایی", U"های", U"ها"}) {
    if (word.size() >= plural.size() + 2 && word.ends_with(plural)) {
      const char32_t last = word[word.size() - plural.size() - 1];
      if (!rightJoiningOnly(last)) return "plural joined to the word";
      break;
    }
  }
  return {};
}

// The Persian words of `text` that are misspelled, each as "word: why".
std::vector<std::string> faults(const std::string& text) {
  std::vector<std::string> found;
  const std::u32string all = decodeUTF8(text);
  std::u32string word;
  const auto flush = [&] {
    if (!word.empty()) {
      if (const std::string why = fault(word); !why.empty()) found.push_back(encodeUTF8(word) + ": " + why);
    }
    word.clear();
  };
  for (char32_t c : all) {
    if (persianLetter(c)) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return found;
}

// The contents of a C++ source's string literals (raw literals included), joined by line feeds.
std::string stringLiterals(const std::string& source) {
  std::string out;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
    } else if (source.compare(i, 2, "R\"") == 0) {
      const auto open = source.find('(', i);
      const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
      const auto end = source.find(close, open);
      out += source.substr(open + 1, end - open - 1) + "\n";
      i = end + close.size() - 1;
    } else if (source[i] == '\'' && i + 2 < source.size()) {
      const auto end = source.find('\'', i + 1 + (source[i + 1] == '\\' ? 2 : 1));
      if (end != std::string::npos && end - i < 12) i = end;
    } else if (source[i] == '"') {
      std::size_t j = i + 1;
      while (j < source.size() && source[j] != '"' && source[j] != '\n') j += source[j] == '\\' ? 2 : 1;
      out += source.substr(i + 1, j - i - 1) + "\n";
      i = j;
    }
  }
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PersianText, ScannerFindsJoinedPrefixesPluralsAndCompounds) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"این کار انجام نمیشود", {"نمیشود: verb prefix joined to the verb"}},
      {"این کار انجام نمی‌شود و می‌توانید", {}},
      {"تانلهای فعال", {"تانلهای: plural joined to the word"}},
      {"تانل‌های فعال، کاربرها و پیوندها", {}},
      {"کد یکبارمصرف، بهروز شد", {"یکبارمصرف: compound without a non-joiner",
                                   "بهروز: compound without a non-joiner"}},
      {"یک‌بار به‌روز شد", {}},
      {"میان میز و میلیون‌ها، تنها", {}},
      {"پلن حرفه‌ای", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(faults(c.text), c.want);
  }
  EXPECT_EQ(stringLiterals("f(\"a\\\"b\"); // \"c\"\nauto x = R\"X(d\"e)X\"; char q = '\"';"),
            "a\\\"b\nd\"e\n");
}

TEST(PersianText, TemplatesAndMessagesCarryTheNonJoiner) {
  const fs::path src = fs::path(QUORVAN_SOURCE_DIR) / "src";
  int scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    const std::string ext = p.extension().string();
    std::string text;
    if (ext == ".html" || ext == ".js") {
      text = readAll(p);
    } else if (ext == ".cpp" || ext == ".hpp") {
      text = stringLiterals(readAll(p));
    } else {
      continue;
    }
    ++scanned;
    for (const auto& f : faults(text)) ADD_FAILURE() << fs::relative(p, src).string() << ": " << f;
  }
  EXPECT_GT(scanned, 50) << "the source tree was not found at " << src;
}

}  // namespace
}  // namespace quorvan::web
