# The cycle-budget image: the board's handler, HAL and application sources,
# built with the board's flags, over a device layer whose registers are RAM,
# for QEMU's mps2-an386 (Cortex-M4F). tools/budget/cycle_budget.py runs it.
set(BUDGET_DIR ${CMAKE_SOURCE_DIR}/benchmarks/qemu)
set(BUDGET_LINKER_SCRIPT ${BUDGET_DIR}/mps2_an386.ld)
set(BUDGET_FIRMWARE_SOURCES ${FIRMWARE_SOURCES})
# The image brings its own vector table and reset entry.
list(FILTER BUDGET_FIRMWARE_SOURCES EXCLUDE REGEX ".*/startup_stm32f334x8\\.cpp$")
file(GLOB BUDGET_SOURCES CONFIGURE_DEPENDS ${BUDGET_DIR}/*.cpp)

add_executable(veltrano-budget.elf ${BUDGET_FIRMWARE_SOURCES} ${BUDGET_SOURCES})
target_include_directories(veltrano-budget.elf PRIVATE ${FIRMWARE_INCLUDES} ${BUDGET_DIR})
target_compile_definitions(veltrano-budget.elf PRIVATE VELTRANO_RAM_REGISTERS=0x20100000U)
target_compile_options(veltrano-budget.elf PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
target_link_options(veltrano-budget.elf PRIVATE
  ${MCU_FLAGS} --specs=picolibc.specs ${PRINTF_FLAGS} -nostartfiles
  -T${BUDGET_LINKER_SCRIPT} -Wl,--gc-sections
  -Wl,-Map=${CMAKE_BINARY_DIR}/veltrano-budget.map -Wl,--no-warn-rwx-segments
  # A failed initialisation ends the run instead of spinning.
  -Wl,--wrap=_Z13Error_Handlerv -Wl,--wrap=Error_Handler)
set_target_properties(veltrano-budget.elf PROPERTIES LINK_DEPENDS ${BUDGET_LINKER_SCRIPT})
target_link_libraries(veltrano-budget.elf PRIVATE m)
