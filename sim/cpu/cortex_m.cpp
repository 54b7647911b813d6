// The emulated core's engine: Unicorn opened as a Cortex-M4 with flash,
// SRAM and the peripheral spaces mapped, the runs it is started for, its
// registers and memory as the bench and the debugger see them, and the
// accesses and core exceptions it reports that end the run.
#include "cpu/cortex_m_detail.h"

#include "core/address_map.h"

#include <algorithm>
#include <cstring>

namespace sim {

using namespace core_detail;

// Only reads addresses out of the image: no emulator is opened and flash_ and sram_ stay empty
// until restart() has run, so a reset has to come before the first run.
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
  // With no usable _sstack, the stack is taken to be 1536 bytes deep but never to start below
  // SRAM: a top of 0x20005000 gives a bottom of 0x20004A00.
  if (stack_bottom_ == 0 || stack_bottom_ >= stack_top_) {
    stack_bottom_ = std::max(sram_base_, stack_top_ - 1536U);
  }
}

// The context is freed while its engine is still open. release() then calls into the machine,
// which must therefore outlive the core.
CortexM::~CortexM() {
  release_saved_context();
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
  release();
}

// Takes back what restart() handed out: the pointer to sram_ and the two callbacks that capture
// this object. The engine and the memories stay as they are.
void CortexM::release() {
  set_sram_backing(0, nullptr, 0);
  machine_.set_emulated_core(false);
  machine_.set_code_locator({});
  machine_.set_reset_handler({});
}

// The kept exception is cleared before it is thrown, so that one failure ends one run and the next
// run does not throw it again.
void CortexM::rethrow_failure() {
  if (failure_) {
    std::exception_ptr e = failure_;
    failure_ = nullptr;
    std::rethrow_exception(e);
  }
}

void CortexM::reset() {
  restart(true);
}

