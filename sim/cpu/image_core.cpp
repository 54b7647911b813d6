/*
 * Puts the emulated core on the bench as its firmware and lets the bench read the image's
 * variables out of emulated memory. ImageFirmware resolves symbol addresses once, with 0 for a
 * missing symbol, and reads memory anew at each request. ImageCore builds the image, its globals,
 * the core and the view in that order, each from the ones before it. attach() then hands the bench
 * the view, an entry function and a cycle source, which detach() takes back. The entry function
 * resets the core, gives a debugger its session, then keeps running the core and deals with its
 * halts.
 */
#include "image_core.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cpu/image_location.h"
#include "stm32f3xx_hal.h"

namespace sim {
namespace {

// A field of huart2 on the 32-bit target: the handle's layout with 4-byte
// pointers (Instance, pTxBuffPtr), the rest as on the host.
constexpr std::uint32_t arm_uart_offset(std::size_t host_offset) {
  // Instance, the two init structures and pTxBuffPtr are added up with 4-byte pointers. From
  // TxXferSize on, host distances are used: a field 8 bytes past it on the host is 8 bytes past it
  // on the target. That holds only while no pointer lies between TxXferSize and the field.
  return static_cast<std::uint32_t>(
      4U + sizeof(UART_InitTypeDef) + sizeof(UART_AdvFeatureInitTypeDef) + 4U +
      (host_offset - offsetof(UART_HandleTypeDef, TxXferSize)));
}
constexpr std::uint32_t kArmTxRefusedOffset =
    arm_uart_offset(offsetof(UART_HandleTypeDef, TxRefusedCount));
constexpr std::uint32_t kArmTxTimeoutOffset =
    arm_uart_offset(offsetof(UART_HandleTypeDef, TxTimeoutCount));
static_assert(sizeof(UART_InitTypeDef) % 4 == 0 &&
                  sizeof(UART_AdvFeatureInitTypeDef) % 4 == 0,
              "no padding before pTxBuffPtr on the target");

} // namespace

// The offsets are added only when huart2 exists. Otherwise a missing symbol would turn into a
// small nonzero address and word() would try to read it.
ImageFirmware::ImageFirmware(const CortexM &cpu, const ElfImage &image,
                             const ImageGlobals &globals)
    : cpu_(cpu), globals_(globals), etat_(image.symbol("etat")),
      vitesse_(image.symbol("Vitesse")),
      tx_refused_(image.symbol("huart2") != 0
                      ? image.symbol("huart2") + kArmTxRefusedOffset
                      : 0U),
      tx_timeouts_(image.symbol("huart2") != 0
                       ? image.symbol("huart2") + kArmTxTimeoutOffset
                       : 0U) {}

// Starts from 0, so a 2-byte read leaves the upper half clear. A missing symbol and a failed read
// also give 0; why_unreadable tells a missing symbol from a real zero.
std::uint32_t ImageFirmware::word(std::uint32_t address, unsigned bytes) const {
  std::uint32_t v = 0;
  if (address == 0 || !cpu_.read_memory(address, &v, bytes)) {
    return 0;
  }
  return v;
}

std::uint16_t ImageFirmware::etat() const {
  return static_cast<std::uint16_t>(word(etat_, 2));
}

std::uint16_t ImageFirmware::vitesse(int index) const {
  // Elements are 2 bytes, so index 3 is read at +6. A missing symbol stays 0 whatever the index,
  // which word() depends on.
  return static_cast<std::uint16_t>(word(
      vitesse_ == 0 ? 0U : vitesse_ + 2U * static_cast<unsigned>(index), 2));
}

std::uint32_t ImageFirmware::tx_refused() const {
  return word(tx_refused_, 4);
}

std::uint32_t ImageFirmware::tx_timeouts() const {
  return word(tx_timeouts_, 4);
}

std::optional<double> ImageFirmware::global(const std::string &name, int index,
                                            std::string &why) const {
  const ImageGlobals::Global *g = globals_.find(name, why);
  if (g == nullptr) {
    return std::nullopt;
  }
  // An empty text means the index is accepted, and it also clears whatever the caller had in
  // `why`.
  why = global_index_error(name, index, g->count);
  if (!why.empty()) {
    return std::nullopt;
  }
  const unsigned size = global_size(g->type);
  std::uint8_t bytes[4] = {};
  // The index is scaled by the element size: index 3 of a 2-byte type is at +6. A negative index
  // reads the start of the variable.
  const std::uint32_t at =
      g->address + size * static_cast<std::uint32_t>(index < 0 ? 0 : index);
  if (!cpu_.read_memory(at, bytes, size)) {
    why = name + " cannot be read at " + std::to_string(at);
    return std::nullopt;
  }
  return global_value(g->type, bytes);
}

bool ImageFirmware::knows_global(const std::string &name, int index,
                                 std::string &why) const {
  // The same two checks as global(), without reading memory, so a name can be checked before the
  // core has run.
  const ImageGlobals::Global *g = globals_.find(name, why);
  if (g == nullptr) {
    return false;
  }
  why = global_index_error(name, index, g->count);
  return why.empty();
}

std::string ImageFirmware::why_unreadable(FirmwareVariable v) const {
  const auto missing = [](const char *symbol) {
    return std::string("the image has no symbol ") + symbol + " (stripped?)";
  };
  switch (v) {
  case FirmwareVariable::Etat:
    return etat_ == 0 ? missing("etat") : std::string();
  case FirmwareVariable::Vitesse:
    return vitesse_ == 0 ? missing("Vitesse") : std::string();
  // Both huart2 counters come from the same symbol, so testing one address covers the two.
  case FirmwareVariable::Huart2:
    return tx_refused_ == 0 ? missing("huart2") : std::string();
  }
  return {};
}

ImageCore::ImageCore(Bench &bench, const std::string &elf_path)
    : bench_(bench), image_(ElfImage::load(elf_path)),
      globals_(elf_path, image_), cpu_(bench.machine(), bench.chip.scs, image_),
      view_(cpu_, image_, globals_) {
  attach();
  bench_.add_summary([this](nlohmann::json &j) {
    // The summary callback stays on the bench after detach(), so it has to check which core is in
    // use.
    if (attached_) {
      j["core"] = "image";
      j["cpu"] = figures();
    }
  });
}

void ImageCore::attach() {
  attached_ = true;
  bench_.machine().set_firmware(&view_);
  // The reset comes first, so that the debugger's first session finds the core at the reset
  // vector. The loop has no exit of its own.
  bench_.set_firmware_entry([this] {
    cpu_.reset();
    if (debugger_) {
      debugger_();
    }
    for (;;) {
      // Armed again on every round, because the poll is removed before a new session starts.
      watch_for_debugger();
      const CortexM::Halt h = cpu_.run();
      if (h == CortexM::Halt::Breakpoint && cpu_.at_bkpt()) {
        bkpt_without_debugger();
      } else if (h == CortexM::Halt::Requested && debugger_ &&
                 client_waiting_ && client_waiting_()) {
        // Removed first, so that the poll does not halt the runs made by the session itself.
        cpu_.set_halt_poll({});
        debugger_(); // another debugger came
      }
      // Other halts are a debugger's; without one the core just goes on.
    }
  });
  bench_.chip.debug.set_cycle_source([this] { return cpu_.clock_cycles(); });
}

// The callbacks and the view point into this object, so the destructor has to come through here
// before the members go.
void ImageCore::detach() {
  attached_ = false;
  bench_.chip.debug.set_cycle_source({});
  bench_.set_firmware_entry({});
  bench_.machine().set_firmware(nullptr);
  cpu_.release();
}

ImageCore::~ImageCore() {
  detach();
}

// A second call replaces the first object, so references handed out earlier end there.
Semihosting &ImageCore::serve_semihosting(OutputFile &out) {
  semihosting_ = std::make_unique<Semihosting>(bench_.machine(), cpu_, out);
  return *semihosting_;
}

void ImageCore::bkpt_without_debugger() {
  // A true result means the BKPT was a semihosting request and has been answered, so the run goes
  // on.
  if (semihosting_ && semihosting_->serve()) {
    return;
  }
  // The chip escalates a BKPT without a debugger to HardFault.
  char text[32];
  std::snprintf(text, sizeof text, "BKPT #0x%02X at ",
                static_cast<unsigned>(cpu_.bkpt_immediate()));
  bench_.machine().stop(StopReason::BkptInstruction,
                        text + describe_image_address(image_, cpu_.pc() & ~1U) +
                            " with no debugger attached (the chip "
                            "escalates it to HardFault)");
}

// Between sessions the core looks, now and then in wall time, for the next
// debugger (no event on the bench: the run goes on as it would).
void ImageCore::watch_for_debugger() {
  if (!client_waiting_) {
    return;
  }
  // The lambda keeps the time of its last look and asks client_waiting_ at most once every 10 ms
  // of wall time, however often the core polls it.
  cpu_.set_halt_poll([this, last = std::chrono::steady_clock::now()]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(10)) {
      return false;
    }
    last = now;
    return client_waiting_();
  });
}

nlohmann::json ImageCore::figures() const {
  // Without the _sstack symbol the subtraction comes to 1536 bytes, the size assumed for the
  // stack.
  const std::uint32_t stack =
      image_.initial_sp() - (image_.symbol("_sstack") != 0
                                 ? image_.symbol("_sstack")
                                 : image_.initial_sp() - 1536U);
  return cpu_.figures().json(cpu_.instructions(), cpu_.cycles(), stack);
}

} // namespace sim
