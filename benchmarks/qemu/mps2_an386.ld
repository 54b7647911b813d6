/* The cycle-budget image on QEMU's mps2-an386 (Cortex-M4F): code in SSRAM1
   at 0, data and the 1536-byte main stack, as on the board, at 0x20000000.
   The peripheral register window (VELTRANO_RAM_REGISTERS) is at 0x20100000;
   nothing is placed there. The driver's own code is grouped between
   __budget_driver_start and __budget_driver_end so the instruction counter
   can leave it out; __budget_code_end bounds its per-address profile. */

ENTRY(budget_reset)

MEMORY
{
  CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 1M
  RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 1M
}

_Min_Stack_Size = 1536;

SECTIONS
{
  .isr_vector : { KEEP(*(.budget_vectors)) } > CODE

  .text :
  {
    . = ALIGN(4);
    __budget_driver_start = .;
    *budget_*.cpp.o*(.text .text.*)
    *semihost.cpp.o*(.text .text.*)
    __budget_driver_end = .;
    *(.text .text.*)
    . = ALIGN(4);
    __budget_code_end = .;
  } > CODE

  .rodata : { *(.rodata .rodata.* .srodata*) } > CODE
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > CODE
  .init_array : { KEEP(*(.init_array*)) } > CODE
  ASSERT(SIZEOF(.init_array) == 0, "dynamic initialisation is not allowed")

  _sidata = LOADADDR(.data);
  .data : { . = ALIGN(4); _sdata = .; *(.data .data.*) . = ALIGN(4); _edata = .; } > RAM AT > CODE
  .bss (NOLOAD) : { . = ALIGN(4); _sbss = .; *(.bss .bss.* COMMON) . = ALIGN(4); _ebss = .; } > RAM
  /* Kept across the driver's power-ups. */
  .budget_keep (NOLOAD) : { *(.budget_keep) } > RAM
  .tdata : { *(.tdata*) } > RAM
  .tbss : { *(.tbss*) } > RAM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    _sstack = .;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
    _estack = .;
  } > RAM

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.gnu.lto_*) }
  .ARM.attributes 0 : { *(.ARM.attributes) }
}
