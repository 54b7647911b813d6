// QEMU TCG plugin: counts the instructions a Cortex-M core executes between
// two marker addresses, leaving out a range (the driver's own code), and
// how many of them are long-latency divides and square roots.
//
// Arguments: begin=ADDR,end=ADDR,skip_lo=ADDR,skip_hi=ADDR,out=FILE, and
// optionally code_hi=ADDR for a profile of the code below that address.
// Each pass from `begin` to `end` is one region; at exit one line per region
// goes to FILE: "region N insns I fdiv F idiv D", and with a profile, one
// line per instruction address executed in it: "pc N ADDR COUNT".
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qemu_plugin_api.h"

// QEMU reads this symbol when it loads the plugin, to check that the API version is one it
// supports.
QEMU_PLUGIN_EXPORT int qemu_plugin_version = 1;

// Once this many regions are stored, on_end ignores further ones.
enum { kMaxRegions = 4096 };

typedef struct {
  uint64_t insns;
  uint64_t fdiv; // VDIV.F32 and VSQRT.F32: 14 cycles each on the M4F
  uint64_t idiv; // SDIV and UDIV: 2 to 12 cycles
} Counts;

// These totals only grow and are never reset. A region's figures are the totals at its end minus
// the copy in at_begin, so a total going from 1000 to 1101 gives 101.
static Counts running;
static Counts at_begin;
static Counts regions[kMaxRegions];
static size_t n_regions;
static int inside;
static uint64_t begin_addr, end_addr, skip_lo, skip_hi;
static char out_path[1024];

// Profile: executions per halfword address below code_hi, cleared at each
// region's start and taken at its end.
typedef struct {
  uint32_t region;
  uint32_t addr;
  uint64_t count;
} Hit;

// Zero means no profile was asked for; per_address then stays NULL, and the profile routines do
// nothing.
static uint64_t code_hi;
// One counter per halfword, because Thumb instructions start on even addresses: address 0x1234
// uses index 0x91A.
static uint64_t *per_address;
static Hit *hits;
static size_t n_hits, hits_capacity;

// Appends the non-zero counters to hits, labelled with the current n_regions, so on_end must call
// it before moving that number on. Addresses come out in ascending order within a region.
static void take_profile(void) {
  if (per_address == NULL) {
    return;
  }
  for (uint64_t i = 0; i < code_hi / 2U; i++) {
    if (per_address[i] == 0U) {
      continue;
    }
    if (n_hits == hits_capacity) {
      const size_t grown = hits_capacity == 0U ? 4096U : 2U * hits_capacity;
      // The result goes into a separate pointer, so if growth fails the hits stored so far stay
      // valid and the rest of this region's profile is left out.
      Hit *more = (Hit *)realloc(hits, grown * sizeof *hits);
      if (more == NULL) {
        return;
      }
      hits = more;
      hits_capacity = grown;
    }
    hits[n_hits].region = (uint32_t)n_regions;
    hits[n_hits].addr = (uint32_t)(2U * i);
    hits[n_hits].count = per_address[i];
    n_hits++;
  }
}

static void clear_profile(void) {
  if (per_address != NULL) {
    memset(per_address, 0, (size_t)(code_hi / 2U) * sizeof *per_address);
  }
}

// A second begin before an end starts the region afresh, with a new snapshot and an empty profile.
static void on_begin(unsigned int vcpu, void *udata) {
  (void)vcpu;
  (void)udata;
  at_begin = running;
  clear_profile();
  inside = 1;
}

static void on_end(unsigned int vcpu, void *udata) {
  (void)vcpu;
  (void)udata;
  // An end without a begin is ignored, so passing the end marker twice stores one region.
  if (!inside || n_regions >= kMaxRegions) {
    return;
  }
  regions[n_regions].insns = running.insns - at_begin.insns;
  regions[n_regions].fdiv = running.fdiv - at_begin.fdiv;
  regions[n_regions].idiv = running.idiv - at_begin.idiv;
  take_profile();
  n_regions++;
  inside = 0;
}

// Thumb-2 encodings (first halfword, second halfword).
static int is_fp_divide_or_sqrt(uint16_t hw1, uint16_t hw2) {
  // The masks leave out the register fields and require the single-precision form. For example
  // vdiv.f32 s0, s0, s1 is EE80 0A20, and 0x0A20 & 0x0F50 gives 0x0A00.
  const int vdiv = (hw1 & 0xFFB0U) == 0xEE80U && (hw2 & 0x0F50U) == 0x0A00U;
  const int vsqrt = (hw1 & 0xFFBFU) == 0xEEB1U && (hw2 & 0x0FD0U) == 0x0AC0U;
  return vdiv || vsqrt;
}

static int is_int_divide(uint16_t hw1, uint16_t hw2) {
  // Only the register numbers are masked out: udiv r1, r1, r2 is FBB1 F1F2, which reduces to FBB0
  // and F0F0.
  const int sdiv = (hw1 & 0xFFF0U) == 0xFB90U && (hw2 & 0xF0F0U) == 0xF0F0U;
  const int udiv = (hw1 & 0xFFF0U) == 0xFBB0U && (hw2 & 0xF0F0U) == 0xF0F0U;
  return sdiv || udiv;
}

