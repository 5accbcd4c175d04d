/*
 * Counts reserved bytes against a limit and trims the heap after a large fall.
 */
#include "OutputBudget.h"

#include <malloc.h>

#include <algorithm>
#include <cassert>

namespace phonesim {

bool OutputBudget::reserve(std::size_t bytes) {
  // Subtracting from the limit, which used_ never passes, avoids the overflow that adding bytes to
  // used_ could cause.
  if (bytes > limit_ - used_) return false;
  used_ += bytes;
  highMark_ = std::max(highMark_, used_);
  return true;
}

void OutputBudget::release(std::size_t bytes) {
  assert(bytes <= used_);
  used_ -= bytes;
  // With a high mark of 8 MiB, the trim comes once 2 MiB or less are left.
  if (highMark_ - used_ >= trimAfterBytes && used_ <= highMark_ / 4) {
    malloc_trim(0);
    highMark_ = used_;
  }
}

}  // namespace phonesim
