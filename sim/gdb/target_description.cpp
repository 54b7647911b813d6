/*
 * Holds the register table and renders it as the XML description that GDB reads. The table is the
 * single source for names, widths and numbers: the XML is generated from it, and the session sizes
 * its register packets with it. Both therefore agree on the layout as long as the table's order
 * matches the constants in reg.
 */
#include "target_description.h"

namespace sim::gdb {

// The index is the protocol's register number, so an entry cannot be moved or inserted without
// changing reg as well: sp sits at 13 (kSp), d0 at 23 (kD0) and fpscr at 39 (kFpscr). The bit
// width also decides how many hex digits the register takes, and a wrong one would shift all
// registers behind it in the `g` packet.
const std::array<RegisterInfo, reg::kCount> kCortexM4fRegisters = {{
    {"r0", 32, "uint32", "general"},     {"r1", 32, "uint32", "general"},
    {"r2", 32, "uint32", "general"},     {"r3", 32, "uint32", "general"},
    {"r4", 32, "uint32", "general"},     {"r5", 32, "uint32", "general"},
    {"r6", 32, "uint32", "general"},     {"r7", 32, "uint32", "general"},
    {"r8", 32, "uint32", "general"},     {"r9", 32, "uint32", "general"},
    {"r10", 32, "uint32", "general"},    {"r11", 32, "uint32", "general"},
    {"r12", 32, "uint32", "general"},    {"sp", 32, "data_ptr", "general"},
    {"lr", 32, "int", "general"},        {"pc", 32, "code_ptr", "general"},
    {"xpsr", 32, "int", "general"},      {"msp", 32, "data_ptr", "system"},
    {"psp", 32, "data_ptr", "system"},   {"primask", 32, "uint32", "system"},
    {"basepri", 32, "uint32", "system"}, {"faultmask", 32, "uint32", "system"},
    {"control", 32, "uint32", "system"}, {"d0", 64, "ieee_double", "float"},
    {"d1", 64, "ieee_double", "float"},  {"d2", 64, "ieee_double", "float"},
    {"d3", 64, "ieee_double", "float"},  {"d4", 64, "ieee_double", "float"},
    {"d5", 64, "ieee_double", "float"},  {"d6", 64, "ieee_double", "float"},
    {"d7", 64, "ieee_double", "float"},  {"d8", 64, "ieee_double", "float"},
    {"d9", 64, "ieee_double", "float"},  {"d10", 64, "ieee_double", "float"},
    {"d11", 64, "ieee_double", "float"}, {"d12", 64, "ieee_double", "float"},
    {"d13", 64, "ieee_double", "float"}, {"d14", 64, "ieee_double", "float"},
    {"d15", 64, "ieee_double", "float"}, {"fpscr", 32, "int", "float"},
}};

namespace {

// Both ends are included. Entry 13 becomes a reg element with name sp, bitsize 32, regnum 13, type
// data_ptr and group general. The number is written out explicitly, so GDB does not have to count
// across features.
void add_registers(std::string &xml, int first, int last) {
  for (int n = first; n <= last; ++n) {
    const RegisterInfo &r = kCortexM4fRegisters[static_cast<std::size_t>(n)];
    xml += "<reg name=\"" + std::string(r.name) + "\" bitsize=\"" +
           std::to_string(r.bits) + "\" regnum=\"" + std::to_string(n) +
           "\" type=\"" + r.type + "\" group=\"" + r.group + "\"/>\n";
  }
}

} // namespace

std::string cortex_m4f_target_xml() {
  // GDB wants the core registers and xpsr in the m-profile feature and the
  // double registers with fpscr in the vfp one; msp and psp are named by
  // its m-system feature, the masks and control ride along with them.
  std::string xml = "<?xml version=\"1.0\"?>\n"
                    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n"
                    "<architecture>arm</architecture>\n"
                    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  // The three ranges are adjacent, 0 to 16, 17 to 22 and 23 to 39, and cover each register once.
  add_registers(xml, reg::kR0, reg::kXpsr);
  xml += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
  add_registers(xml, reg::kMsp, reg::kControl);
  xml += "</feature>\n<feature name=\"org.gnu.gdb.arm.vfp\">\n";
  add_registers(xml, reg::kD0, reg::kFpscr);
  xml += "</feature>\n</target>\n";
  return xml;
}

} // namespace sim::gdb
