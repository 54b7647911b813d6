// The emulated core on test images of a few instructions: the behaviours of
// Unicorn 2 the design relies on, each shown so that a newer emulator that
// changes one fails here (exception return reaching the host, the handler
// mode refreshed after an IPSR write, the FP context active bit set by FP
// instructions, UDF stopping the emulator, a C++ exception kept out of its
// frames), plus the image's own bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chip/chip.h"
#include "cpu/cortex_m.h"
#include "cpu/cycle_model.h"
#include "cpu/elf_image.h"

#include <unicorn/unicorn.h>

namespace {

using sim::CoreReg;

constexpr std::uint32_t kCpacr = 0xE000ED88U;

std::vector<std::uint8_t> bytes_of(std::uint32_t sp, std::uint32_t reset,
                                   std::uint32_t pendsv, std::uint32_t systick,
                                   std::uint32_t code_at,
                                   const std::vector<std::uint32_t> &code) {
  std::vector<std::uint8_t> b(code_at + 4 * code.size(), 0);
  auto put = [&](std::uint32_t off, std::uint32_t w) {
    std::memcpy(b.data() + off, &w, 4);
  };
  put(0, sp);
  put(4, reset);
  put(14 * 4, pendsv);
  put(15 * 4, systick);
  for (std::size_t i = 0; i < code.size(); ++i) {
    put(code_at + 4 * static_cast<std::uint32_t>(i), code[i]);
  }
  return b;
}

// At 0x08000100, assembled from:
//   reset:   SHPR3 = 0x80400000 (SysTick 0x80, PendSV 0x40: PendSV nests)
//            s0..s15 = 1.0 .. 16.0; r1, r2, r3 = 11, 22, 33
//            if r7 != 0: ICSR = PENDSTSET; b work
//   work:    s16 = (s0*s1 + s2 + ... + s14) / s15; r0 = s16; r1 += r2 + r3
//            bkpt
//   systick: r10 = lr; r8 += 1; s0 = -2.0; s15 = 0.5; r1 = 0
//            ICSR = PENDSVSET; b 1f
//   1:       s1 = -3.0; r3 = 0; bx lr
//   pendsv:  r11 = lr; r9 += 1; s2 = -4.0; s14 = -5.0; r2 = 7; bx lr
const std::vector<std::uint32_t> kFpNesting = {
    0x49354834, 0xEEB76001, 0xEEF00A00, 0xEEB00A00, 0xEEF11A08, 0xEEB11A00,
    0xEEF12A04, 0xEEB12A08, 0xEEF23A0C, 0xEEB23A00, 0xEEF24A02, 0xEEB24A04,
    0xEEF25A06, 0xEEB25A08, 0xEEF26A0A, 0xEEB26A0C, 0xEEF37A0E, 0x210B7A00,
    0x23212216, 0x2F004823, 0xF04FD003, 0x60046480, 0xEE20E7FF, 0xEE388A20,
    0xEE388A01, 0xEE388A21, 0xEE388A02, 0xEE388A22, 0xEE388A03, 0xEE388A23,
    0xEE388A04, 0xEE388A24, 0xEE388A05, 0xEE388A25, 0xEE388A06, 0xEE388A26,
    0xEE888A07, 0xEE188A27, 0x18890A10, 0xBE0018C9, 0xF10846F2, 0xEEB80801,
    0xEEF60A00, 0x21007A00, 0xF04F480A, 0x60025280, 0xEEF8E7FF, 0x23000A08,
    0x46F34770, 0x0901F109, 0x1A00EEB9, 0x7A04EEB9, 0x47702207, 0xE000ED20,
    0x80400000, 0xE000ED04};
constexpr std::uint32_t kSystick = 0x080001A0 + 1, kPendsv = 0x080001C2 + 1;

// At 0x08000040: r0 = 1; lr = r0; r7 == 1: push {r0}, then load from
// 0x30000010 (nothing there: the second access of its block); r7 == 2:
// push {r0}, then load from 0x40009000 (no model); else UDF #7.
const std::vector<std::uint32_t> kSmall = {
    0x46862001, 0xD0022F01, 0xD0042F02, 0x4904DE07, 0x6808B401,
    0x4903BE00, 0x6808B401, 0x0000BE00, 0x30000010, 0x40009000};

struct Outcome {
  sim::StopReason reason = sim::StopReason::None;
  std::string detail;
  bool halted = false;
};

class TestImage : public ::testing::Test {
protected:
  // `fpu`: CP10 and CP11 enabled in CPACR before the image runs, as a
  // start-up code would.
  Outcome run(const sim::ElfImage &image, std::uint32_t r7, bool fpu = false) {
    cpu_ = std::make_unique<sim::CortexM>(chip_.machine, chip_.scs, image);
    chip_.power_up();
    cpu_->reset();
    if (fpu) {
      chip_.machine.write(kCpacr, 0x00F00000U, 4);
    }
    cpu_->set_reg(static_cast<CoreReg>(7), r7);
    // A test image runs some milliseconds; a fault of the core's own that
    // lets one run on ends it here rather than hanging the test.
    limit_.arm_at(kLimit);
    Outcome r;
    try {
      r.halted = cpu_->run() == sim::CortexM::Halt::Breakpoint;
    } catch (const sim::RunEnded &e) {
      r.reason = e.reason;
      r.detail = e.detail;
    }
    return r;
  }
  std::uint32_t reg(int n) {
    return cpu_->reg(static_cast<CoreReg>(n));
  }
  static constexpr sim::Time kLimit = sim::kSecond;
  sim::Chip chip_;
  std::unique_ptr<sim::CortexM> cpu_;
  sim::Timer limit_{chip_.machine.scheduler(), [this] {
                      chip_.machine.stop(sim::StopReason::TimeLimit,
                                         "the test image's time is up");
                    }};
};

TEST_F(TestImage, NestedInterruptsKeepTheInterruptedFpWork) {
  const sim::ElfImage image = sim::ElfImage::from_flash(
      bytes_of(0x20002000, 0x08000101, kPendsv, kSystick, 0x100, kFpNesting),
      "fp-nesting");
  ASSERT_TRUE(run(image, 0, true).halted);
  const std::uint32_t alone = reg(0), sum_alone = reg(1);
  ASSERT_TRUE(run(image, 1, true).halted);
  // Both handlers ran, PendSV inside SysTick, and the frames gave back every
  // register the handlers changed, floating point included.
  EXPECT_EQ(reg(8), 1U);
  EXPECT_EQ(reg(9), 1U);
  EXPECT_EQ(reg(0), alone);
  EXPECT_EQ(reg(1), sum_alone);
  // Thread mode with FP context, then a handler with FP context: the FP
  // instructions set CONTROL.FPCA as the core does.
  EXPECT_EQ(reg(10), 0xFFFFFFE9U);
  EXPECT_EQ(reg(11), 0xFFFFFFE1U);
  EXPECT_EQ(chip_.machine.exceptions().taken(sim::kSysTickException), 1U);
  EXPECT_EQ(chip_.machine.exceptions().current(), 0);
  const sim::CycleHistogram *pendsv = cpu_->figures().exception(14);
  ASSERT_NE(pendsv, nullptr);
  // Entry and return with the FP context, and the handler's own cycles.
  EXPECT_GE(pendsv->max(), 12U + 10U + 2U * 17U);
}

TEST_F(TestImage, FaultsEndTheRunWithTheirPlace) {
  const sim::ElfImage image = sim::ElfImage::from_flash(
      bytes_of(0x20002000, 0x08000041, 0, 0, 0x40, kSmall), "small");
  struct Case {
    std::uint32_t r7;
    sim::StopReason reason;
    const char *detail;
  };
  const Case cases[] = {
      // UDF does not fault in the emulator: it stops, and the core reports.
      {0, sim::StopReason::FaultHandler,
       "undefined instruction at PC 0x0800004C (LR 0x00000001)"},
      {1, sim::StopReason::BusError,
       "read of unmapped address 0x30000010 (PC 0x08000052)"},
      // Thrown by the bus inside the emulator's callback, rethrown outside.
      {2, sim::StopReason::BusError,
       "read of unimplemented address 0x40009000 (PC 0x0800005A)"},
  };
  for (const Case &c : cases) {
    const Outcome r = run(image, c.r7);
    EXPECT_EQ(r.reason, c.reason) << c.detail;
    EXPECT_EQ(r.detail, c.detail);
  }
}

sim::ElfImage fixture_image(const char *name) {
  return sim::ElfImage::load(std::string(VELTRANO_SOURCE_DIR) +
                             "/tests/fixtures/images/" + name);
}

// Floating-point work in thread mode, then SysTick: its handler starts with
// CONTROL.FPCA clear, so the PendSV it pends before any FP use of its own
// stacks an integer frame.
TEST_F(TestImage, ExceptionEntryClearsTheFpContextBit) {
  const Outcome o = run(fixture_image("traps.elf"), 0);
  ASSERT_TRUE(o.halted) << o.detail;
  EXPECT_EQ(reg(4) & 4U, 0U) << "CONTROL.FPCA in the handler";
  EXPECT_EQ(reg(10), 0xFFFFFFE9U) << "SysTick: thread, FP frame";
  EXPECT_EQ(reg(11), 0xFFFFFFF1U) << "PendSV: handler, integer frame";
  EXPECT_EQ(chip_.machine.exceptions().taken(14), 1U);
}

// What the chip faults on and the emulator does not, each stopped at its
// own instruction; a bus error names the access that made it, not a later
// one of its block.
TEST_F(TestImage, ChipFaultsAtTheirInstruction) {
  const sim::ElfImage image = fixture_image("traps.elf");
  struct Case {
    std::uint32_t r7;
    sim::StopReason reason;
    const char *detail;
  };
  const Case cases[] = {
      {1, sim::StopReason::BusError,
       "read of unmapped address 0x30000010 (PC 0x08000098)"},
      {2, sim::StopReason::BusError,
       "read of unimplemented address 0x40009000 (PC 0x080000A4)"},
      // The unaligned LDR before it is allowed.
      {3, sim::StopReason::FaultHandler,
       "UsageFault (UNALIGNED): access to 0x20000102 at PC 0x080000B0 needs "
       "word alignment"},
      {4, sim::StopReason::FaultHandler,
       "UsageFault (NOCP): floating-point instruction at PC 0x080000BA with "
       "CPACR 0x00000000"},
      // An ARMv8-M instruction: the core is a Cortex-M4, not the M33 that
      // Unicorn's M-class mode would give.
      {5, sim::StopReason::FaultHandler,
       "undefined instruction at PC 0x080000C2"},
      // The LDRD as its block's first access.
      {6, sim::StopReason::FaultHandler,
       "UsageFault (UNALIGNED): access to 0x20000102 at PC 0x080000CA needs "
       "word alignment"},
  };
  for (const Case &c : cases) {
    const Outcome r = run(image, c.r7);
    EXPECT_EQ(r.reason, c.reason) << c.detail;
    EXPECT_EQ(r.detail.substr(0, std::strlen(c.detail)), c.detail);
  }
}

// A masked poll that never ends stops the run within a few milliseconds,
// naming its function and source line; the image's first masked section,
// 2 ms long, is no hang.
TEST_F(TestImage, MaskedSpinNamesItsFunctionAndLine) {
  const Outcome r = run(fixture_image("masked_spin.elf"), 0);
  EXPECT_EQ(r.reason, sim::StopReason::MaskedSpin) << r.detail;
  EXPECT_EQ(r.detail, "interrupts masked for more than 5 ms: spinning in "
                      "wait_ready (masked_spin.c:14)");
  // Masked from about 2 ms on (the first section's end, seen at its CPSIE),
  // checked at the ticks: the first past 7 ms.
  EXPECT_GT(chip_.machine.now(), 7 * sim::kMillisecond);
  EXPECT_LT(chip_.machine.now(), 9 * sim::kMillisecond);
}

// A step (a debugger's) charges its block whole and gives back what did
// not run: the cycles and instructions counted to the same stop are those
// of a run without steps.
TEST_F(TestImage, StepsCountAsTheRunWithoutThem) {
  const sim::ElfImage image = fixture_image("masked_spin.elf");
  (void)run(image, 0);
  const std::uint64_t cycles = cpu_->cycles();
  const std::uint64_t instructions = cpu_->instructions();
  cpu_ = std::make_unique<sim::CortexM>(chip_.machine, chip_.scs, image);
  chip_.power_up();
  cpu_->reset();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(cpu_->step(), sim::CortexM::Halt::Step);
  }
  try {
    (void)cpu_->run();
    ADD_FAILURE() << "the run should end";
  } catch (const sim::RunEnded &e) {
    EXPECT_EQ(e.reason, sim::StopReason::MaskedSpin);
  }
  EXPECT_EQ(cpu_->cycles(), cycles);
  EXPECT_EQ(cpu_->instructions(), instructions);
}