// Runs when QEMU translates a block, not each time the block executes. It attaches the callbacks
// and additions that then run with every execution, so the decoding below costs nothing per
// executed instruction.
static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < n; i++) {
    struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
    const uint64_t pc = qemu_plugin_insn_vaddr(insn);
    // Markers are tested before the skip range, so a marker inside that range still opens or
    // closes a region although it is not counted itself.
    if (pc == begin_addr) {
      qemu_plugin_register_vcpu_insn_exec_cb(insn, on_begin,
                                             QEMU_PLUGIN_CB_NO_REGS, NULL);
    }
    if (pc == end_addr) {
      qemu_plugin_register_vcpu_insn_exec_cb(insn, on_end,
                                             QEMU_PLUGIN_CB_NO_REGS, NULL);
    }
    if (pc >= skip_lo && pc < skip_hi) {
      continue;
    }
    qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                               &running.insns, 1);
    if (per_address != NULL && pc < code_hi) {
      // The counter's address becomes part of the translated code, so per_address must not be
      // moved or freed while the guest runs.
      qemu_plugin_register_vcpu_insn_exec_inline(
          insn, QEMU_PLUGIN_INLINE_ADD_U64, &per_address[pc / 2U], 1);
    }
    // The divides and square roots looked for are all 32-bit encodings. Each halfword is stored
    // low byte first: bytes 80 EE 20 0A give 0xEE80 and 0x0A20.
    if (qemu_plugin_insn_size(insn) == 4) {
      const uint8_t *b = (const uint8_t *)qemu_plugin_insn_data(insn);
      const uint16_t hw1 = (uint16_t)(b[0] | (b[1] << 8));
      const uint16_t hw2 = (uint16_t)(b[2] | (b[3] << 8));
      if (is_fp_divide_or_sqrt(hw1, hw2)) {
        qemu_plugin_register_vcpu_insn_exec_inline(
            insn, QEMU_PLUGIN_INLINE_ADD_U64, &running.fdiv, 1);
      } else if (is_int_divide(hw1, hw2)) {
        qemu_plugin_register_vcpu_insn_exec_inline(
            insn, QEMU_PLUGIN_INLINE_ADD_U64, &running.idiv, 1);
      }
    }
  }
}

// Runs at exit, so a region still open then is not reported. Both kinds of line number regions
// from 0, which lets a reader match a pc line to its region.
static void write_regions(qemu_plugin_id_t id, void *udata) {
  (void)id;
  (void)udata;
  FILE *out = fopen(out_path, "w");
  if (out == NULL) {
    return;
  }
  for (size_t i = 0; i < n_regions; i++) {
    fprintf(out,
            "region %zu insns %" PRIu64 " fdiv %" PRIu64 " idiv %" PRIu64 "\n",
            i, regions[i].insns, regions[i].fdiv, regions[i].idiv);
  }
  for (size_t i = 0; i < n_hits; i++) {
    fprintf(out, "pc %" PRIu32 " %#" PRIx32 " %" PRIu64 "\n", hits[i].region,
            hits[i].addr, hits[i].count);
  }
  fclose(out);
}

static int parse_arg(const char *arg) {
  const char *eq = strchr(arg, '=');
  if (eq == NULL) {
    return 0;
  }
  // The length is compared as well as the text, so a key that merely starts with a known name is
  // refused.
  const size_t klen = (size_t)(eq - arg);
  const char *v = eq + 1;
  if (klen == 3 && strncmp(arg, "out", 3) == 0) {
    snprintf(out_path, sizeof out_path, "%s", v);
    return 1;
  }
  // Numeric keys share the conversion below; its base 0 accepts both decimal and 0x-prefixed
  // hexadecimal values.
  uint64_t *dst = NULL;
  if (klen == 5 && strncmp(arg, "begin", 5) == 0) {
    dst = &begin_addr;
  } else if (klen == 3 && strncmp(arg, "end", 3) == 0) {
    dst = &end_addr;
  } else if (klen == 7 && strncmp(arg, "skip_lo", 7) == 0) {
    dst = &skip_lo;
  } else if (klen == 7 && strncmp(arg, "skip_hi", 7) == 0) {
    dst = &skip_hi;
  } else if (klen == 7 && strncmp(arg, "code_hi", 7) == 0) {
    dst = &code_hi;
  }
  if (dst == NULL) {
    return 0;
  }
  *dst = strtoull(v, NULL, 0);
  return 1;
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id,
                                           const qemu_info_t *info, int argc,
                                           char **argv) {
  (void)info;
  for (int i = 0; i < argc; i++) {
    if (!parse_arg(argv[i])) {
      fprintf(stderr, "insn_count_plugin: bad argument '%s'\n", argv[i]);
      return -1;
    }
  }
  // Zero stands for a marker that was not given. The skip bounds may both stay zero, which makes
  // an empty range and counts everything.
  if (out_path[0] == '\0' || begin_addr == 0 || end_addr == 0) {
    fprintf(stderr, "insn_count_plugin: needs begin=, end= and out=\n");
    return -1;
  }
  if (code_hi != 0U) {
    // Allocated before the translation callback is registered, because on_translate checks the
    // pointer as it instruments. A code_hi of 0x40000 needs 131072 counters of 8 bytes, or 1 MiB.
    per_address =
        (uint64_t *)calloc((size_t)(code_hi / 2U), sizeof *per_address);
    if (per_address == NULL) {
      fprintf(stderr, "insn_count_plugin: no memory for the profile\n");
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, write_regions, NULL);
  return 0;
}
