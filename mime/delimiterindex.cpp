#include "mime/delimiterindex.h"

#include <algorithm>
#include <limits>

namespace tarvex {

namespace {

constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kDashes = "--";
constexpr std::size_t kSharedBlock = 16;

}  // namespace

DelimiterIndex::DelimiterIndex(const PackedLines& lines) : lines_(lines) {
  slot_.fill(kNoSlot);
  nodes_.emplace_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].substr(0, kDashes.size()) == kDashes) nodes_.front().lines.push_back(i);
  }
}

const std::vector<std::size_t>& DelimiterIndex::find(std::string_view boundary) {
  std::size_t node = 0;
  while (nodes_[node].depth < boundary.size()) {
    if (!nodes_[node].expanded) expand(node);
    const auto& kids = nodes_[node].kids;
    const auto byte = static_cast<unsigned char>(boundary[nodes_[node].depth]);
    auto it = std::lower_bound(kids.begin(), kids.end(), byte,
                               [](const auto& kid, unsigned char b) { return kid.first < b; });
    if (it == kids.end() || it->first != byte) return empty_;
    node = it->second;
  }
  // Every line of the node shares its first depth bytes, skipped runs included, so one line
  // tells whether they all begin with the boundary.
  const auto& found = nodes_[node].lines;
  if (found.empty() || tail(found.front()).substr(0, boundary.size()) != boundary) return empty_;
  return found;
}

std::string_view DelimiterIndex::tail(std::size_t line) const { return lines_[line].substr(kDashes.size()); }

void DelimiterIndex::expand(std::size_t node) {
  // Only the bytes met are set in slot_ and reset afterwards, so an expansion costs what
  // its lines cost.
  const std::size_t depth = nodes_[node].depth;
  std::vector<std::pair<unsigned char, std::size_t>> kids;
  for (std::size_t line : nodes_[node].lines) {
    const std::string_view t = tail(line);
    if (t.size() <= depth) continue;
    const auto byte = static_cast<unsigned char>(t[depth]);
    if (slot_[byte] == kNoSlot) {
      slot_[byte] = nodes_.size();
      nodes_.emplace_back();
      kids.emplace_back(byte, slot_[byte]);
    }
    nodes_[slot_[byte]].lines.push_back(line);
  }
  for (const auto& kid : kids) {
    slot_[kid.first] = kNoSlot;
    Node& child = nodes_[kid.second];
    // The run all its lines share, a block of bytes at a time, so that no line is read more
    // than a block beyond it: line by line, a long first line would have the others read far
    // past where a later one ends, and again at every level below ("--aaaa", "--aaa", ...).
    const std::string_view first = tail(child.lines.front());
    std::size_t shared = depth + 1;
    while (shared < first.size()) {
      const std::size_t block = std::min(kSharedBlock, first.size() - shared);
      std::size_t same = block;
      for (std::size_t line : child.lines) {
        const std::string_view t = tail(line);
        const std::size_t most = std::min(same, t.size() > shared ? t.size() - shared : 0);
        std::size_t n = 0;
        while (n < most && t[shared + n] == first[shared + n]) ++n;
        same = n;
        if (same == 0) break;
      }
      shared += same;
      if (same < block) break;
    }
    child.depth = shared;
  }
  std::sort(kids.begin(), kids.end());
  nodes_[node].kids = std::move(kids);
  nodes_[node].expanded = true;
}

}  // namespace tarvex