TEST(ImageInput, BadInputIsRefusedInOneLine) {
  struct Case {
    const char *what;
    std::vector<std::uint8_t> file;
    const char *message;
  };
  std::vector<std::uint8_t> elf64(64, 0);
  std::memcpy(elf64.data(), "\177ELF\002\001", 6);
  const Case cases[] = {
      {"text", {'h', 'i', '\n'}, "t: not an ELF file"},
      {"64-bit", elf64, "t: not a 32-bit little-endian ELF file"},
  };
  for (const Case &c : cases) {
    try {
      (void)sim::ElfImage::parse(c.file, "t");
      ADD_FAILURE() << c.what;
    } catch (const sim::ImageError &e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
  try {
    (void)sim::ElfImage::from_flash(std::vector<std::uint8_t>(64, 0), "blank");
    ADD_FAILURE() << "blank flash";
  } catch (const sim::ImageError &e) {
    EXPECT_STREQ(e.what(), "blank: no vector table at 0x08000000 (initial SP "
                           "0x00000000, reset 0x00000000)");
  }
}

} // namespace

namespace {

// The cycle model's classes, one encoding each (bytes, cycles, data
// accesses that can leave flash).
TEST(CycleModel, ClassesOfTheM4F) {
  struct Case {
    const char *what;
    std::uint16_t hw1, hw2;
    unsigned bytes, cycles, accesses;
    bool undefined;
  };
  const Case cases[] = {
      {"adds r0, #1", 0x3001, 0, 2, 1, 0, false},
      {"ldr r0, [r1]", 0x6808, 0, 2, 2, 1, false},
      {"ldr r1, [pc, #12] (literal)", 0x4903, 0, 2, 2, 0, false},
      {"push {r4-r7, lr}", 0xB5F0, 0, 2, 6, 5, false},
      {"pop {r4, pc}", 0xBD10, 0, 2, 3, 2, false},
      {"ldrd r2, r3, [r0]", 0xE9D0, 0x2300, 4, 3, 2, false},
      {"ldr.w r0, [r1, #4]", 0xF8D1, 0x0004, 4, 2, 1, false},
      {"ldr.w r0, [pc, #4] (literal)", 0xF8DF, 0x0004, 4, 2, 0, false},
      {"bl", 0xF000, 0xF800, 4, 1, 0, false},
      {"sdiv r0, r0, r1", 0xFB90, 0xF0F1, 4, 12, 0, false},
      {"mla r0, r1, r2, r3", 0xFB01, 0x3002, 4, 2, 0, false},
      {"mul r0, r1, r2", 0xFB01, 0xF002, 4, 1, 0, false},
      {"vdiv.f32 s16, s16, s15", 0xEE88, 0x8A27, 4, 14, 0, false},
      {"vsqrt.f32 s0, s0", 0xEEB1, 0x0AC0, 4, 14, 0, false},
      {"vmla.f32 s0, s1, s2", 0xEE00, 0x0A81, 4, 3, 0, false},
      {"vadd.f32 s16, s16, s2", 0xEE38, 0x8A01, 4, 1, 0, false},
      {"vldr s0, [r0]", 0xED90, 0x0A00, 4, 2, 1, false},
      {"vpush {s16-s17}", 0xED2D, 0x8A02, 4, 3, 2, false},
      {"dsb", 0xF3BF, 0x8F4F, 4, 4, 0, false},
      {"udf #7", 0xDE07, 0, 2, 1, 0, true},
      {"udf.w #0", 0xF7F0, 0xA000, 4, 1, 0, true},
  };
  for (const Case &c : cases) {
    const sim::InstructionInfo i = sim::decode_thumb(c.hw1, c.hw2);
    EXPECT_EQ(i.bytes, c.bytes) << c.what;
    EXPECT_EQ(i.cycles, c.cycles) << c.what;
    EXPECT_EQ(i.accesses, c.accesses) << c.what;
    EXPECT_EQ(i.undefined, c.undefined) << c.what;
  }
}

// A block's accesses are timed at their instruction: cycles before each.
TEST(CycleModel, AccessesTimedWithinTheirBlock) {
  // adds r0, #1; ldr r2, [r1]; push {r4, lr}; bx lr
  const std::uint8_t code[] = {0x01, 0x30, 0x0A, 0x68, 0x10, 0xB5, 0x70, 0x47};
  const sim::BlockCost b = sim::cost_of_block(0x08000000, code, sizeof code);
  EXPECT_EQ(b.instructions, 4U);
  EXPECT_EQ(b.cycles, 1U + 2U + 3U + 1U);
  EXPECT_EQ(b.access_cycles, (std::vector<std::uint16_t>{1, 3, 4}));
  EXPECT_EQ(b.access_pc,
            (std::vector<std::uint32_t>{0x08000002, 0x08000004, 0x08000004}));
}

} // namespace

namespace {

// Unicorn 2 itself, without the core: the behaviours the core works around.
// If a newer emulator changes one, its test fails here, and the workaround
// (named in each) may go.
class RawUnicorn {
public:
  RawUnicorn(int mode, const std::vector<std::uint16_t> &code) {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(mode), &uc_),
              UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
    uc_mem_map(uc_, kCode, 0x1000, UC_PROT_ALL);
    uc_mem_map(uc_, kRam, 0x1000, UC_PROT_READ | UC_PROT_WRITE);
    uc_mem_write(uc_, kCode, code.data(), 2 * code.size());
    // BKPT ends a case.
    uc_cb_hookintr_t stop = [](uc_engine *uc, std::uint32_t, void *) {
      uc_emu_stop(uc);
    };
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(stop), nullptr,
                1, 0);
  }
  ~RawUnicorn() {
    uc_close(uc_);
  }
  RawUnicorn(const RawUnicorn &) = delete;
  RawUnicorn &operator=(const RawUnicorn &) = delete;
  uc_err run() {
    return uc_emu_start(uc_, kCode | 1U, kCode + 0x800, 0, 0);
  }
  std::uint32_t reg(int r) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
  }
  void set(int r, std::uint32_t v) {
    uc_reg_write(uc_, r, &v);
  }
  uc_engine *uc() {
    return uc_;
  }
  static constexpr std::uint32_t kCode = 0x08000000U, kRam = 0x20000000U;

