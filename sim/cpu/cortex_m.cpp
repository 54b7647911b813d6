#include "cortex_m.h"

#include <unicorn/unicorn.h>

#include "core/address_map.h"
#include "cpu/image_location.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr std::uint32_t kPeripheralBase = 0x40000000U;
constexpr std::uint32_t kPeripheralSize = 0x20000000U; // to 0x5FFFFFFF
constexpr std::uint32_t kPpbBase = 0xE0000000U;
constexpr std::uint32_t kPpbSize = 0x00100000U;
// Unicorn's exception numbers (QEMU's EXCP_*) reaching the interrupt hook.
constexpr std::uint32_t kExcpSvc = 2;
constexpr std::uint32_t kExcpBkpt = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;
// SRAM before the C run-time runs: a pattern, so that an image that skips
// its .bss clearing or .data copy shows it.
constexpr std::uint8_t kSramPowerOn = 0xA5;
constexpr std::uint32_t kXpsrThumb = 1U << 24;
constexpr std::uint32_t kXpsrIt = 0x0600FC00U;
constexpr std::uint32_t kControlSpsel = 1U << 1;
constexpr std::uint32_t kControlFpca = 1U << 2;
constexpr int kSvcException = 11;

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

} // namespace

// The C entry points Unicorn calls, forwarding to the core.
struct CortexMHooks {
  static void block(uc_engine *, std::uint64_t address, std::uint32_t size,
                    void *self) {
    static_cast<CortexM *>(self)->on_block(static_cast<std::uint32_t>(address),
                                           size);
  }
  static void code(uc_engine *, std::uint64_t address, std::uint32_t,
                   void *self) {
    static_cast<CortexM *>(self)->on_code(static_cast<std::uint32_t>(address));
  }
  static void interrupt(uc_engine *, std::uint32_t intno, void *self) {
    static_cast<CortexM *>(self)->on_interrupt(intno);
  }
  static std::uint64_t peripheral_read(uc_engine *, std::uint64_t offset,
                                       unsigned size, void *self) {
    return static_cast<CortexM *>(self)->on_peripheral_read(
        kPeripheralBase + static_cast<std::uint32_t>(offset), size);
  }
  static void peripheral_write(uc_engine *, std::uint64_t offset, unsigned size,
                               std::uint64_t value, void *self) {
    static_cast<CortexM *>(self)->on_peripheral_write(
        kPeripheralBase + static_cast<std::uint32_t>(offset), size, value);
  }
  static std::uint64_t ppb_read(uc_engine *, std::uint64_t offset,
                                unsigned size, void *self) {
    return static_cast<CortexM *>(self)->on_peripheral_read(
        kPpbBase + static_cast<std::uint32_t>(offset), size);
  }
  static void ppb_write(uc_engine *, std::uint64_t offset, unsigned size,
                        std::uint64_t value, void *self) {
    static_cast<CortexM *>(self)->on_peripheral_write(
        kPpbBase + static_cast<std::uint32_t>(offset), size, value);
  }
  static std::uint64_t sram_read(uc_engine *, std::uint64_t offset,
                                 unsigned size, void *self) {
    return static_cast<CortexM *>(self)->on_sram_read(
        static_cast<std::uint32_t>(offset), size);
  }
  static void sram_write(uc_engine *, std::uint64_t offset, unsigned size,
                         std::uint64_t value, void *self) {
    static_cast<CortexM *>(self)->on_sram_write(
        static_cast<std::uint32_t>(offset), size, value);
  }
  static bool bad_access(uc_engine *, uc_mem_type type, std::uint64_t address,
                         int size, std::int64_t, void *self) {
    static_cast<CortexM *>(self)->on_bad_access(
        static_cast<int>(type), static_cast<std::uint32_t>(address), size);
    return false;
  }
};

CortexM::CortexM(Machine &machine, const SystemControl &scs,
                 const ElfImage &image)
    : machine_(machine), scs_(scs), image_(image),
      flash_base_(image.layout().flash_base),
      sram_base_(image.layout().sram_base) {
  default_handler_ = image.symbol("Default_Handler");
  reset_handler_ = image.symbol("Reset_Handler");
  reset_handler_end_ = reset_handler_ + image.symbol_size("Reset_Handler");
  stack_top_ = image.initial_sp();
  stack_bottom_ = image.symbol("_sstack");
  if (stack_bottom_ == 0 || stack_bottom_ >= stack_top_) {
    stack_bottom_ = std::max(sram_base_, stack_top_ - 1536U);
  }
}

CortexM::~CortexM() {
  release_saved_context();
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
  set_sram_backing(0, nullptr, 0);
  machine_.set_emulated_core(false);
  machine_.set_code_locator({});
}

template <typename F> void CortexM::guarded(F &&f) {
  if (failure_) {
    return;
  }
  try {
    f();
  } catch (...) {
    failure_ = std::current_exception();
    uc_emu_stop(uc_);
  }
}

void CortexM::rethrow_failure() {
  if (failure_) {
    std::exception_ptr e = failure_;
    failure_ = nullptr;
    std::rethrow_exception(e);
  }
}

