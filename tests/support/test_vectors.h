// Reader of the published test vectors in tests/data/vectors/: blocks of
// "key = value" lines separated by blank lines, '#' lines are comments.
// Header-only, so ZZ_TEST_DATA comes from the test program that includes it.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zz_test {

using VectorBlock = std::map<std::string, std::string>;

inline std::string vector_trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Every block with at least one key line; an unreadable file gives none.
inline std::vector<VectorBlock> read_vectors(const std::string &file_name) {
  std::ifstream in(std::string(ZZ_TEST_DATA) + "/vectors/" + file_name);
  std::vector<VectorBlock> blocks;
  VectorBlock block;
  for (std::string line; std::getline(in, line);) {
    std::string t = vector_trim(line);
    if (t.empty()) {
      if (!block.empty()) blocks.push_back(block);
      block.clear();
      continue;
    }
    if (t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    block[vector_trim(t.substr(0, eq))] = vector_trim(t.substr(eq + 1));
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

// Hex to bytes; an odd length or a bad digit gives an empty vector.
inline std::vector<uint8_t> unhex(const std::string &hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  if (hex.size() % 2) return out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

}  // namespace zz_test
