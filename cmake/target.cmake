# The board image.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(MCU_FLAGS -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard)
# picolibc's float-only formatted output (its picolibc.specs links
# __f_vfprintf as vfprintf): the reports print floats only, and the double
# conversion path was the deepest stack of the image.
set(PRINTF_FLAGS -DPICOLIBC_FLOAT_PRINTF_SCANF)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Source/STM32F334R8_FLASH.ld)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel)
endif()

add_executable(veltrano.elf ${FIRMWARE_SOURCES})
target_include_directories(veltrano.elf PRIVATE ${FIRMWARE_INCLUDES})
set(FIRMWARE_COMPILE_OPTIONS
  ${MCU_FLAGS} ${WARNINGS} --specs=picolibc.specs ${PRINTF_FLAGS}
  -ffunction-sections -fdata-sections -fno-common
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-use-cxa-atexit>
  -fstack-usage -g)
target_compile_options(veltrano.elf PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
target_link_options(veltrano.elf PRIVATE
  ${MCU_FLAGS} --specs=picolibc.specs ${PRINTF_FLAGS} -nostartfiles
  -T${LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/veltrano.map
  -Wl,--print-memory-usage -Wl,--no-warn-rwx-segments)
set_target_properties(veltrano.elf PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
target_link_libraries(veltrano.elf PRIVATE m)

add_custom_command(TARGET veltrano.elf POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary veltrano.elf veltrano.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex veltrano.elf veltrano.hex
  COMMAND ${CMAKE_SIZE} --format=berkeley veltrano.elf
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/budget/footprint.py veltrano.map
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/veltrano.bin ${CMAKE_BINARY_DIR}/veltrano.hex
  COMMENT "Board image: veltrano.elf, .bin, .hex, .map")

# The cycle-budget image for QEMU (benchmarks/qemu).
include(${CMAKE_SOURCE_DIR}/benchmarks/qemu/budget.cmake)

# picolibc's float-only and double formatted output side by side, on the
# float formats of the reports (tests/board, run by a script test on QEMU).
add_executable(veltrano-printf-identity.elf
  ${CMAKE_SOURCE_DIR}/tests/board/printf_identity.cpp
  ${CMAKE_SOURCE_DIR}/benchmarks/qemu/semihost.cpp)
target_include_directories(veltrano-printf-identity.elf PRIVATE ${CMAKE_SOURCE_DIR}/benchmarks/qemu)
target_compile_options(veltrano-printf-identity.elf PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
target_link_options(veltrano-printf-identity.elf PRIVATE
  ${MCU_FLAGS} --specs=picolibc.specs ${PRINTF_FLAGS} -nostartfiles
  -T${CMAKE_SOURCE_DIR}/benchmarks/qemu/mps2_an386.ld -Wl,--entry=printf_identity_reset
  -Wl,--gc-sections -Wl,--no-warn-rwx-segments)
target_link_libraries(veltrano-printf-identity.elf PRIVATE m)
