// The emulated image as GDB's target, below the protocol: its double
// registers from their two singles, a breakpoint kept while either kind
// holds its address, the bus read at the width of each register, flash
// programmed and never plainly written, breakpoints only on code, the
// memory map GDB is given; and the semihosting calls a BKPT 0xAB makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "bench/bench.h"
#include "cpu/image_core.h"
#include "cpu/semihosting.h"
#include "gdb/image_target.h"
#include "gdb/target_description.h"

namespace {

using sim::gdb::BreakKind;
using sim::gdb::ImageTarget;
using sim::gdb::StopEvent;
namespace reg = sim::gdb::reg;

std::string fixture(const char *name) {
  return std::string(VELTRANO_SOURCE_DIR) + "/tests/fixtures/images/" + name;
}

// A block that records the width of every access a debugger makes.
class WidthRecorder : public sim::Peripheral {
public:
  // Reset leaves the recorded widths alone, so a test clears them itself before the access it
  // measures.
  void reset() override {}
  // The value does not depend on earlier writes. It is little-endian, so byte 0 is 0x11 and a
  // two-byte read at offset 2 is expected to give the bytes 33 44.
  std::uint32_t read(std::uint32_t offset, unsigned width) override {
    widths.push_back(width);
    return sim::extract_read(0x44332211U, offset, width);
  }
  void write(std::uint32_t, std::uint32_t, unsigned width) override {
    widths.push_back(width);
  }
  std::vector<unsigned> widths;
};

// Members are built in declaration order: core needs bench, and target needs both. The constructor
// body runs after all of them, so recorder already exists when it is attached although it is
// declared after core.
class ImageTargetTest : public ::testing::Test {
protected:
  explicit ImageTargetTest(const char *image = "masked_spin.elf")
      : core(bench, fixture(image)) {
    bench.machine().attach({"recorder", kRecorder, 0x400}, recorder);
    bench.power_up();
    core.cpu().reset();
  }
  static constexpr std::uint32_t kRecorder = 0x40009000U;
  sim::Bench bench;
  sim::ImageCore core;
  WidthRecorder recorder;
  ImageTarget target{bench, core.cpu()};
};

TEST_F(ImageTargetTest, DoubleRegistersAreTheirTwoSinglesLowFirst) {
  // d1 is s2 (low word) and s3 (high word).
  core.cpu().set_reg(
      static_cast<sim::CoreReg>(static_cast<int>(sim::CoreReg::S0) + 2),
      0x3F800000U);
  core.cpu().set_reg(
      static_cast<sim::CoreReg>(static_cast<int>(sim::CoreReg::S0) + 3),
      0x40000000U);
  // s3 goes in the upper half and s2 in the lower: 0x40000000 << 32 | 0x3F800000.
  std::uint64_t d1 = 0;
  ASSERT_TRUE(target.read_register(reg::kD0 + 1, d1));
  EXPECT_EQ(d1, 0x400000003F800000ULL);
  // The write goes to d2, so it lands in s4 and s5. The values set above for d1 cannot satisfy
  // these checks by accident.
  ASSERT_TRUE(target.write_register(reg::kD0 + 2, 0x1122334455667788ULL));
  EXPECT_EQ(core.cpu().reg(static_cast<sim::CoreReg>(
                static_cast<int>(sim::CoreReg::S0) + 4)),
            0x55667788U);
  EXPECT_EQ(core.cpu().reg(static_cast<sim::CoreReg>(
                static_cast<int>(sim::CoreReg::S0) + 5)),
            0x11223344U);
}

// Both kinds are set on one address and only the software one is taken away, so the stop must
// still come, and with the hardware kind as its cause.
TEST_F(ImageTargetTest, ABreakpointStaysWhileEitherKindHoldsIt) {
  const std::uint32_t wait_ready = core.image().symbol("wait_ready");
  ASSERT_NE(wait_ready, 0U);
  ASSERT_TRUE(target.insert_break(BreakKind::Hardware, wait_ready, 2));
  ASSERT_TRUE(target.insert_break(BreakKind::Software, wait_ready, 2));
  ASSERT_TRUE(target.remove_break(BreakKind::Software, wait_ready, 2));
  // The callback returns false every time, so the expected stop has to come from the breakpoint
  // itself.
  const StopEvent stop = target.resume(false, [] { return false; });
  EXPECT_EQ(stop.cause, StopEvent::Cause::HardwareBreak) << stop.message;
  // Bit 0 is masked off because it marks Thumb state in a code address and is not part of the
  // location.
  EXPECT_EQ(core.cpu().pc() & ~1U, wait_ready);
  // Both gone: the run goes on to its masked spin.
  ASSERT_TRUE(target.remove_break(BreakKind::Hardware, wait_ready, 2));
  // Removing a kind that no longer holds the address reports failure instead of succeeding
  // silently.
  EXPECT_FALSE(target.remove_break(BreakKind::Hardware, wait_ready, 2));
}

TEST_F(ImageTargetTest, TheBusIsReadAtEachRegistersWidth) {
  struct Case {
    std::uint32_t offset, length;
    std::vector<unsigned> widths;
    const char *bytes;
  };
  // An access is split into the widest aligned pieces. Offset 1, length 3 takes one byte (22) to
  // reach an even address, then a halfword at offset 2 (33 44). Length 6 from offset 0 is a word,
  // then a halfword.
  const Case cases[] = {
      {0, 4, {4}, "\x11\x22\x33\x44"},
      {0, 8, {4, 4}, "\x11\x22\x33\x44\x11\x22\x33\x44"},
      {2, 2, {2}, "\x33\x44"},
      {1, 3, {1, 2}, "\x22\x33\x44"},
      {0, 6, {4, 2}, "\x11\x22\x33\x44\x11\x22"},
  };
  for (const Case &c : cases) {
    // The recorder accumulates across accesses, so without this each case would also see the
    // widths of those before it.
    recorder.widths.clear();
    std::vector<std::uint8_t> out(c.length);
    ASSERT_TRUE(target.read_memory(kRecorder + c.offset, out));
    EXPECT_EQ(recorder.widths, c.widths) << c.offset << "," << c.length;
    EXPECT_EQ(std::string(out.begin(), out.end()),
              std::string(c.bytes, c.length));
  }
  recorder.widths.clear();
  // Four aligned bytes must arrive as one word write. Four byte writes could act differently on a
  // peripheral register.
  const std::uint8_t word[4] = {1, 2, 3, 4};
  ASSERT_TRUE(target.write_memory(kRecorder, word));
  EXPECT_EQ(recorder.widths, std::vector<unsigned>{4});
}

TEST_F(ImageTargetTest, FlashIsProgrammedNeverWritten) {
  const std::uint32_t flash = 0x08000000U;
  const std::uint8_t bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_FALSE(target.write_memory(flash + 0x100, bytes));
  EXPECT_FALSE(target.write_memory(0x100, bytes)) << "its boot alias";
  EXPECT_TRUE(target.write_memory(0x20000100U, bytes)) << "SRAM";
  struct Erase {
    std::uint32_t address, length;
    bool ok;
  };
  // Each refused row isolates one rule. For example, 0xF800 is on a page boundary, but 0xF800 +
  // 0x1000 = 0x10800 runs beyond the 0x10000 bytes of flash. The accepted row comes last and
  // erases the page that the programming checks below use.
  const Erase erases[] = {
      {flash + 0x400, 0x800, false},   // not on a page
      {flash, 0x700, false},           // not whole pages
      {flash + 0xF800, 0x1000, false}, // past the end
      {flash, 0, false},
      {flash + 0x800, 0x800, true},
  };
  for (const Erase &e : erases) {
    EXPECT_EQ(target.flash_erase(e.address, e.length), e.ok)
        << std::hex << e.address << "," << e.length;
  }
  std::uint8_t back[4] = {};
  ASSERT_TRUE(target.read_memory(flash + 0x800, back));
  EXPECT_EQ(back[0], 0xFF);
  EXPECT_TRUE(target.flash_write(flash + 0x800, bytes));
  ASSERT_TRUE(target.read_memory(flash + 0x800, back));
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 4),
            std::vector<std::uint8_t>(bytes, bytes + 4));
  // The bytes are the same as those already there, yet the write is refused: the page must be
  // erased again before it is reprogrammed.
  EXPECT_FALSE(target.flash_write(flash + 0x800, bytes)) << "not erased";
  EXPECT_FALSE(target.flash_write(flash + 0x10000, bytes)) << "past flash";
  EXPECT_FALSE(target.flash_write(0x20000000U, bytes)) << "SRAM";
}