void CortexM::reset() {
  release_saved_context();
  ++resets_;
  if (uc_ != nullptr) {
    uc_close(uc_);
    uc_ = nullptr;
  }
  const MemoryLayout &layout = image_.layout();
  flash_ = image_.flash();
  sram_.assign(layout.sram_size, kSramPowerOn);
  for (const ElfImage::SramChunk &c : image_.sram_chunks()) {
    std::memcpy(sram_.data() + (c.address - sram_base_), c.bytes.data(),
                c.bytes.size());
  }
  // Thumb mode with the Cortex-M4 model: the M-class mode would force a
  // Cortex-M33.
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK ||
      uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) {
    throw ImageError("cannot open the Cortex-M4 emulator");
  }
  // Flash as plain memory (code runs from it); SRAM, peripherals and the
  // system control space through callbacks.
  uc_mem_map_ptr(uc_, flash_base_, flash_.size(), UC_PROT_READ | UC_PROT_EXEC,
                 flash_.data());
  uc_mmio_map(uc_, sram_base_, sram_.size(), &CortexMHooks::sram_read, this,
              &CortexMHooks::sram_write, this);
  uc_mmio_map(uc_, kPeripheralBase, kPeripheralSize,
              &CortexMHooks::peripheral_read, this,
              &CortexMHooks::peripheral_write, this);
  uc_mmio_map(uc_, kPpbBase, kPpbSize, &CortexMHooks::ppb_read, this,
              &CortexMHooks::ppb_write, this);
  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK,
              reinterpret_cast<void *>(&CortexMHooks::block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR,
              reinterpret_cast<void *>(&CortexMHooks::interrupt), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
              reinterpret_cast<void *>(&CortexMHooks::bad_access), this, 1, 0);
  code_hook_ = 0;
  update_code_hook();

  write_reg(UC_ARM_REG_MSP, image_.initial_sp());
  write_reg(UC_ARM_REG_SP, image_.initial_sp());
  write_reg(UC_ARM_REG_XPSR, kXpsrThumb);
  write_reg(UC_ARM_REG_PC, image_.reset_vector());

  machine_.set_emulated_core(true);
  machine_.set_code_locator([this] { return code_location(); });
  set_sram_backing(sram_base_, sram_.data(),
                   static_cast<std::uint32_t>(sram_.size()));
  flash_blocks_.assign(flash_.size() / 2, BlockSlot{});
  other_blocks_.clear();
  blocks_.clear();
  recent_.fill(RecentBlock{});
  current_ = nullptr;
  primask_stale_ = true;
  ps_ = machine_.now() * 1000U;
  block_start_ps_ = ps_;
  refresh_clock();
  refresh_next_due();
  cycles_ = 0;
  instructions_ = 0;
  sram_accesses_ = 0;
  expected_next_ = image_.reset_vector() & ~1U;
  redirected_ = true;
  spin_ = SpinWatch{};
  activity_ = 0;
  last_block_ = 0;
  entries_.clear();
  figures_.reset();
  halt_requested_ = false;
  halted_by_hook_ = false;
  undefined_ = false;
  in_access_ = false;
  fp_check_pc_ = 0;
  checks_alignment_ = false;
  failure_ = nullptr;
}

CortexM::Halt CortexM::run() {
  for (;;) {
    halted_by_hook_ = false;
    const uc_err err = uc_emu_start(uc_, pc() | 1U, 0, 0, 0);
    rethrow_failure();
    if (halted_by_hook_) {
      // A stop from the block hook may leave the previous block's PC once
      // a code hook has been removed: the core stands at the halted block.
      if (halt_reason_ == Halt::Requested) {
        write_reg(UC_ARM_REG_PC, expected_next_);
      }
      return halt_reason_;
    }
    if (err == UC_ERR_INSN_INVALID) {
      const std::uint32_t at = pc();
      machine_.stop(StopReason::FaultHandler, "undefined instruction at PC " +
                                                  hex(at) + " (LR " +
                                                  hex(reg(CoreReg::LR)) + ")");
    }
    if (err != UC_ERR_OK) {
      machine_.stop(StopReason::FaultHandler, std::string("core stopped: ") +
                                                  uc_strerror(err) + " at PC " +
                                                  hex(pc()));
    }
  }
}

CortexM::Halt CortexM::step() {
  halted_by_hook_ = false;
  const std::uint32_t from = pc();
  const uc_err err = uc_emu_start(uc_, from | 1U, 0, 0, 1);
  rethrow_failure();
  // The instruction's block was charged whole: what follows it was not run,
  // nor the next block if its hook came before the stop.
  refund_from(pc(), pc() != from);
  if (watch_pending_) {
    watch_pending_ = false;
    return Halt::Watch;
  }
  if (err == UC_ERR_INSN_INVALID) {
    machine_.stop(StopReason::FaultHandler, "undefined instruction at PC " +
                                                hex(pc()) + " (LR " +
                                                hex(reg(CoreReg::LR)) + ")");
  }
  return halted_by_hook_ ? halt_reason_ : Halt::Step;
}

void CortexM::set_breakpoint(std::uint32_t address) {
  address &= ~1U;
  if (std::find(breakpoints_.begin(), breakpoints_.end(), address) ==
      breakpoints_.end()) {
    breakpoints_.push_back(address);
  }
  update_code_hook();
}

void CortexM::clear_breakpoint(std::uint32_t address) {
  address &= ~1U;
  breakpoints_.erase(
      std::remove(breakpoints_.begin(), breakpoints_.end(), address),
      breakpoints_.end());
  update_code_hook();
}

void CortexM::set_watchpoint(std::uint32_t address, std::uint32_t length) {
  clear_watchpoint(address, length);
  watchpoints_.push_back({address, std::max(length, 1U)});
  update_code_hook();
}

