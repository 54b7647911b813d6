// The float formats of the reports and the screen, through picolibc's
// float-only vfprintf (the one the image links) and through its double one,
// over the values the firmware prints: both must give the same text. Run on
// QEMU's mps2-an386 (Cortex-M4F); the result goes out through semihosting.
#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "semihost.h"

extern "C" int __f_vfprintf(FILE *stream, const char *fmt, va_list ap);
extern "C" int __d_vfprintf(FILE *stream, const char *fmt, va_list ap);

namespace {

char g_text[64];
unsigned g_length;

int put(char c, FILE *) {
  if (g_length + 1U < sizeof g_text) {
    g_text[g_length] = c;
    g_length = g_length + 1U;
  }
  return static_cast<unsigned char>(c);
}

FILE g_out = FDEV_SETUP_STREAM(put, nullptr, nullptr, _FDEV_SETUP_WRITE);

using Engine = int (*)(FILE *, const char *, va_list);

void format(Engine engine, char *into, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_length = 0U;
  (void)engine(&g_out, fmt, ap);
  va_end(ap);
  g_text[g_length] = '\0';
  memcpy(into, g_text, g_length + 1U);
}

// The formats the firmware passes a float to.
const char *const kFormats[] = {"%2.2f", "%.2f", "%2.1f"};

uint32_t g_checked;
uint32_t g_differ;

void check(float x) {
  for (const char *fmt : kFormats) {
    char with_float[64];
    char with_double[64];
    format(__f_vfprintf, with_float, fmt, __printf_float(x));
    format(__d_vfprintf, with_double, fmt, static_cast<double>(x));
    g_checked = g_checked + 1U;
    if (strcmp(with_float, with_double) != 0) {
      g_differ = g_differ + 1U;
      if (g_differ <= 20U) {
        uint32_t bits;
        memcpy(&bits, &x, sizeof bits);
        semihost_write("DIFFER: ");
        semihost_write(fmt);
        semihost_write(" of the float with bits ");
        semihost_write_u32(bits);
        semihost_write(": float path '");
        semihost_write(with_float);
        semihost_write("', double path '");
        semihost_write(with_double);
        semihost_write("'\n");
      }
    }
  }
}

// The float nearest `v` and its neighbours, `ulps` each way.
void around(double v, int ulps) {
  float x = static_cast<float>(v);
  for (int i = 0; i < ulps; i++) {
    x = nextafterf(x, -INFINITY);
  }
  for (int i = 0; i <= 2 * ulps; i++) {
    check(x);
    x = nextafterf(x, INFINITY);
  }
}

uint32_t g_seed = 0x12345678U;
uint32_t next_random() {
  g_seed ^= g_seed << 13;
  g_seed ^= g_seed >> 17;
  g_seed ^= g_seed << 5;
  return g_seed;
}

} // namespace

// The test frequencies, as in the firmware.
extern const float kFrequencies[15];
const float kFrequencies[15] = {
    0.2000f, 0.2967f, 0.4401f,  0.6529f,  0.9686f,  1.4369f,  2.1317f, 3.1623f,
    4.6912f, 6.9593f, 10.3239f, 15.3153f, 22.7199f, 33.7046f, 50.0000f};

void printf_identity_main() {
  // Every rounding boundary of two and one decimals: gains run from about
  // -100 dB (a motor that barely moves; -inf for none) to +46 dB, phases
  // within +-180.03 degrees, frequencies 0.2 to 50 Hz.
  for (int k = -25000; k < 25000; k++) {
    around((k + 0.5) / 100.0, 2);
  }
  for (int k = -2500; k < 2500; k++) {
    around((k + 0.5) / 10.0, 2);
  }
  for (float f : kFrequencies) {
    around(f, 4);
  }
  // No value printed is far from those ranges (a frequency with no sample
  // gives nan, a still motor -inf). The float path gives 8 significant
  // digits, the double one 17: they part from about 1.3e5 (131567.09 is
  // the smallest found), well past anything the firmware prints.
  const float special[] = {0.0f,     -0.0f,      INFINITY,   -INFINITY,
                           NAN,      -NAN,       FLT_MIN,    -FLT_MIN,
                           1e-40f,   -1e-40f,    99.995f,    -99.995f,
                           999.995f, 100000.01f, -100000.01f};
  for (float x : special) {
    check(x);
  }
  // Any float, as bits, of magnitude 2^-20 to 2^17.
  for (int i = 0; i < 60000; i++) {
    const uint32_t r = next_random();
    const uint32_t exponent = 107U + (r >> 24) % 37U;
    const uint32_t bits =
        (r & 0x80000000U) | (exponent << 23) | (next_random() & 0x7FFFFFU);
    float x;
    memcpy(&x, &bits, sizeof x);
    check(x);
  }
  semihost_write("formats checked: ");
  semihost_write_u32(g_checked);
  semihost_write(", differing: ");
  semihost_write_u32(g_differ);
  semihost_write("\n");
  semihost_exit(g_differ == 0U);
}

// ------------------------------------------------------------- start-up

extern uint32_t _estack;
extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];

extern "C" [[noreturn]] void printf_identity_reset(void) {
  __asm volatile("ldr sp, =_estack" ::: "memory");
  // The FPU on (CPACR, CP10 and CP11 full access).
  volatile uint32_t *const cpacr = reinterpret_cast<uint32_t *>(0xE000ED88U);
  *cpacr = *cpacr | (0xFU << 20);
  __asm volatile("dsb\n isb" ::: "memory");
  const uintptr_t data_words = (reinterpret_cast<uintptr_t>(_edata) -
                                reinterpret_cast<uintptr_t>(_sdata)) /
                               4U;
  for (uintptr_t i = 0; i < data_words; i++) {
    _sdata[i] = _sidata[i];
  }
  const uintptr_t bss_words = (reinterpret_cast<uintptr_t>(_ebss) -
                               reinterpret_cast<uintptr_t>(_sbss)) /
                              4U;
  for (uintptr_t i = 0; i < bss_words; i++) {
    _sbss[i] = 0U;
  }
  printf_identity_main();
  semihost_exit(false);
}

using Vector = void (*)(void);
__attribute__((section(".budget_vectors"), used))
const Vector printf_identity_vectors[2] = {reinterpret_cast<Vector>(&_estack),
                                           printf_identity_reset};