// The limits are tested on both sides: 0x0800FFFE holds the last halfword of flash, and 0x08010000
// is the first address after it. A watchpoint concerns data, so SRAM is accepted for it.
TEST_F(ImageTargetTest, BreakpointsOnlyOnCode) {
  EXPECT_FALSE(target.insert_break(BreakKind::Software, 0x20000000U, 2));
  EXPECT_FALSE(target.insert_break(BreakKind::Hardware, 0x40021000U, 2));
  EXPECT_FALSE(target.insert_break(BreakKind::Software, 0x08010000U, 2));
  EXPECT_TRUE(target.insert_break(BreakKind::Software, 0x0800FFFEU, 2));
  EXPECT_TRUE(target.insert_break(BreakKind::WriteWatch, 0x20000000U, 4));
}

TEST_F(ImageTargetTest, TheMemoryMapNamesFlashPagesAndRam) {
  const std::string xml = target.memory_map();
  // The needles are searched for separately, so their order in the XML is free. The block size
  // must agree with the 0x800 pages that flash_erase accepts, and the region at 0 is rom because
  // plain writes to the boot alias are refused.
  for (const char *needle :
       {"<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">",
        "<property name=\"blocksize\">0x800</property>",
        "<memory type=\"ram\" start=\"0x20000000\" length=\"0x3000\"/>",
        "<memory type=\"ram\" start=\"0x40000000\" length=\"0x20000000\"/>",
        "<memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>",
        "<memory type=\"rom\" start=\"0x0\" length=\"0x10000\"/>"}) {
    EXPECT_NE(xml.find(needle), std::string::npos) << needle << "\n" << xml;
  }
}

