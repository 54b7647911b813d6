/*
 * Stores words and gives them back with no side effects; the byte offset divided by 4 picks the
 * word, and the width is handled by the shared helpers.
 */
#include "plain_registers.h"

#include "core/state_archive.h"

namespace sim {

void PlainRegisters::reset() {
  regs_.fill(0);
}

std::uint32_t PlainRegisters::read(std::uint32_t offset, unsigned width) {
  // Two limits apply: the block's size and the fixed array behind it.
  if (offset >= size_ || offset / 4 >= regs_.size()) {
    unmodelled(offset, "read");
  }
  return extract_read(regs_[offset / 4], offset, width);
}

void PlainRegisters::write(std::uint32_t offset, std::uint32_t value,
                           unsigned width) {
  if (offset >= size_ || offset / 4 >= regs_.size()) {
    unmodelled(offset, "write");
  }
  regs_[offset / 4] = merge_write(regs_[offset / 4], offset, value, width);
}

void PlainRegisters::archive_state(StateArchive &a) {
  a(regs_);
}

} // namespace sim