private:
  uc_engine *uc_ = nullptr;
};

// Opened in M-class mode the emulator is a Cortex-M33 whatever model is
// asked: TT, an ARMv8-M instruction, runs. In Thumb mode with the M4
// model it is undefined (the core opens it so).
TEST(UnicornTraps, MClassModeIsACortexM33) {
  const std::vector<std::uint16_t> tt = {0xE841, 0xF000, 0xBE00};
  RawUnicorn mclass(UC_MODE_THUMB | UC_MODE_MCLASS, tt);
  EXPECT_EQ(mclass.run(), UC_ERR_OK);
  EXPECT_EQ(mclass.reg(UC_ARM_REG_PC), RawUnicorn::kCode + 4U);
  RawUnicorn thumb(UC_MODE_THUMB, tt);
  EXPECT_EQ(thumb.run(), UC_ERR_INSN_INVALID);
}

// A stop asked inside an MMIO callback leaves the PC at the block's start,
// its first instruction done: resumed, the block would run again (the core
// stops only at block boundaries, or to end the run).
TEST(UnicornTraps, StopInAnMmioCallbackRerunsTheBlock) {
  // adds r0, #1; ldr r1, [r2]; adds r3, #1; bkpt
  RawUnicorn u(UC_MODE_THUMB, {0x3001, 0x6811, 0x3301, 0xBE00});
  uc_mmio_map(
      u.uc(), 0x40000000U, 0x1000,
      [](uc_engine *uc, std::uint64_t, unsigned, void *) -> std::uint64_t {
        uc_emu_stop(uc);
        return 0;
      },
      nullptr,
      [](uc_engine *, std::uint64_t, unsigned, std::uint64_t, void *) {},
      nullptr);
  u.set(UC_ARM_REG_R2, 0x40000000U);
  EXPECT_EQ(u.run(), UC_ERR_OK);
  EXPECT_EQ(u.reg(UC_ARM_REG_PC), RawUnicorn::kCode);
  EXPECT_EQ(u.reg(UC_ARM_REG_R0), 1U);
  EXPECT_EQ(u.reg(UC_ARM_REG_R3), 0U);
}