// Both kinds of reset open a fresh engine and rebuild its mappings and hooks. power_on decides
// whether the memories are loaded again, where the vectors come from and whether the counts start
// at zero.
void CortexM::restart(bool power_on) {
  // The context belongs to the engine closed below. Counting the reset lets archive_state() refuse
  // a snapshot taken before it.
  release_saved_context();
  ++resets_;
  if (uc_ != nullptr) {
    uc_close(uc_);
    uc_ = nullptr;
  }
  const MemoryLayout &layout = image_.layout();
  // The arrays are filled before they are mapped, as Unicorn keeps their data pointers: from then
  // on they may be written in place but must not be resized or reallocated.
  if (power_on) {
    flash_ = image_.flash();
    // The pattern goes in first and the image's chunks over it; what neither the chunks nor the
    // firmware overwrite still shows the pattern when the stack is scanned.
    sram_.assign(layout.sram_size, kSramPowerOn);
    for (const ElfImage::SramChunk &c : image_.sram_chunks()) {
      std::memcpy(sram_.data() + (c.address - sram_base_), c.bytes.data(),
                  c.bytes.size());
    }
  }
  // Thumb mode with the Cortex-M4 model: the M-class mode would force a
  // Cortex-M33.
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK ||
      uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) {
    throw ImageError("cannot open the Cortex-M4 emulator");
  }
  // Flash and SRAM as plain memory over the core's arrays (code runs from
  // flash); peripherals and the system control space through callbacks.
  uc_mem_map_ptr(uc_, flash_base_, flash_.size(), UC_PROT_READ | UC_PROT_EXEC,
                 flash_.data());
  map_sram(true);
  uc_mmio_map(uc_, kPeripheralBase, kPeripheralSize,
              &CortexMHooks::peripheral_read, this,
              &CortexMHooks::peripheral_write, this);
  uc_mmio_map(uc_, kPpbBase, kPpbSize, &CortexMHooks::ppb_read, this,
              &CortexMHooks::ppb_write, this);
  uc_hook h;
  // A begin of 1 above an end of 0 makes Unicorn call the hook for the whole address space.
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK,
              reinterpret_cast<void *>(&CortexMHooks::block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR,
              reinterpret_cast<void *>(&CortexMHooks::interrupt), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
              reinterpret_cast<void *>(&CortexMHooks::bad_access), this, 1, 0);
  // The old hook handles went with the closed engine, while breakpoints_ outlives a reset, so its
  // hooks are added again to the new one.
  code_hook_ = 0;
  stepping_ = false;
  update_code_hook();
  hook_breakpoints();

  // The vectors as flash holds them now (a debugger may have programmed
  // it since power-on).
  std::uint32_t initial_sp = image_.initial_sp();
  std::uint32_t reset_vector = image_.reset_vector();
  if (!power_on) {
    // The first vector word is the initial SP, the second the reset handler's address.
    std::memcpy(&initial_sp, flash_.data(), 4);
    std::memcpy(&reset_vector, flash_.data() + 4, 4);
  }
  write_reg(UC_ARM_REG_MSP, initial_sp);
  write_reg(UC_ARM_REG_SP, initial_sp);
  write_reg(UC_ARM_REG_XPSR, kXpsrThumb);
  write_reg(UC_ARM_REG_PC, reset_vector);
  machine_.set_reset_handler([this] { request_system_reset(); });

  machine_.set_emulated_core(true);
  machine_.set_code_locator([this] { return code_location(); });
  set_sram_backing(sram_base_, sram_.data(),
                   static_cast<std::uint32_t>(sram_.size()));
  // One slot for each halfword, as Thumb code is 2-byte aligned: a block at flash offset 0x100 has
  // slot 0x80.
  flash_blocks_.assign(flash_.size() / 2, BlockSlot{});
  other_blocks_.clear();
  blocks_.clear();
  recent_.fill(RecentBlock{});
  alignment_hooked_.assign(flash_.size() / 2, false);
  retranslate_ = false;
  retranslate_from_ = retranslate_to_ = 0;
  hook_pc_ = 0;
  // It pointed into blocks_, which has just been emptied.
  current_ = nullptr;
  primask_stale_ = true;
  // Picoseconds from the bench's time, not from zero, so that core and bench agree after a system
  // reset too: a now() of 5 gives 5000.
  ps_ = machine_.now() * 1000U;
  block_start_ps_ = ps_;
  refresh_clock();
  refresh_next_due();
  if (power_on) {
    cycles_ = 0;
    instructions_ = 0;
    sram_accesses_ = 0;
    waited_cycles_ = 0;
    figures_.reset();
  }
  // Bit 0 of the vector marks Thumb state and is no part of the address: 0x08000101 means code at
  // 0x08000100.
  expected_next_ = reset_vector & ~1U;
  redirected_ = true;
  spin_ = SpinWatch{};
  activity_ = 0;
  last_block_ = 0;
  entries_.clear();
  halt_requested_ = false;
  halted_by_hook_ = false;
  undefined_ = false;
  in_access_ = false;
  fp_check_pc_ = 0;
  failure_ = nullptr;
  at_bkpt_ = false;
  reset_pending_ = false;
}

// Plain memory, unless a watchpoint needs every access seen: then the same
// array through callbacks.
void CortexM::map_sram(bool fresh) {
  const bool mmio = !watchpoints_.empty();
  // A fresh engine has nothing mapped, so it is mapped even if the kind matches the last one;
  // otherwise only a change between plain memory and callbacks needs work.
  if (uc_ == nullptr || (!fresh && mmio == sram_mmio_)) {
    return;
  }
  // Unicorn refuses a mapping that overlaps another, so the old one goes first. The contents
  // survive, as both kinds use sram_.
  if (!fresh) {
    uc_mem_unmap(uc_, sram_base_, sram_.size());
  }
  const uc_err err =
      mmio
          ? uc_mmio_map(uc_, sram_base_, sram_.size(), &CortexMHooks::sram_read,
                        this, &CortexMHooks::sram_write, this)
          : uc_mem_map_ptr(uc_, sram_base_, sram_.size(),
                           UC_PROT_READ | UC_PROT_WRITE, sram_.data());
  if (err != UC_ERR_OK) {
    throw ImageError("cannot map SRAM at " + hex(sram_base_) + " (" +
                     std::to_string(sram_.size()) +
                     " bytes): " + uc_strerror(err));
  }
  sram_mmio_ = mmio;
}