TEST_F(ImageTargetTest, AResetFromTheDebuggerRestartsTheChipNotTheMemory) {
  const std::uint32_t wait_ready = core.image().symbol("wait_ready");
  // The run to wait_ready moves the pc away from the reset vector. Otherwise the pc check after
  // the reset would pass even if nothing had been reset.
  ASSERT_TRUE(target.insert_break(BreakKind::Hardware, wait_ready, 2));
  (void)target.resume(false, [] { return false; });
  const std::uint8_t mark[4] = {1, 2, 3, 4};
  ASSERT_TRUE(target.write_memory(0x20000200U, mark));
  const sim::Time before = bench.now();
  // AIRCR with the key and SYSRESETREQ, as GDB's `set` writes it.
  const std::uint8_t aircr[4] = {0x04, 0x00, 0xFA, 0x05};
  ASSERT_TRUE(target.write_memory(0xE000ED0CU, aircr));
  EXPECT_EQ(core.cpu().pc() & ~1U, core.image().reset_vector() & ~1U);
  // Starts at 1 so that the zero checked below must come from the peek.
  std::uint32_t systick = 1;
  ASSERT_TRUE(bench.machine().peek(0xE000E010U, 4, systick));
  EXPECT_EQ(systick, 0U) << "SysTick reset";
  std::uint8_t back[4] = {};
  ASSERT_TRUE(target.read_memory(0x20000200U, back));
  EXPECT_EQ(back[3], 4) << "SRAM kept";
  EXPECT_GE(bench.now(), before) << "bench time goes on";
  // And from the monitor.
  EXPECT_NE(target.monitor("reset halt").find("halted at its reset vector"),
            std::string::npos);
  EXPECT_NE(target.monitor("step-interrupts on").find("take pending"),
            std::string::npos);
  // Reads the setting back from the core, since the monitor's reply alone would not show that it
  // took effect.
  EXPECT_TRUE(core.cpu().step_takes_interrupts());
  EXPECT_NE(target.monitor("step-interrupts sideways").find("on or off"),
            std::string::npos);
}