void CortexM::clear_watchpoint(std::uint32_t address, std::uint32_t length) {
  length = std::max(length, 1U);
  watchpoints_.erase(std::remove_if(watchpoints_.begin(), watchpoints_.end(),
                                    [&](const Watch &w) {
                                      return w.address == address &&
                                             w.length == length;
                                    }),
                     watchpoints_.end());
  update_code_hook();
}

// Every instruction is checked while a breakpoint or a watchpoint is set:
// an address-limited code hook would make block-hook stops report a stale
// PC.
void CortexM::update_code_hook() {
  if (uc_ == nullptr) {
    return;
  }
  const bool wanted = !breakpoints_.empty() || !watchpoints_.empty();
  if (wanted && code_hook_ == 0) {
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_CODE,
                reinterpret_cast<void *>(&CortexMHooks::code), this, 1, 0);
    code_hook_ = h;
  } else if (!wanted && code_hook_ != 0) {
    uc_hook_del(uc_, code_hook_);
    code_hook_ = 0;
  }
}

void CortexM::check_watch(std::uint32_t address, unsigned size) {
  const auto hit = std::find_if(
      watchpoints_.begin(), watchpoints_.end(), [&](const Watch &w) {
        return address < w.address + w.length && w.address < address + size;
      });
  if (hit != watchpoints_.end()) {
    watch_pending_ = true;
    watch_address_ = hit->address;
  }
}

void CortexM::refund_from(std::uint32_t address, bool block_start_too) {
  if (current_ == nullptr) {
    return;
  }
  const std::uint32_t start = current_->address;
  const std::uint32_t end = start + current_->size;
  if (address < start || address >= end ||
      (address == start && !block_start_too)) {
    return;
  }
  std::vector<std::uint8_t> code(end - address + 4, 0);
  (void)read_memory(address, code.data(), end - address);
  const BlockCost tail = cost_of_block(address, code.data(), end - address);
  if (profile_ != nullptr) {
    profile_->take_back(start, machine_.exceptions().current(), tail.cycles);
  }
  cycles_ -= std::min<std::uint64_t>(cycles_, tail.cycles);
  instructions_ -= std::min<std::uint64_t>(instructions_, tail.instructions);
  ps_ -=
      std::min<std::uint64_t>(ps_ - block_start_ps_, tail.cycles * period_ps_);
  // The block starts again from here when the core resumes.
  current_ = nullptr;
  expected_next_ = address;
  redirected_ = true;
}

// A wait the bench jumped over, counted for the code that waited.
void CortexM::profile_wait(std::uint64_t ps) {
  if (profile_ != nullptr) {
    profile_->waited(current_ != nullptr ? current_->address : last_block_,
                     machine_.exceptions().current(), ps / period_ps_);
  }
}

void CortexM::catch_up() {
  if (ps_ / 1000U > machine_.now()) {
    sync_machine(ps_);
  }
}

void CortexM::on_code(std::uint32_t address) {
  if (halted_by_hook_) {
    return;
  }
  if (watch_pending_) {
    watch_pending_ = false;
    halted_by_hook_ = true;
    halt_reason_ = Halt::Watch;
  } else if (std::find(breakpoints_.begin(), breakpoints_.end(), address) !=
             breakpoints_.end()) {
    halted_by_hook_ = true;
    halt_reason_ = Halt::Breakpoint;
  } else {
    return;
  }
  guarded([&] { refund_from(address, true); });
  uc_emu_stop(uc_);
}

// ------------------------------------------------------------- registers

std::uint32_t CortexM::read_reg(int uc_reg) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void CortexM::write_reg(int uc_reg, std::uint32_t value) {
  uc_reg_write(uc_, uc_reg, &value);
}

std::uint32_t CortexM::reg(CoreReg r) const {
  const int n = static_cast<int>(r);
  if (n <= 12) {
    return read_reg(UC_ARM_REG_R0 + n);
  }
  switch (r) {
  case CoreReg::SP:
    return read_reg(UC_ARM_REG_SP);
  case CoreReg::LR:
    return read_reg(UC_ARM_REG_LR);
  case CoreReg::PC:
    return read_reg(UC_ARM_REG_PC);
  case CoreReg::XPSR:
    return read_reg(UC_ARM_REG_XPSR);
  case CoreReg::MSP:
    return read_reg(UC_ARM_REG_MSP);
  case CoreReg::PSP:
    return read_reg(UC_ARM_REG_PSP);
  case CoreReg::PRIMASK:
    return read_reg(UC_ARM_REG_PRIMASK);
  case CoreReg::CONTROL:
    return read_reg(UC_ARM_REG_CONTROL);
  case CoreReg::FPSCR:
    return read_reg(UC_ARM_REG_FPSCR);
  case CoreReg::BASEPRI:
    return read_reg(UC_ARM_REG_BASEPRI);
  case CoreReg::FAULTMASK:
    return read_reg(UC_ARM_REG_FAULTMASK);
  default:
    break;
  }
  const int s = n - static_cast<int>(CoreReg::S0);
  return (s >= 0 && s < 32) ? read_reg(UC_ARM_REG_S0 + s) : 0U;
}

