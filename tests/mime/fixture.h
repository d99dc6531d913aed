// Fixture messages for the MIME tests, read from tests/mime/fixtures.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "strtools/stringlist.h"

namespace tarvex {

// A fixture message as lines without line ends; a final line feed adds no empty line.
inline TStringList loadFixture(const std::string& name) {
  std::ifstream in(std::string(TARVEX_TEST_DATA) + "/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TStringList lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarvex
