#pragma once

#include <cstddef>

namespace phonesim {

// The output that all connections together leave unread, bounded as a whole. io_context thread
// only.
//
// Unread output is many small blocks; once they are freed, the allocator keeps their pages for
// itself. So when the unread output has fallen by trimAfterBytes or more, to a quarter of its
// high mark or less, the free pages go back to the system (and the high mark starts again from
// there): a pile-up of unread output costs no memory once it has gone, and a steady stream
// never pays for it.
class OutputBudget {
 public:
  static constexpr std::size_t defaultLimit = 32 * 1024 * 1024;
  static constexpr std::size_t trimAfterBytes = 1024 * 1024;

  explicit OutputBudget(std::size_t limit = defaultLimit) : limit_(limit) {}
  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  // False, reserving nothing, when bytes more would pass the limit.
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes);
  std::size_t used() const { return used_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t highMark_ = 0;
};

}  // namespace phonesim