void CortexM::set_reg(CoreReg r, std::uint32_t value) {
  primask_stale_ = true;
  const int n = static_cast<int>(r);
  if (n <= 12) {
    write_reg(UC_ARM_REG_R0 + n, value);
    return;
  }
  switch (r) {
  case CoreReg::SP:
    write_reg(UC_ARM_REG_SP, value);
    return;
  case CoreReg::LR:
    write_reg(UC_ARM_REG_LR, value);
    return;
  case CoreReg::PC:
    write_reg(UC_ARM_REG_PC, value | 1U);
    return;
  case CoreReg::XPSR:
    write_reg(UC_ARM_REG_XPSR, value);
    write_reg(UC_ARM_REG_APSR_NZCV, value);
    return;
  case CoreReg::MSP:
    write_reg(UC_ARM_REG_MSP, value);
    return;
  case CoreReg::PSP:
    write_reg(UC_ARM_REG_PSP, value);
    return;
  case CoreReg::PRIMASK:
    write_reg(UC_ARM_REG_PRIMASK, value);
    return;
  case CoreReg::CONTROL:
    write_reg(UC_ARM_REG_CONTROL, value);
    return;
  case CoreReg::FPSCR:
    write_reg(UC_ARM_REG_FPSCR, value);
    return;
  case CoreReg::BASEPRI:
    write_reg(UC_ARM_REG_BASEPRI, value);
    return;
  case CoreReg::FAULTMASK:
    write_reg(UC_ARM_REG_FAULTMASK, value);
    return;
  default:
    break;
  }
  const int s = n - static_cast<int>(CoreReg::S0);
  if (s >= 0 && s < 32) {
    write_reg(UC_ARM_REG_S0 + s, value);
  }
}

bool CortexM::read_memory(std::uint32_t address, void *out,
                          std::uint32_t n) const {
  auto *dst = static_cast<std::uint8_t *>(out);
  if (address - flash_base_ < flash_.size() &&
      flash_.size() - (address - flash_base_) >= n) {
    std::memcpy(dst, flash_.data() + (address - flash_base_), n);
    return true;
  }
  if (address - sram_base_ < sram_.size() &&
      sram_.size() - (address - sram_base_) >= n) {
    std::memcpy(dst, sram_.data() + (address - sram_base_), n);
    return true;
  }
  return false;
}

bool CortexM::write_memory(std::uint32_t address, const void *in,
                           std::uint32_t n) {
  const auto *src = static_cast<const std::uint8_t *>(in);
  if (address - sram_base_ < sram_.size() &&
      sram_.size() - (address - sram_base_) >= n) {
    std::memcpy(sram_.data() + (address - sram_base_), src, n);
    return true;
  }
  if (address - flash_base_ < flash_.size() &&
      flash_.size() - (address - flash_base_) >= n) {
    std::memcpy(flash_.data() + (address - flash_base_), src, n);
    // Code may have changed: forget its translations and costs.
    uc_ctl_remove_cache(uc_, address, address + n);
    flash_blocks_.assign(flash_.size() / 2, BlockSlot{});
    other_blocks_.clear();
    blocks_.clear();
    recent_.fill(RecentBlock{});
    current_ = nullptr;
    return true;
  }
  return false;
}

std::uint32_t CortexM::read_word(std::uint32_t address,
                                 const char *what) const {
  std::uint32_t v = 0;
  if (!read_memory(address, &v, 4)) {
    const_cast<CortexM *>(this)->bus_fault(what, address);
  }
  return v;
}

void CortexM::write_word(std::uint32_t address, std::uint32_t value,
                         const char *what) {
  if (address - sram_base_ >= sram_.size() ||
      sram_.size() - (address - sram_base_) < 4) {
    bus_fault(what, address);
  }
  std::memcpy(sram_.data() + (address - sram_base_), &value, 4);
}

void CortexM::bus_fault(const char *what, std::uint32_t address) {
  machine_.stop(StopReason::BusError, std::string(what) + " at " +
                                          hex(address) + " (PC " +
                                          hex(access_pc()) + ")");
}

// ----------------------------------------------------------------- time

void CortexM::fill_slot(BlockSlot &slot, std::uint32_t address,
                        std::uint32_t size) {
  std::vector<std::uint8_t> code(size + 4, 0);
  (void)read_memory(address, code.data(), size);
  // Only the block's own bytes are costed; a 32-bit instruction cut at its
  // end reads its second half as 0.
  const BlockCost b = cost_of_block(address, code.data(), size);
  if (slot.size != 0 && blocks_[slot.cost].address == address) {
    blocks_[slot.cost] = b; // the same place, translated anew
  } else {
    slot.cost = static_cast<std::uint32_t>(blocks_.size());
    blocks_.push_back(b);
  }
  slot.size = static_cast<std::uint16_t>(size);
  slot.cycles = static_cast<std::uint16_t>(b.cycles);
  slot.instructions = static_cast<std::uint16_t>(b.instructions);
  slot.masks = b.masks;
  slot.fp = b.fp_at >= 0;
  slot.checks_alignment = b.checks_alignment;
}

// The next event in picoseconds, so that a block's check is a comparison.
void CortexM::refresh_next_due() {
  const Time due = machine_.scheduler().next_due();
  next_due_ps_ = due >= kNever / 1000U ? ~std::uint64_t{0} : due * 1000U;
}

void CortexM::refresh_clock() {
  const std::uint64_t hz = machine_.core_hz();
  period_ps_ = hz != 0 ? 1000000000000ULL / hz : 125000U;
}

