/*
 * Gives the bench read access to the variables of the firmware linked into the same program.
 * Scalars and arrays the bench needs often are returned straight from the firmware's objects.
 * Other variables are looked up by name in a table of address, type and element count; the index
 * is checked first, then the raw bytes are copied out and turned into a double. The index check
 * and the byte conversion sit outside the host's own class, since both work from plain arguments
 * and touch no firmware object.
 */
#include "firmware_view.h"

#include <cstring>
#include <iterator>

#include "main.h"
#include "stm32f3xx_hal.h"
#include "stm32f3xx_it.h"
#include "usart.h"

namespace sim {

double global_value(GlobalType type, const void *bytes) {
  switch (type) {
  case GlobalType::U8:
    return *static_cast<const std::uint8_t *>(bytes);
  case GlobalType::U16: {
    // Copying into a local avoids any demand on the alignment of `bytes`, which may be a plain
    // byte buffer.
    std::uint16_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  case GlobalType::U32: {
    std::uint32_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  case GlobalType::I32: {
    std::int32_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  case GlobalType::F32: {
    float v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  }
  return 0;
}

std::string global_index_error(const std::string &name, int index,
                               std::uint32_t count) {
  // A scalar takes only a negative index and an array only 0 to count - 1. With 9 elements, 8
  // passes, 9 is past the end and -1 asks for an index.
  const bool array = count != 0;
  if (!array && index >= 0) {
    return name + " is not an array";
  }
  if (array && index < 0) {
    return name + " is an array of " + std::to_string(count) +
           ": give an index";
  }
  if (array && static_cast<std::uint32_t>(index) >= count) {
    return name + "[" + std::to_string(index) + "] is past its " +
           std::to_string(count) + " elements";
  }
  return "";
}

namespace {

// The globals of the host build by name, as the image's symbols name them.
struct HostGlobal {
  const char *name;
  const volatile void *address;
  GlobalType type;
  // Counted in elements, not bytes; it is the only bound on the raw read in global().
  std::uint32_t count; // 0: a scalar
};

const HostGlobal kHostGlobals[] = {
    {"etat", &etat, GlobalType::U16, 0},
    {"compteur_Acq", &compteur_Acq, GlobalType::I32, 0},
    {"Vitesse", Vitesse, GlobalType::U16, 200},
    {"G", G, GlobalType::F32, 30},
    {"phase", phase, GlobalType::F32, 30},
    {"Rapport_du", &Rapport_du, GlobalType::U16, 0},
    {"Vitesse_Rapport", Vitesse_Rapport, GlobalType::U16, 200},
    {"Init_terminee", &Init_terminee, GlobalType::U8, 0},
    {"f", f, GlobalType::F32, 15},
    {"r0", &r0, GlobalType::U16, 0},
    {"AmpCos", &AmpCos, GlobalType::U16, 0},
    {"Nb_freq", &Nb_freq, GlobalType::U8, 0},
    {"count_it", &count_it, GlobalType::U32, 0},
    {"cf", &cf, GlobalType::I32, 0},
    {"coswt", &coswt, GlobalType::F32, 0},
    {"sinwt", &sinwt, GlobalType::F32, 0},
    {"Icos", &Icos, GlobalType::F32, 0},
    {"Isin", &Isin, GlobalType::F32, 0},
    {"Acos", &Acos, GlobalType::F32, 0},
    {"Asin", &Asin, GlobalType::F32, 0},
    {"Led", Led, GlobalType::U8, 9},
    {"uwTick", &uwTick, GlobalType::U32, 0},
};

class HostFirmware : public FirmwareView {
public:
  std::uint16_t etat() const override {
    // The `::` is needed: inside the class the plain name means this method.
    return ::etat;
  }
  std::uint16_t vitesse(int index) const override {
    // Not range-checked, unlike global(): the index must lie within the array.
    return Vitesse[index];
  }
  std::uint32_t tx_refused() const override {
    return huart2.TxRefusedCount;
  }
  std::uint32_t tx_timeouts() const override {
    return huart2.TxTimeoutCount;
  }
  std::optional<double> global(const std::string &name, int index,
                               std::string &why) const override {
    for (const HostGlobal &g : kHostGlobals) {
      if (name != g.name) {
        continue;
      }
      // An empty text means the index is good, so `why` also ends up empty on success.
      why = global_index_error(name, index, g.count);
      if (!why.empty()) {
        return std::nullopt;
      }
      const auto *base = static_cast<const volatile std::uint8_t *>(g.address);
      const unsigned size = global_size(g.type);
      std::uint8_t bytes[4] = {};
      // Byte offset of the element: index 3 of a U16 array starts at byte 6. A scalar's -1 counts
      // as element 0.
      const std::size_t at =
          static_cast<std::size_t>(index < 0 ? 0 : index) * size;
      for (unsigned i = 0; i < size; ++i) {
        bytes[i] = base[at + i];
      }
      return global_value(g.type, bytes);
    }
    why = "no firmware global named " + name + " on the host core (known: ";
    for (const HostGlobal &g : kHostGlobals) {
      why +=
          std::string(g.name) + (&g == std::end(kHostGlobals) - 1 ? ")" : ", ");
    }
    return std::nullopt;
  }
};

} // namespace

const FirmwareView &host_firmware() {
  static const HostFirmware view;
  return view;
}

} // namespace sim