// With any address-limited code hook (a breakpoint's, an alignment
// check's), a stop from the block hook reports the previous block's PC: the
// core writes the block's address as the PC at each stop it makes there.
TEST(UnicornTraps, AddressLimitedCodeHookMakesBlockStopsStale) {
  // loop: adds r0, #1; b 1f; 1: adds r4, #1; cmp r4, #10; bne loop; bkpt
  const std::vector<std::uint16_t> loop = {0x3001, 0xE7FF, 0x3401,
                                           0x2C0A, 0xD1FA, 0xBE00};
  for (bool limited : {false, true}) {
    RawUnicorn u(UC_MODE_THUMB, loop);
    static int entries = 0;
    entries = 0;
    uc_hook h;
    uc_cb_hookcode_t stop_at_fifth = [](uc_engine *uc, std::uint64_t address,
                                        std::uint32_t, void *) {
      if (address == RawUnicorn::kCode + 4U && ++entries == 5) {
        uc_emu_stop(uc);
      }
    };
    uc_hook_add(u.uc(), &h, UC_HOOK_BLOCK,
                reinterpret_cast<void *>(stop_at_fifth), nullptr, 1, 0);
    if (limited) {
      uc_cb_hookcode_t nothing = [](uc_engine *, std::uint64_t, std::uint32_t,
                                    void *) {};
      uc_hook_add(u.uc(), &h, UC_HOOK_CODE, reinterpret_cast<void *>(nothing),
                  nullptr, 0x08000800U, 0x08000801U);
    }
    EXPECT_EQ(u.run(), UC_ERR_OK);
    EXPECT_EQ(u.reg(UC_ARM_REG_PC),
              limited ? RawUnicorn::kCode : RawUnicorn::kCode + 4U)
        << (limited ? "limited" : "global");
  }
}