std::uint64_t CortexM::access_time() {
  if (current_ == nullptr || current_->access_cycles.empty()) {
    return block_start_ps_;
  }
  const std::size_t i =
      std::min<std::size_t>(access_index_, current_->access_cycles.size() - 1);
  ++access_index_;
  return block_start_ps_ + current_->access_cycles[i] * period_ps_;
}

std::uint32_t CortexM::access_pc() const {
  if (current_ == nullptr) {
    return pc();
  }
  if (current_->access_pc.empty()) {
    return current_->address;
  }
  const std::size_t i =
      std::min<std::size_t>(access_index_ == 0 ? 0 : access_index_ - 1,
                            current_->access_pc.size() - 1);
  return current_->access_pc[i];
}

void CortexM::sync_machine(std::uint64_t at_ps) {
  machine_.scheduler().advance_to(at_ps / 1000U);
  after_machine_call(at_ps);
}

void CortexM::after_machine_call(std::uint64_t at_ps) {
  // A poll that jumped to the next event moved the machine ahead: the rest
  // of the block runs after it.
  const std::uint64_t now_ps = machine_.now() * 1000U;
  if (now_ps > at_ps) {
    const std::uint64_t delta = now_ps - at_ps;
    profile_wait(delta);
    ps_ += delta;
    block_start_ps_ += delta;
  }
  refresh_next_due();
  check_masked();
}

// CP10 and CP11 share their access; the core runs privileged, so either
// privileged-only (01) or full access (11) lets FP instructions run.
bool CortexM::fp_allowed() const {
  const std::uint32_t cp10 = (scs_.cpacr() >> 20) & 3U;
  return cp10 == 1U || cp10 == 3U;
}

// The emulator never checks CPACR: a block that holds an FP instruction is
// stopped before it runs, at that instruction, as the chip's UsageFault
// (NOCP) would be taken there (the fault handler is not run: it would end
// the run as well).
void CortexM::no_coprocessor(std::uint32_t address) {
  machine_.stop(StopReason::FaultHandler,
                "UsageFault (NOCP): floating-point instruction at PC " +
                    hex(address) + " with CPACR " + hex(scs_.cpacr()));
}

// The emulator does not fault on them: the chip takes a UsageFault
// (UNALIGNED) whatever CCR says. The immediate offsets of these
// instructions are multiples of 4, so the base register decides.
void CortexM::check_alignment() {
  if (current_ == nullptr || access_index_ == 0 ||
      access_index_ > current_->access_base.size()) {
    return;
  }
  const std::size_t i = access_index_ - 1;
  const std::uint8_t base = current_->access_base[i];
  if (base == BlockCost::kNoBase ||
      (i > 0 && current_->access_pc[i - 1] == current_->access_pc[i])) {
    return; // not its first access
  }
  const std::uint32_t address = read_reg(UC_ARM_REG_R0 + base);
  if ((address & 3U) != 0) {
    machine_.stop(StopReason::FaultHandler,
                  "UsageFault (UNALIGNED): access to " + hex(address) +
                      " at PC " + hex(current_->access_pc[i]) +
                      " needs word alignment");
  }
}

// Interrupts masked for longer than any sound section end the run, naming
// where the core spins (Machine::spend makes the check).
void CortexM::check_masked() {
  if (machine_.exceptions().primask()) {
    machine_.spend(0);
  }
}

std::string CortexM::code_location() const {
  return describe_image_address(image_, in_access_ ? access_pc() : pc());
}

// ---------------------------------------------------------------- hooks

// Every translated block passes here before it runs: the common case (no
// event due, nothing pending, no backward jump) is a few additions.
void CortexM::on_block(std::uint32_t address, std::uint32_t size) {
  guarded([&] {
    if (!redirected_ && address != expected_next_) {
      cycles_ += CycleModel::kBranchRefill;
      ps_ += CycleModel::kBranchRefill * period_ps_;
      if (profile_ != nullptr) {
        profile_->executed(address, machine_.exceptions().current(),
                           CycleModel::kBranchRefill);
      }
    }
    redirected_ = false;
    if (count_limit_ != kNoCountLimit && passes_count_limit(address, size)) {
      halt_requested_ = true;
    }
    if ((halt_requested_ || halt_poll_) && halt_at(address)) {
      return;
    }
    if (primask_stale_) {
      refresh_primask();
    }
    if ((ps_ >= next_due_ps_ || address <= last_block_ ||
         machine_.exceptions().any_pending()) &&
        block_boundary(address)) {
      return;
    }
    last_block_ = address;
    const BlockSlot &b = block_at(address, size);
    if (fp_check_pc_ != 0) {
      const std::uint32_t at = fp_check_pc_;
      fp_check_pc_ = 0;
      if (!fp_allowed()) {
        no_coprocessor(at);
      }
    }
    if (b.fp && !fp_allowed()) {
      const BlockCost &cost = blocks_[b.cost];
      const std::uint32_t at = address + static_cast<std::uint32_t>(cost.fp_at);
      if (!cost.access_before_fp) {
        no_coprocessor(at);
      }
      fp_check_pc_ = at;
    }
    checks_alignment_ = b.checks_alignment;
    current_ = blocks_.data() + b.cost;
    access_index_ = 0;
    block_start_ps_ = ps_;
    ps_ += b.cycles * period_ps_;
    cycles_ += b.cycles;
    instructions_ += b.instructions;
    expected_next_ = address + size;
    primask_stale_ = b.masks;
    if (profile_ != nullptr) {
      profile_->executed(address, machine_.exceptions().current(), b.cycles);
    }
  });
}

bool CortexM::halt_at(std::uint32_t address) {
  if (halt_poll_ && ++blocks_since_poll_ >= kBlocksPerPoll) {
    blocks_since_poll_ = 0;
    if (halt_poll_()) {
      halt_requested_ = true;
    }
  }
  if (!halt_requested_) {
    return false;
  }
  halt_requested_ = false;
  halted_by_hook_ = true;
  halt_reason_ = Halt::Requested;
  expected_next_ = address;
  redirected_ = true;
  uc_emu_stop(uc_);
  return true;
}

// The model learns PRIMASK when the core may have changed it (a CPS or MSR
// ran, a debugger wrote it), so that its masked time starts at the block
// after the instruction.
void CortexM::refresh_primask() {
  primask_stale_ = false;
  const bool masked = (read_reg(UC_ARM_REG_PRIMASK) & 1U) != 0;
  ExceptionModel &ex = machine_.exceptions();
  if (masked != ex.primask()) {
    // The masked time starts at the core's clock, not the bench's.
    sync_machine(ps_);
    ex.set_primask(masked);
  }
}

// Events due, an exception to take, a spin to jump over. True if the block
// does not run now (an exception was entered in its place).
bool CortexM::block_boundary(std::uint32_t address) {
  for (;;) {
    if (ps_ >= next_due_ps_) {
      sync_machine(ps_);
    }
    if (machine_.exceptions().any_pending() && take_exception(address)) {
      return true;
    }
    if (!spinning(address)) {
      return false;
    }
    idle();
  }
}

namespace {

std::uint32_t load(const std::uint8_t *p, unsigned size) {
  switch (size) {
  case 1:
    return *p;
  case 2: {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  default: {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  }
}

void store(std::uint8_t *p, unsigned size, std::uint64_t value) {
  switch (size) {
  case 1:
    *p = static_cast<std::uint8_t>(value);
    return;
  case 2: {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(p, &v, 2);
    return;
  }
  default: {
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(p, &v, 4);
    return;
  }
  }
}

} // namespace

std::uint64_t CortexM::on_sram_read(std::uint32_t offset, unsigned size) {
  ++access_index_;
  ++sram_accesses_;
  if (checks_alignment_) {
    guarded([&] { check_alignment(); });
  }
  return load(sram_.data() + offset, size);
}

void CortexM::on_sram_write(std::uint32_t offset, unsigned size,
                            std::uint64_t value) {
  ++access_index_;
  ++sram_accesses_;
  ++activity_;
  if (checks_alignment_) {
    guarded([&] { check_alignment(); });
  }
  store(sram_.data() + offset, size, value);
  const std::uint32_t address = sram_base_ + offset;
  if (!watchpoints_.empty()) {
    check_watch(address, size);
  }
  if (address >= stack_bottom_ && address < stack_top_) {
    figures_.stack_used(stack_top_ - address);
  }
}

std::uint64_t CortexM::on_peripheral_read(std::uint32_t address,
                                          unsigned size) {
  std::uint64_t v = 0;
  guarded([&] {
    const std::uint64_t at = access_time();
    if (checks_alignment_) {
      check_alignment();
    }
    machine_.scheduler().advance_to(at / 1000U);
    ++activity_;
    in_access_ = true;
    try {
      v = machine_.read(address, size);
    } catch (RunEnded &e) {
      in_access_ = false;
      if (e.reason == StopReason::BusError) {
        e.detail += " (PC " + hex(access_pc()) + ")";
      }
      throw;
    }
    after_machine_call(at);
    in_access_ = false;
  });
  return v;
}

void CortexM::on_peripheral_write(std::uint32_t address, unsigned size,
                                  std::uint64_t value) {
  guarded([&] {
    const std::uint64_t at = access_time();
    if (checks_alignment_) {
      check_alignment();
    }
    machine_.scheduler().advance_to(at / 1000U);
    ++activity_;
    in_access_ = true;
    try {
      machine_.write(address, static_cast<std::uint32_t>(value), size);
    } catch (RunEnded &e) {
      in_access_ = false;
      if (e.reason == StopReason::BusError) {
        e.detail += " (PC " + hex(access_pc()) + ")";
      }
      throw;
    }
    after_machine_call(at);
    in_access_ = false;
    refresh_clock();
    if (!watchpoints_.empty()) {
      check_watch(address, size);
    }
  });
}

void CortexM::on_bad_access(int type, std::uint32_t address, int) {
  ++access_index_; // this access, for access_pc()
  guarded([&] {
    const char *what = "access";
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
    case UC_MEM_READ_PROT:
      what = "read of unmapped address";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      what = "write of unmapped address";
      break;
    case UC_MEM_WRITE_PROT:
      what = "write to flash";
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      what = "instruction fetch from unmapped address";
      break;
    default:
      break;
    }
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
      machine_.stop(StopReason::BusError, std::string(what) + " " +
                                              hex(address) + " (LR " +
                                              hex(reg(CoreReg::LR)) + ")");
    }
    machine_.stop(StopReason::BusError, std::string(what) + " " + hex(address) +
                                            " (PC " + hex(access_pc()) + ")");
  });
}