// Each case runs the semihosting image to its next call and makes that
// call its own: the operation, its parameter block in SRAM, what r0 gets
// back, what reaches the console, and how an exit ends the run.
TEST(Semihosting, CallsAnswerAsArmDefinesThem) {
  struct Case {
    const char *what;
    std::uint32_t op;
    std::vector<std::uint32_t> block; // at kBlock, `kText` for the text
    std::uint32_t r0;                 // kExits: the call ends the run
    const char *console;
    int status;
  };
  constexpr std::uint32_t kBlock = 0x20001000U, kText = 0x20001100U;
  // kExits is only a marker in the table and is never expected in r0: such a call must throw
  // RunEnded instead of returning.
  constexpr std::uint32_t kExits = 0xE0E0E0E0U, kFailed = 0xFFFFFFFFU;
  // WRITE answers with the number of bytes it did not write: 0 when all three reach the console, 3
  // when the handle is unknown. The length 3 also cuts "text" to "tex".
  const Case cases[] = {
      {"WRITE0", sim::Semihosting::kWrite0, {}, 0, "text", 0},
      {"WRITE to the console",
       sim::Semihosting::kWrite,
       {2, kText, 3},
       0,
       "tex",
       0},
      {"WRITE to a handle never opened",
       sim::Semihosting::kWrite,
       {7, kText, 3},
       3,
       "",
       0},
      {"OPEN of a file",
       sim::Semihosting::kOpen,
       {kText, 4, 4},
       kFailed,
       "",
       0},
      {"ISTTY of the console", sim::Semihosting::kIsTty, {1}, 1, "", 0},
      {"an operation not served", 0x42, {}, kFailed, "", 0},
      {"EXIT, the application's end",
       sim::Semihosting::kExit,
       {},
       kExits,
       "",
       0},
      {"EXIT for another reason", 0x18, {}, kExits, "", 1},
      {"EXIT_EXTENDED with a code",
       sim::Semihosting::kExitExtended,
       {sim::Semihosting::kApplicationExit, 7},
       kExits,
       "",
       7},
  };
  // Each case gets its own bench and core, so neither an ended run nor changed registers carry
  // over to the next.
  for (const Case &c : cases) {
    sim::Bench bench;
    sim::ImageCore core(bench, fixture("semihosting.elf"));
    bench.power_up();
    core.cpu().reset();
    // mkstemp replaces the X's in place, so this must be a writable array. Its descriptor is
    // closed at once because OutputFile opens the file by name.
    char path[] = "/tmp/semihosting-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    sim::OutputFile out;
    ASSERT_TRUE(out.open(path));
    sim::Semihosting semihosting(bench.machine(), core.cpu(), out);
    ASSERT_EQ(core.cpu().run(), sim::CortexM::Halt::Breakpoint) << c.what;
    ASSERT_TRUE(core.cpu().at_bkpt());
    const char text[] = "text";
    // sizeof counts the terminating zero, so five bytes are stored. WRITE0 has no length and stops
    // at that zero.
    ASSERT_TRUE(core.cpu().write_memory(kText, text, sizeof text));
    for (std::size_t i = 0; i < c.block.size(); ++i) {
      ASSERT_TRUE(core.cpu().write_memory(
          kBlock + 4 * static_cast<std::uint32_t>(i), &c.block[i], 4));
    }
    // r1 depends on the call. EXIT takes the reason itself, chosen here from the expected status;
    // WRITE0 takes the address of the text; the others get the address of the block, even when the
    // row leaves it empty.
    const std::uint32_t reason_or_block =
        c.op == sim::Semihosting::kExit
            ? (c.status == 0 ? sim::Semihosting::kApplicationExit : 0x20023U)
            : (c.op == sim::Semihosting::kWrite0 ? kText : kBlock);
    core.cpu().set_reg(sim::CoreReg::R0, c.op);
    core.cpu().set_reg(static_cast<sim::CoreReg>(1), reason_or_block);
    const std::uint32_t pc = core.cpu().pc() & ~1U;
    // Both outcomes are checked against the table: an exit that returns fails on kExits below, and
    // an ordinary call that throws fails in the handler.
    try {
      EXPECT_TRUE(semihosting.serve()) << c.what;
      EXPECT_NE(c.r0, kExits) << c.what << ": no exit";
      EXPECT_EQ(core.cpu().reg(sim::CoreReg::R0), c.r0) << c.what;
      // BKPT is a two-byte Thumb instruction. Unless the pc moves past it, the core would stop on
      // the same call again.
      EXPECT_EQ(core.cpu().pc() & ~1U, pc + 2) << c.what << ": past the BKPT";
    } catch (const sim::RunEnded &e) {
      EXPECT_EQ(c.r0, kExits) << c.what << ": " << e.detail;
      EXPECT_EQ(e.reason, sim::StopReason::SemihostingExit);
      EXPECT_EQ(e.exit_status, c.status) << c.what;
    }
    // Closed before the file is read back, so that buffered output has reached it.
    out.close();
    std::string got;
    if (std::FILE *f = std::fopen(path, "rb")) {
      char buf[64];
      const std::size_t n = std::fread(buf, 1, sizeof buf, f);
      got.assign(buf, n);
      std::fclose(f);
    }
    std::remove(path);
    EXPECT_EQ(got, c.console) << c.what;
  }
}

} // namespace
