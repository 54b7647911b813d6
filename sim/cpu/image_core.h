// The bench running the flashed image: the emulated core on the chip's bus
// in place of the host build, the firmware's variables read from its SRAM,
// and the core's figures in the run summary.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bench/bench.h"
#include "cpu/cortex_m.h"
#include "cpu/elf_image.h"
#include "cpu/image_globals.h"
#include "cpu/semihosting.h"

namespace sim {

class ImageFirmware : public FirmwareView {
public:
  ImageFirmware(const CortexM &cpu, const ElfImage &image,
                const ImageGlobals &globals);
  std::uint16_t etat() const override;
  std::uint16_t vitesse(int index) const override;
  std::uint32_t tx_refused() const override;
  std::uint32_t tx_timeouts() const override;
  std::optional<double> global(const std::string &name, int index,
                               std::string &why) const override;
  bool knows_global(const std::string &name, int index,
                    std::string &why) const override;
  std::string why_unreadable(FirmwareVariable v) const override;

private:
  std::uint32_t word(std::uint32_t address, unsigned bytes) const;
  const CortexM &cpu_;
  const ImageGlobals &globals_;
  std::uint32_t etat_, vitesse_, tx_refused_, tx_timeouts_;
};

class ImageCore {
public:
  // Loads the ELF (ImageError on bad input) and puts its core on the bench.
  ImageCore(Bench &bench, const std::string &elf_path);
  ~ImageCore();
  ImageCore(const ImageCore &) = delete;
  ImageCore &operator=(const ImageCore &) = delete;

  CortexM &cpu() {
    return cpu_;
  }
  const ElfImage &image() const {
    return image_;
  }
  // The firmware's variables as the bench reads them from the core.
  const FirmwareView &firmware() const {
    return view_;
  }
  nlohmann::json figures() const;
  // Off the bench (the host build runs from the next power-up on), and on
  // it again.
  void detach();
  void attach();
  bool attached() const {
    return attached_;
  }
  // Runs after the reset, the core halted at the reset vector, before the
  // core runs on by itself (a debugger's session); and again, the core
  // halted where it is, whenever `client_waiting` says another debugger
  // has come.
  void set_debugger(std::function<void()> session,
                    std::function<bool()> client_waiting = {}) {
    debugger_ = std::move(session);
    client_waiting_ = std::move(client_waiting);
  }
  // --semihosting: its console to `out`.
  Semihosting &serve_semihosting(OutputFile &out);
  Semihosting *semihosting() {
    return semihosting_.get();
  }

private:
  Bench &bench_;
  ElfImage image_;
  ImageGlobals globals_;
  CortexM cpu_;
  ImageFirmware view_;
  std::function<void()> debugger_;
  bool attached_ = false;
  std::function<bool()> client_waiting_;
  std::unique_ptr<Semihosting> semihosting_;
  // The core halted on a BKPT with no debugger: a semihosting call, or
  // the end of the run.
  void bkpt_without_debugger();
  void watch_for_debugger();
};

} // namespace sim