// What the chip faults on and the emulator runs: FP with CPACR at its reset
// value, LDRD from an address not word aligned; UDF stops it with an error
// instead of a fault. The core checks the first two itself and reports the
// third.
TEST(UnicornTraps, NoFaultsForCpacrOrAlignment) {
  struct Case {
    const char *what;
    std::vector<std::uint16_t> code;
    uc_err result;
  };
  const Case cases[] = {
      {"vmov s0, r0 with CPACR 0", {0xEE00, 0x0A10, 0xBE00}, UC_ERR_OK},
      {"ldrd r2, r3, [r1] at 0x20000102", {0xE9D1, 0x2300, 0xBE00}, UC_ERR_OK},
      {"udf #7", {0xDE07, 0xBE00}, UC_ERR_INSN_INVALID},
  };
  for (const Case &c : cases) {
    RawUnicorn u(UC_MODE_THUMB, c.code);
    u.set(UC_ARM_REG_R1, RawUnicorn::kRam + 0x102U);
    EXPECT_EQ(u.run(), c.result) << c.what;
  }
}

} // namespace

namespace {

// SRAM as plain memory: what the core still sees of accesses that pass no
// callback (tests/fixtures/images/plain_sram.S, one case per r7).
class PlainSram : public TestImage {
protected:
  const sim::ElfImage image_ = fixture_image("plain_sram.elf");
  void start(std::uint32_t r7) {
    cpu_ = std::make_unique<sim::CortexM>(chip_.machine, chip_.scs, image_);
    chip_.power_up();
    cpu_->reset();
    cpu_->set_reg(static_cast<CoreReg>(7), r7);
    limit_.arm_at(kLimit);
  }
  std::uint32_t at(const char *label, std::uint32_t offset) const {
    return image_.symbol(label) + offset;
  }
};

// A peripheral read keeps its cycle within its block when SRAM stores and
// loads come before it: SysTick read twice, 9 cycles apart.
TEST_F(PlainSram, PeripheralAccessKeepsItsCycleInTheBlock) {
  const Outcome r = run(image_, 0);
  ASSERT_TRUE(r.halted) << r.detail;
  EXPECT_EQ(reg(2) - reg(4), 9U);
}

// A loop that stores every pass is no spin: it runs until the time is up;
// without its store, the same loop is jumped over.
TEST_F(PlainSram, LoopsThatStoreAreNoSpins) {
  const Outcome stores = run(image_, 1);
  EXPECT_EQ(stores.reason, sim::StopReason::TimeLimit);
  EXPECT_GT(cpu_->instructions(), 1000000U);
  const Outcome quiet = run(image_, 2);
  EXPECT_EQ(quiet.reason, sim::StopReason::TimeLimit);
  EXPECT_LT(cpu_->instructions(), 1000U);
}

// The stack's peak: 96 bytes pushed, then given back.
TEST_F(PlainSram, StackPeakSeenAfterThePushesAreGone) {
  const Outcome r = run(image_, 3);
  ASSERT_TRUE(r.halted) << r.detail;
  EXPECT_EQ(reg(13), 0x20003000U);
  EXPECT_EQ(cpu_->figures().stack_peak(), 96U);
}

// A poll of an SRAM word that an event sets (as DMA would) ends as soon as
// the event fires, whichever pass of the loop it falls in: a loop whose
// registers stand still is jumped over only while no event fires.
TEST_F(PlainSram, PollEndsWhenTheEventThatEndsItFires) {
  constexpr sim::Time kPass = 750; // ldr, cmp, beq and its refill: 6 cycles
  for (sim::Time pass = 1; pass <= 24; ++pass) {
    start(5);
    cpu_->set_breakpoint(at("poll", 0));
    ASSERT_EQ(cpu_->run(), sim::CortexM::Halt::Breakpoint);
    cpu_->clear_breakpoint(at("poll", 0));
    cpu_->catch_up();
    const sim::Time set_at = chip_.machine.now() + pass * kPass - kPass / 2;
    sim::Timer dma{chip_.machine.scheduler(), [this] {
                     const std::uint32_t one = 1;
                     cpu_->write_memory(0x20000100, &one, 4);
                   }};
    dma.arm_at(set_at);
    try {
      EXPECT_EQ(cpu_->run(), sim::CortexM::Halt::Breakpoint);
    } catch (const sim::RunEnded &e) {
      ADD_FAILURE() << "set in pass " << pass << ": " << e.detail;
    }
    cpu_->catch_up();
    EXPECT_LT(chip_.machine.now(), set_at + 2 * kPass)
        << "set in pass " << pass;
  }
}

// Steps from a breakpoint at a block's start, in code translated while the
// core ran freely, the breakpoint left in (as GDB may): one instruction each.
TEST_F(PlainSram, StepsFromABreakpointGoOneInstructionEach) {
  start(4);
  cpu_->set_breakpoint(at("watched", 0));
  ASSERT_EQ(cpu_->run(), sim::CortexM::Halt::Breakpoint);
  EXPECT_EQ(cpu_->pc(), at("watched", 0));
  for (std::uint32_t next : {2U, 4U, 6U, 8U, 12U}) {
    ASSERT_EQ(cpu_->step(), sim::CortexM::Halt::Step);
    EXPECT_EQ(cpu_->pc(), at("watched", next));
  }
  EXPECT_EQ(reg(4), 7U);
  // A step over a branch stops at its target, before that block runs.
  start(5);
  cpu_->set_breakpoint(at("polled", 6));
  ASSERT_EQ(cpu_->run(), sim::CortexM::Halt::Breakpoint);
  ASSERT_EQ(cpu_->step(), sim::CortexM::Halt::Step);
  EXPECT_EQ(cpu_->pc(), at("poll", 0));
  ASSERT_EQ(cpu_->step(), sim::CortexM::Halt::Step);
  EXPECT_EQ(cpu_->pc(), at("poll", 2));
}

// A breakpoint set before a reset, or kept over one, stops the run after
// it (the engine is new at each reset).
TEST_F(PlainSram, BreakpointsOutliveAReset) {
  cpu_ = std::make_unique<sim::CortexM>(chip_.machine, chip_.scs, image_);
  cpu_->set_breakpoint(at("watched", 4));
  for (int power_up = 0; power_up < 2; ++power_up) {
    chip_.power_up();
    cpu_->reset();
    cpu_->set_reg(static_cast<CoreReg>(7), 4);
    ASSERT_EQ(cpu_->run(), sim::CortexM::Halt::Breakpoint);
    EXPECT_EQ(cpu_->pc(), at("watched", 4));
  }
}

// Halts asked while a loop of two blocks runs, a breakpoint set elsewhere
// (the core stops at a block's start, where Unicorn's PC may be the
// previous block's): the run counts what it counts without them.
TEST_F(PlainSram, HaltsInALoopChangeNoCount) {
  (void)run(image_, 1);
  const std::uint64_t cycles = cpu_->cycles();
  const std::uint64_t instructions = cpu_->instructions();
  start(1);
  cpu_->set_breakpoint(at("fault", 0));
  int calls = 0;
  cpu_->set_halt_poll([&calls] { return ++calls % 7 == 0; });
  int halts = 0;
  try {
    for (;;) {
      ASSERT_EQ(cpu_->run(), sim::CortexM::Halt::Requested);
      ++halts;
    }
  } catch (const sim::RunEnded &e) {
    EXPECT_EQ(e.reason, sim::StopReason::TimeLimit);
  }
  EXPECT_GT(halts, 10);
  EXPECT_EQ(cpu_->cycles(), cycles);
  EXPECT_EQ(cpu_->instructions(), instructions);
}

// Watchpoints on SRAM of each kind halt after the instruction that made
// the access (a store, then a load, then an LDRD of the same word); once
// cleared, SRAM is plain memory again.
TEST_F(PlainSram, WatchpointsOfEachKind) {
  using Kind = sim::CortexM::WatchKind;
  using Halt = sim::CortexM::Halt;
  struct Case {
    Kind kind;
    std::vector<std::uint32_t> stops; // PC after each hit (watched + offset)
  };
  const Case cases[] = {
      {Kind::Write, {6}},
      {Kind::Read, {8, 12}},
      {Kind::Access, {6, 8, 12}},
  };
  for (const Case &c : cases) {
    start(4);
    cpu_->set_watchpoint(0x20000200, 4, c.kind);
    for (std::uint32_t offset : c.stops) {
      ASSERT_EQ(cpu_->run(), Halt::Watch);
      EXPECT_EQ(cpu_->pc(), at("watched", offset));
      EXPECT_EQ(cpu_->watch_hit(), 0x20000200U);
      EXPECT_EQ(cpu_->watch_hit_kind(), c.kind);
    }
    EXPECT_EQ(cpu_->run(), Halt::Breakpoint);
    EXPECT_EQ(reg(4), 7U);
  }
  // A watchpoint elsewhere, then none: the accesses take callbacks only
  // while one is set.
  start(4);
  cpu_->set_watchpoint(0x20000300, 4, Kind::Access);
  cpu_->clear_watchpoint(0x20000300, 4, Kind::Access);
  EXPECT_EQ(cpu_->run(), Halt::Breakpoint);
  EXPECT_EQ(cpu_->sram_accesses(), 0U);
}

} // namespace
