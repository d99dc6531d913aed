// Names of a constant table packed into one block of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace tarvex {

// Name i is bytes ends[i] to ends[i + 1]. Holding no pointers, a table of these needs no
// load-time relocation in a position-independent program and stays in read-only data.
template <std::size_t Count, std::size_t Bytes>
struct NameBlock {
  std::array<char, Bytes> bytes{};
  std::array<std::uint16_t, Count + 1> ends{};

  constexpr std::string_view operator[](std::size_t i) const {
    return {bytes.data() + ends[i], static_cast<std::size_t>(ends[i + 1] - ends[i])};
  }
  static constexpr std::size_t size() { return Count; }
};

// The bytes of the names `name` takes from each row of `rows`.
template <typename Rows, typename Name>
constexpr std::size_t nameBytes(const Rows& rows, Name name) {
  std::size_t bytes = 0;
  for (const auto& row : rows) bytes += name(row).size();
  return bytes;
}

// Written `packNames<nameBytes(rows, name)>(rows, name)`; `rows` is then read only by the
// compiler.
template <std::size_t Bytes, typename Rows, typename Name>
constexpr NameBlock<std::tuple_size_v<Rows>, Bytes> packNames(const Rows& rows, Name name) {
  static_assert(Bytes <= UINT16_MAX);
  NameBlock<std::tuple_size_v<Rows>, Bytes> block;
  std::size_t at = 0;
  std::size_t i = 0;
  for (const auto& row : rows) {
    for (const char c : name(row)) block.bytes[at++] = c;
    block.ends[++i] = static_cast<std::uint16_t>(at);
  }
  return block;
}

}  // namespace tarvex