void CortexM::on_interrupt(std::uint32_t intno) {
  guarded([&] {
    switch (intno) {
    case kExcpExceptionExit:
      return_from_exception(pc() | 1U);
      return;
    case kExcpSvc:
      machine_.exceptions().set_pending(kSvcException);
      return;
    case kExcpBkpt:
      halted_by_hook_ = true;
      halt_reason_ = Halt::Breakpoint;
      uc_emu_stop(uc_);
      return;
    default:
      machine_.stop(StopReason::FaultHandler,
                    "core exception " + std::to_string(intno) + " at PC " +
                        hex(pc()) + " (LR " + hex(reg(CoreReg::LR)) + ")");
    }
  });
}

// ----------------------------------------------------------- exceptions

std::uint32_t CortexM::vector_of(int exception) const {
  std::uint32_t v = 0;
  const std::uint32_t at =
      scs_.vtor() + 4U * static_cast<std::uint32_t>(exception);
  // VTOR 0 is the boot alias of flash.
  const std::uint32_t address = at < flash_base_ ? at + flash_base_ : at;
  if (!read_memory(address, &v, 4)) {
    return 0;
  }
  return v;
}

bool CortexM::take_exception(std::uint32_t return_pc) {
  ExceptionModel &ex = machine_.exceptions();
  // The core holds PRIMASK; the model knows it from the last CPS or MSR.
  const int e = ex.next_to_take();
  if (e < 0) {
    return false;
  }
  std::uint32_t control = read_reg(UC_ARM_REG_CONTROL);
  if ((control & kControlSpsel) != 0) {
    machine_.stop(StopReason::FaultHandler,
                  "exception entry on the process stack (not modelled)");
  }
  ExceptionFrame f;
  static constexpr int kStacked[6] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,
                                      UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) {
    f.core[static_cast<std::size_t>(i)] = read_reg(kStacked[i]);
  }
  f.core[6] = return_pc & ~1U;
  std::uint32_t xpsr = read_reg(UC_ARM_REG_XPSR) | kXpsrThumb;
  f.fp = (control & kControlFpca) != 0;
  if (f.fp) {
    for (int i = 0; i < 16; ++i) {
      f.s[static_cast<std::size_t>(i)] = read_reg(UC_ARM_REG_S0 + i);
    }
    f.fpscr = read_reg(UC_ARM_REG_FPSCR);
  }
  const std::uint32_t sp = read_reg(UC_ARM_REG_SP);
  const FramePlace place = place_frame(sp, f.words());
  f.core[7] = place.padded ? (xpsr | kStackedAlignBit) : xpsr;
  const char *what = "exception entry: stacking";
  for (std::uint32_t i = 0; i < 8; ++i) {
    write_word(place.sp + 4U * i, f.core[i], what);
  }
  if (f.fp) {
    for (std::uint32_t i = 0; i < 16; ++i) {
      write_word(place.sp + 32U + 4U * i, f.s[i], what);
    }
    write_word(place.sp + 96U, f.fpscr, what);
    write_word(place.sp + 100U, 0, what);
  }
  write_reg(UC_ARM_REG_SP, place.sp);
  if (place.sp >= stack_bottom_ && place.sp < stack_top_) {
    figures_.stack_used(stack_top_ - place.sp);
  } else if (place.sp < stack_bottom_) {
    figures_.stack_used(stack_top_ - stack_bottom_ +
                        (stack_bottom_ - place.sp));
  }
  std::uint32_t exc_return =
      ex.in_handler() ? kExcReturnHandler : kExcReturnThreadMsp;
  if (f.fp) {
    exc_return &= ~kExcReturnNoFp;
    write_reg(UC_ARM_REG_CONTROL, control & ~kControlFpca);
  }
  write_reg(UC_ARM_REG_LR, exc_return);
  // The handler's IPSR; the translator's cached mode is refreshed by
  // writing the flags back after it.
  const std::uint32_t handler_xpsr =
      (xpsr & ~(kXpsrIt | 0x1FFU)) | static_cast<std::uint32_t>(e);
  write_reg(UC_ARM_REG_XPSR, handler_xpsr);
  write_reg(UC_ARM_REG_APSR_NZCV, handler_xpsr);

  // The handler's span on the bench's timeline starts now (no event is due
  // before the core's clock here).
  machine_.scheduler().advance_to(ps_ / 1000U);
  ex.enter(e);
  ++activity_;
  entries_.push_back({e, cycles_, instructions_, 0, 0});
  const unsigned cost =
      CycleModel::kEntry + (f.fp ? CycleModel::kFpContext : 0U);
  cycles_ += cost;
  ps_ += cost * period_ps_;
  if (profile_ != nullptr) {
    profile_->entry_and_return(e, cost);
  }
  const std::uint32_t vector = vector_of(e);
  if ((vector & 1U) == 0 || vector_of(e) == 0) {
    machine_.stop(StopReason::FaultHandler, "exception " + std::to_string(e) +
                                                " has no handler (vector " +
                                                hex(vector) + ")");
  }
  write_reg(UC_ARM_REG_PC, vector);
  redirected_ = true;
  expected_next_ = vector & ~1U;
  current_ = nullptr;
  return true;
}

