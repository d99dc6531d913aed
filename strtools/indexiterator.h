// The iterator of a list read by index whose entries are made on reading (views into one
// buffer), so that there is no array of entries to point into: it holds the list and a
// position, and gives list[position].
#pragma once

#include <compare>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace tarvex {

template <typename List, typename Value = std::string_view>
class IndexIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using difference_type = std::ptrdiff_t;
  using value_type = Value;
  using reference = Value;
  using pointer = void;

  IndexIterator() = default;
  IndexIterator(const List* list, std::size_t pos) : list_(list), pos_(pos) {}
  Value operator*() const { return (*list_)[pos_]; }
  Value operator[](difference_type n) const { return (*list_)[pos_ + static_cast<std::size_t>(n)]; }
  IndexIterator& operator++() {
    ++pos_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator old = *this;
    ++pos_;
    return old;
  }
  IndexIterator& operator--() {
    --pos_;
    return *this;
  }
  IndexIterator operator--(int) {
    IndexIterator old = *this;
    --pos_;
    return old;
  }
  IndexIterator& operator+=(difference_type n) {
    pos_ += static_cast<std::size_t>(n);
    return *this;
  }
  IndexIterator& operator-=(difference_type n) {
    pos_ -= static_cast<std::size_t>(n);
    return *this;
  }
  friend IndexIterator operator+(IndexIterator it, difference_type n) { return it += n; }
  friend IndexIterator operator+(difference_type n, IndexIterator it) { return it += n; }
  friend IndexIterator operator-(IndexIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) {
    return static_cast<difference_type>(a.pos_) - static_cast<difference_type>(b.pos_);
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.pos_ == b.pos_; }
  friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) { return a.pos_ <=> b.pos_; }

 private:
  const List* list_ = nullptr;
  std::size_t pos_ = 0;
};

}  // namespace tarvex