// Each pass starts the emulator once at the PC. The hooks cannot return a result through Unicorn,
// so they leave it in members, which are examined here in order: a kept exception, a reset, a
// halt, then Unicorn's own error. With none of these the loop goes on from where the core stands.
CortexM::Halt CortexM::run() {
  // Events may have been scheduled while the core stood (a debugger's
  // press, a test's timer): their time is learnt before the first block.
  refresh_next_due();
  for (;;) {
    halted_by_hook_ = false;
    at_bkpt_ = false;
    running_ = true;
    // Bit 0 keeps the core in Thumb state; the zero timeout and count set no limit.
    const uc_err err = uc_emu_start(uc_, pc() | 1U, 0, 0, 0);
    running_ = false;
    // Done before the rethrow, so that it is not skipped when a failure ends the run.
    flush_retranslated();
    rethrow_failure();
    // A pending reset wins over a halt noted in the same pass: the loop goes on from the reset
    // vector unless the debug unit catches the reset.
    if (reset_pending_) {
      system_reset();
      if (scs_.debug_unit() != nullptr && scs_.debug_unit()->catches_reset()) {
        return Halt::Reset;
      }
      continue;
    }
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
      // stop() throws, so the loop is left here; bus_fault(), declared noreturn, relies on the
      // same.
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
  // S0 is 22 in CoreReg, so S5 is 27 and gives 5. BASEPRI, at 54, gives 32, the first value
  // outside the range. A number that names no register reads as 0.
  const int s = n - static_cast<int>(CoreReg::S0);
  return (s >= 0 && s < 32) ? read_reg(UC_ARM_REG_S0 + s) : 0U;
}

void CortexM::set_reg(CoreReg r, std::uint32_t value) {
  // The write may change PRIMASK, so the cached view of it is dropped whichever register is set.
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
    // Without bit 0 Unicorn would take the write as a switch to ARM state.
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
  // An address below the base wraps to a huge offset, so one comparison checks both ends. The
  // length is compared with the room left, as address + n could overflow: at offset 0xFFC of
  // 0x1000 bytes, 4 fit and 8 do not.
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
  // SRAM needs nothing more than the copy, since the emulator works on this same array.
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
    // The slots hold indexes into blocks_, recent_ holds copies of slots and current_ points into
    // blocks_, so all of them must be dropped together.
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
    // Does not return, so a failed read never hands back the zero in v. The cast is needed because
    // bus_fault() is not const.
    const_cast<CortexM *>(this)->bus_fault(what, address);
  }
  return v;
}

void CortexM::write_word(std::uint32_t address, std::uint32_t value,
                         const char *what) {
  // Unlike write_memory(), this takes SRAM only: a word aimed at flash ends the run as a bus
  // error.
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

void CortexM::on_bad_access(int type, std::uint32_t address, int) {
  // This runs inside Unicorn's frames: guarded() keeps the exception stop() throws, and run()
  // throws it again once the emulator has returned.
  guarded([&] {
    const bool write =
        type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    if (current_ != nullptr && !current_->access_place.empty()) {
      // This access, for access_pc().
      access_index_ = static_cast<std::uint32_t>(
          locate_access(static_cast<std::uint32_t>(address), write) + 1);
    }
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
    // For a fetch the bad address is itself where the PC went, so LR is reported instead, as it
    // can show the call that led there.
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
      // The PC holds the exception-return value with bit 0 cleared, which is put back: 0xFFFFFFF8
      // becomes 0xFFFFFFF9.
      return_from_exception(pc() | 1U);
      return;
    case kExcpSvc:
      // Only marked pending here; the machine's exception model decides when it is entered.
      machine_.exceptions().set_pending(kSvcException);
      return;
    case kExcpBkpt:
      // Tells a BKPT instruction from a breakpoint set by the debugger, as both halt with
      // Halt::Breakpoint.
      at_bkpt_ = true;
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

} // namespace sim
