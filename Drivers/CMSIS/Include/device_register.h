// The one switch between the board and the simulated bench.
//
// On the board a register is a volatile word at its bus address. On the host
// it is a proxy of the same size whose only member is the raw value; every
// read and write goes to the peripheral model that owns its address, which
// the simulator finds from the proxy's own address. Code above this layer
// (HAL, drivers, application) is the same on both builds.
#pragma once

#include <stdint.h>

#if defined(VELTRANO_HOST)

namespace devsim {

// Implemented by the simulator. `width` is the access size in bytes.
uint32_t bus_read(const void *reg, unsigned width);
void bus_write(void *reg, uint32_t value, unsigned width);
// Host address of the register block at a bus address, and back.
void *host_address(uint32_t bus_address);
uint32_t bus_address(const volatile void *host);

template <typename T> class Register {
public:
  // Never constructed: a proxy only overlays its register's place in a
  // block, and the model holds the value.
  // cppcheck-suppress uninitMemberVar
  Register() = default;
  Register(const Register &) = delete;
  Register &operator=(const Register &) = delete;

  operator T() const {
    return static_cast<T>(bus_read(this, sizeof(T)));
  }
  // Returns nothing: no chained assignment on a register.
  void operator=(T value) {
    bus_write(this, value, sizeof(T));
  }
  // One read and one write, as the bus does.
  void operator|=(T bits) {
    write(read() | bits);
  }
  void operator&=(T bits) {
    write(read() & bits);
  }
  void operator^=(T bits) {
    write(read() ^ bits);
  }

  // Narrower access to the low part of a wider register (SPI data register).
  void write8(uint8_t value) {
    bus_write(this, value, 1);
  }
  uint8_t read8() const {
    return static_cast<uint8_t>(bus_read(this, 1));
  }
  void write16(uint16_t value) {
    bus_write(this, value, 2);
  }

private:
  T read() const {
    return static_cast<T>(bus_read(this, sizeof(T)));
  }
  void write(T value) {
    bus_write(this, value, sizeof(T));
  }
  T raw_;
};

} // namespace devsim

typedef devsim::Register<uint32_t> dev_reg32;
typedef devsim::Register<uint8_t> dev_reg8;

#define DEVICE_PERIPHERAL(type, base)                                          \
  (reinterpret_cast<type *>(devsim::host_address(base)))

inline void dev_write8(dev_reg32 &reg, uint8_t value) {
  reg.write8(value);
}
inline uint8_t dev_read8(const dev_reg32 &reg) {
  return reg.read8();
}
inline void dev_write16(dev_reg32 &reg, uint16_t value) {
  reg.write16(value);
}
inline uint32_t dev_bus_address(const volatile void *p) {
  return devsim::bus_address(p);
}

#else // the board, or the cycle-budget image

typedef volatile uint32_t dev_reg32;
typedef volatile uint8_t dev_reg8;

#if defined(VELTRANO_RAM_REGISTERS)
// The cycle-budget image (benchmarks/qemu) runs the board's code on an emulated
// Cortex-M4F that has none of these peripherals. Their blocks become plain
// RAM in a window at VELTRANO_RAM_REGISTERS: the APB/AHB1 blocks at
// 0x4000_0000, GPIO at 0x4800_0000 and the converters at 0x5000_0000, 256 KB
// apart. Core peripherals (0xE000_0000 and up) stay where they are. Same code;
// only the address constants differ (at most an instruction to load one).
#define DEVICE_PERIPHERAL(type, base)                                          \
  (reinterpret_cast<type *>((base) >= 0xE0000000U                              \
                                ? (base)                                       \
                                : (VELTRANO_RAM_REGISTERS +                    \
                                   (((base) >> 27) & 3U) * 0x40000U +          \
                                   ((base)&0x3FFFFU))))
#else
#define DEVICE_PERIPHERAL(type, base) (reinterpret_cast<type *>(base))
#endif

// An 8-bit access to a 32-bit register reaches the bus as a byte access.
inline void dev_write8(dev_reg32 &reg, uint8_t value) {
  *reinterpret_cast<volatile uint8_t *>(&reg) = value;
}
inline uint8_t dev_read8(const dev_reg32 &reg) {
  return *reinterpret_cast<const volatile uint8_t *>(&reg);
}
inline void dev_write16(dev_reg32 &reg, uint16_t value) {
  *reinterpret_cast<volatile uint16_t *>(&reg) = value;
}
// DMA address registers hold 32-bit bus addresses.
inline uint32_t dev_bus_address(const volatile void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

#endif