void CortexM::return_from_exception(std::uint32_t exc_return) {
  ExceptionModel &ex = machine_.exceptions();
  const int e = ex.current();
  if (e == 0 || entries_.empty()) {
    machine_.stop(StopReason::FaultHandler,
                  "exception return " + hex(exc_return) + " in thread mode");
  }
  if ((exc_return & 4U) != 0) {
    machine_.stop(StopReason::FaultHandler,
                  "exception return to the process stack (not modelled)");
  }
  ExceptionFrame f;
  f.fp = exc_return_has_fp(exc_return);
  const std::uint32_t sp = read_reg(UC_ARM_REG_SP);
  const char *what = "exception return: unstacking";
  for (std::uint32_t i = 0; i < 8; ++i) {
    f.core[i] = read_word(sp + 4U * i, what);
  }
  if (f.fp) {
    for (std::uint32_t i = 0; i < 16; ++i) {
      f.s[i] = read_word(sp + 32U + 4U * i, what);
    }
    f.fpscr = read_word(sp + 96U, what);
  }
  static constexpr int kStacked[6] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,
                                      UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) {
    write_reg(kStacked[i], f.core[static_cast<std::size_t>(i)]);
  }
  if (f.fp) {
    for (int i = 0; i < 16; ++i) {
      write_reg(UC_ARM_REG_S0 + i, f.s[static_cast<std::size_t>(i)]);
    }
    write_reg(UC_ARM_REG_FPSCR, f.fpscr);
  }
  const std::uint32_t xpsr = f.core[7];
  std::uint32_t new_sp = sp + 4U * f.words();
  if ((xpsr & kStackedAlignBit) != 0) {
    new_sp += 4U;
  }
  write_reg(UC_ARM_REG_SP, new_sp);
  const std::uint32_t control = read_reg(UC_ARM_REG_CONTROL);
  write_reg(UC_ARM_REG_CONTROL,
            f.fp ? (control | kControlFpca) : (control & ~kControlFpca));
  const std::uint32_t restored = (xpsr & ~kStackedAlignBit) | kXpsrThumb;
  write_reg(UC_ARM_REG_XPSR, restored);
  write_reg(UC_ARM_REG_APSR_NZCV, restored);
  write_reg(UC_ARM_REG_PC, f.core[6] | 1U);

  const unsigned cost =
      CycleModel::kExit + (f.fp ? CycleModel::kFpContext : 0U);
  cycles_ += cost;
  ps_ += cost * period_ps_;
  if (profile_ != nullptr) {
    profile_->entry_and_return(e, cost);
  }
  const ActiveEntry done = entries_.back();
  entries_.pop_back();
  const std::uint64_t visit =
      cycles_ - done.cycles_at_entry - done.nested_cycles;
  const std::uint64_t visit_instructions =
      instructions_ - done.instructions_at_entry - done.nested_instructions;
  if (!entries_.empty()) {
    entries_.back().nested_cycles += cycles_ - done.cycles_at_entry;
    entries_.back().nested_instructions +=
        instructions_ - done.instructions_at_entry;
  }
  figures_.exception_done(e, visit, visit_instructions);
  redirected_ = true;
  expected_next_ = f.core[6] & ~1U;
  current_ = nullptr;
  ++activity_;
  // The span ends here: the bench's clock is brought to the core's, the
  // events due on the way fired.
  sync_machine(ps_);
  ex.leave(e);
  machine_.exception_span(e, false);
  refresh_next_due();
}

// --------------------------------------------------------------- spins

bool CortexM::spinning(std::uint32_t address) {
  if (address > last_block_) {
    return false;
  }
  SpinWatch &w = spin_;
  const std::uint64_t events = machine_.scheduler().events_fired();
  const bool quiet = w.activity == activity_ && w.events == events;
  if (address != w.head) {
    // Another backward target inside a quiet loop (a call and its return):
    // keep watching the first, unless it has gone stale.
    if (quiet && w.head != 0 && ++w.misses <= 2U * w.repeats + 8U) {
      return false;
    }
    // A new place to watch (the registers' copy is left as it is: it counts
    // only once have_regs is set).
    w.head = address;
    w.activity = activity_;
    w.events = events;
    w.repeats = 0;
    w.misses = 0;
    w.next_check = 4;
    w.have_regs = false;
    return false;
  }
  if (!quiet) {
    w.activity = activity_;
    w.events = events;
    w.repeats = 0;
    w.misses = 0;
    w.next_check = 4;
    w.have_regs = false;
    return false;
  }
  if (++w.repeats < w.next_check) {
    return false;
  }
  w.next_check *= 2;
  std::array<std::uint32_t, 16> regs{};
  static constexpr int kRegs[16] = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
  void *ptrs[16];
  for (std::size_t i = 0; i < 16; ++i) {
    ptrs[i] = &regs[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(kRegs), ptrs, 16);
  if (w.have_regs && regs == w.regs) {
    return true;
  }
  w.regs = regs;
  w.have_regs = true;
  return false;
}

void CortexM::idle() {
  ExceptionModel &ex = machine_.exceptions();
  ex.set_primask((read_reg(UC_ARM_REG_PRIMASK) & 1U) != 0);
  const int e = ex.current();
  machine_.check_spin(e != 0 && default_handler_ != 0 &&
                      (vector_of(e) & ~1U) == default_handler_);
  const std::uint32_t at = spin_.head;
  if (e == 0 && at >= reset_handler_ && at < reset_handler_end_) {
    machine_.stop(StopReason::MainReturned, "main returned");
  }
  machine_.idle_until_next_event();
  const std::uint64_t now_ps = machine_.now() * 1000U;
  if (now_ps > ps_) {
    profile_wait(now_ps - ps_);
    ps_ = now_ps;
  }
  refresh_next_due();
  spin_ = SpinWatch{};
  check_masked();
}

} // namespace sim
