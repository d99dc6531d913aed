// Tables of named values: one row per value, read both ways, and the names in one constant
// for an option's list of values, so a parser and what lists its words cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "strtools/ascii.h"

namespace tarvex {

template <typename E>
struct NamedValue {
  E value;
  std::string_view name;
};

template <typename E, std::size_t N>
using NameTable = std::array<NamedValue<E>, N>;

// The name of value; "" for a value the table lacks.
template <typename E, std::size_t N>
constexpr std::string_view nameOf(const NameTable<E, N>& table, E value) {
  for (const auto& row : table) {
    if (row.value == value) return row.name;
  }
  return "";
}

// The value named name, ASCII case ignored; nullopt for a name the table lacks.
template <typename E, std::size_t N>
constexpr std::optional<E> valueOf(const NameTable<E, N>& table, std::string_view name) {
  for (const auto& row : table) {
    if (equalsNoCase(row.name, name)) return row.value;
  }
  return std::nullopt;
}

// The names of a table's rows (anything with a name member) in order, blank-separated, with
// a NUL after them.
template <const auto& table>
inline constexpr auto kJoinedNames = [] {
  constexpr std::size_t size = [] {
    std::size_t bytes = 0;
    for (const auto& row : table) bytes += row.name.size() + 1;
    return bytes;
  }();
  std::array<char, size> text{};
  std::size_t at = 0;
  for (const auto& row : table) {
    if (at != 0) text[at++] = ' ';
    for (const char c : row.name) text[at++] = c;
  }
  return text;
}();

// "a b c" for a table of the names a, b and c.
template <const auto& table>
constexpr std::string_view joinedNames() {
  return std::string_view(kJoinedNames<table>.data(), kJoinedNames<table>.size() - 1);
}

}  // namespace tarvex
