# The simulated bench: the firmware compiled for the host, the models, the
# command-line simulator and the tests.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# The emulated Cortex-M4F that runs the flashed image (sim/cpu): Unicorn 2.1
# or newer, the system's, else the one scripts/setup.sh unpacked for the
# build alone under .cache/unicorn.
pkg_check_modules(UNICORN IMPORTED_TARGET unicorn)
if(NOT UNICORN_FOUND OR UNICORN_VERSION VERSION_LESS 2.1)
  file(GLOB unicorn_private_lib
    ${CMAKE_SOURCE_DIR}/.cache/unicorn/root/usr/lib/*/libunicorn.so.2)
  if(NOT unicorn_private_lib)
    message(FATAL_ERROR "The image core needs Unicorn 2.1 or newer (the system has "
      "'${UNICORN_VERSION}'). Fetch it for this build with:\n  bash scripts/setup.sh")
  endif()
  get_filename_component(unicorn_lib_dir ${unicorn_private_lib} DIRECTORY)
  set(UNICORN_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/.cache/unicorn/root/usr/include)
  set(UNICORN_LIBRARY_DIRS ${unicorn_lib_dir})
  set(UNICORN_VERSION 2.1.1)
  # The shared library by its full path: the build's rpath finds it.
  add_library(unicorn_private INTERFACE)
  target_include_directories(unicorn_private INTERFACE ${UNICORN_INCLUDE_DIRS})
  target_link_libraries(unicorn_private INTERFACE ${unicorn_lib_dir}/libunicorn.so.2
    Threads::Threads m)
  set(UNICORN_SHARED unicorn_private)
else()
  set(UNICORN_SHARED PkgConfig::UNICORN)
  pkg_get_variable(unicorn_lib_dir unicorn libdir)
endif()
message(STATUS "Unicorn ${UNICORN_VERSION} (${UNICORN_LIBRARY_DIRS})")
# The image's line table and variable types (coverage, scripts' globals).
pkg_check_modules(DW REQUIRED IMPORTED_TARGET libdw)
find_package(Curses REQUIRED)
find_package(Threads REQUIRED)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

set(SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
file(GLOB_RECURSE SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
list(FILTER SIM_SOURCES EXCLUDE REGEX ".*/sim/app/main\\.cpp$")
list(FILTER SIM_SOURCES EXCLUDE REGEX ".*/sim/web/.*")

# One firmware object and one simulator library per flavour: `fast` for the
# simulator people run, `checked` (sanitizers on) for the tests.
function(add_bench_flavour flavour)
  set(extra ${ARGN})
  add_library(firmware_${flavour}_objs OBJECT ${FIRMWARE_SOURCES})
  target_include_directories(firmware_${flavour}_objs PRIVATE ${FIRMWARE_INCLUDES})
  target_compile_definitions(firmware_${flavour}_objs PRIVATE VELTRANO_HOST)
  target_compile_options(firmware_${flavour}_objs PRIVATE ${WARNINGS} -fno-common ${extra})

  set(packed ${CMAKE_BINARY_DIR}/firmware_${flavour}.o)
  add_custom_command(OUTPUT ${packed}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/pack_firmware.py
            ${packed} "$<TARGET_OBJECTS:firmware_${flavour}_objs>"
    DEPENDS firmware_${flavour}_objs "$<TARGET_OBJECTS:firmware_${flavour}_objs>"
            ${CMAKE_SOURCE_DIR}/tools/pack_firmware.py
    COMMAND_EXPAND_LISTS
    COMMENT "Packing the host firmware (${flavour})")
  add_custom_target(firmware_${flavour}_packed DEPENDS ${packed})

  add_library(bench_${flavour} STATIC ${SIM_SOURCES} ${packed})
  set_source_files_properties(${packed} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_dependencies(bench_${flavour} firmware_${flavour}_packed)
  target_include_directories(bench_${flavour} PUBLIC ${CMAKE_SOURCE_DIR}/sim ${FIRMWARE_INCLUDES})
  target_compile_definitions(bench_${flavour} PUBLIC VELTRANO_HOST)
  target_compile_definitions(bench_${flavour} PRIVATE
    VELTRANO_DEFAULT_IMAGE="${CMAKE_SOURCE_DIR}/build/stm32/veltrano.elf")
  target_compile_options(bench_${flavour} PRIVATE ${WARNINGS} ${extra})
  target_link_options(bench_${flavour} PUBLIC ${extra})
  target_link_libraries(bench_${flavour} PUBLIC PkgConfig::PNG PkgConfig::DW ${CURSES_LIBRARIES} Threads::Threads util)
endfunction()

add_bench_flavour(fast -O2)
add_bench_flavour(checked -O1 -g ${SANITIZE})

# The emulator library's some 80 000 relocations were half of every run's
# start-up, --image or not: the simulator people run takes it from its
# static archive (libunicorn-dev ships both).
set(UNICORN_ARCHIVE ${unicorn_lib_dir}/libunicorn.a)
if(EXISTS ${UNICORN_ARCHIVE})
  target_include_directories(bench_fast BEFORE PUBLIC ${UNICORN_INCLUDE_DIRS})
  target_link_libraries(bench_fast PUBLIC ${UNICORN_ARCHIVE} Threads::Threads m)
else()
  target_link_libraries(bench_fast PUBLIC ${UNICORN_SHARED})
endif()
target_include_directories(bench_checked BEFORE PUBLIC ${UNICORN_INCLUDE_DIRS})
target_link_libraries(bench_checked PUBLIC ${UNICORN_SHARED})

add_executable(veltrano-sim ${CMAKE_SOURCE_DIR}/sim/app/main.cpp)
target_compile_options(veltrano-sim PRIVATE ${WARNINGS} -O2)
target_link_libraries(veltrano-sim PRIVATE bench_fast)

# The same simulator on the checked libraries, for the command-line tests:
# a memory fault of the command line's own code (the run's set-up and end,
# the page server) fails CI instead of reading dead memory in silence.
add_executable(veltrano-sim-checked ${CMAKE_SOURCE_DIR}/sim/app/main.cpp
  ${CMAKE_SOURCE_DIR}/tests/lsan_suppressions.cpp)
target_compile_options(veltrano-sim-checked PRIVATE ${WARNINGS} -O1 -g ${SANITIZE})
target_link_libraries(veltrano-sim-checked PRIVATE bench_checked)

enable_testing()
file(GLOB TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
add_executable(veltrano-tests ${TEST_SOURCES})
target_compile_options(veltrano-tests PRIVATE ${WARNINGS} -O1 -g ${SANITIZE})
target_include_directories(veltrano-tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(veltrano-tests PRIVATE
  VELTRANO_SIM_BINARY="$<TARGET_FILE:veltrano-sim>"
  VELTRANO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VELTRANO_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(veltrano-tests PRIVATE bench_checked GTest::gtest GTest::gtest_main)
add_dependencies(veltrano-tests veltrano-sim veltrano-sim-checked)
include(GoogleTest)
gtest_discover_tests(veltrano-tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

# Script-driven tests (the board image, the log as a script, the terminal).
file(GLOB SCRIPT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/scripts/*.sh)
foreach(script ${SCRIPT_TESTS})
  get_filename_component(test_name ${script} NAME_WE)
  add_test(NAME script.${test_name}
    COMMAND bash ${script} $<TARGET_FILE:veltrano-sim> ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(script.${test_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endforeach()

# The instrument's acceptance as bench scripts, on both cores; the image's
# runs add up in one coverage tracefile, emptied first.
add_test(NAME bench.coverage-reset
  COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/bench-coverage.info)
set_tests_properties(bench.coverage-reset PROPERTIES FIXTURES_SETUP bench_coverage)
set(BENCH_RUNNER ${CMAKE_SOURCE_DIR}/tests/bench/run_bench.sh)
set(BENCH_IMAGE ${CMAKE_SOURCE_DIR}/build/stm32/veltrano.elf)
file(GLOB BENCH_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bench/*.bench)
list(FILTER BENCH_SCRIPTS EXCLUDE REGEX ".*/start_up_fault\\.bench$")
foreach(core host image)
  foreach(script ${BENCH_SCRIPTS})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME bench.${name}.${core}
      COMMAND bash ${BENCH_RUNNER} $<TARGET_FILE:veltrano-sim> ${BENCH_IMAGE} ${CMAKE_BINARY_DIR} ${core} ${script})
    set_tests_properties(bench.${name}.${core} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
  # Every start-up fault (a few milliseconds of bench time each).
  foreach(fault pll-never-locks hsi-not-ready kernel-clock-ignored
          dma-config-lost adc-config-lost adc-pair-stuck adc-sequence-lost
          i2c-timing-ignored i2c-analog-filter-stuck i2c-digital-filter-stuck
          spi-mode-fault tim2-time-base-lost tim2-slave-mode-stuck
          tim2-trigger-stuck tim17-time-base-lost tim17-time-base-lost-later
          tim17-channel-mode-lost tim17-break-locked usart-no-teack)
    add_test(NAME bench.start_up_fault.${fault}.${core}
      COMMAND bash ${BENCH_RUNNER} $<TARGET_FILE:veltrano-sim> ${BENCH_IMAGE} ${CMAKE_BINARY_DIR} ${core}
              ${CMAKE_SOURCE_DIR}/tests/bench/start_up_fault.bench ${fault} --fault ${fault})
    set_tests_properties(bench.start_up_fault.${fault}.${core} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
endforeach()
get_property(bench_tests DIRECTORY PROPERTY TESTS)
list(FILTER bench_tests INCLUDE REGEX "^bench\\..*\\.image$")
set_tests_properties(${bench_tests} PROPERTIES FIXTURES_REQUIRED bench_coverage)

# The script tests that reach most of the command line's own code in a few
# seconds run a second time on the sanitized simulator; a sanitizer's report
# exits 86, which no test takes for the simulator's own statuses.
set(CHECKED_SCRIPT_TESTS web_exit web_bind terminal_edges serial_pty interactive image_core profile
  gdb_session gdb_probe outputs_unchanged sigrok_decode bench_scripts)
foreach(test_name ${CHECKED_SCRIPT_TESTS})
  add_test(NAME script.checked.${test_name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/scripts/${test_name}.sh
            $<TARGET_FILE:veltrano-sim-checked> ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(script.checked.${test_name} PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 900
    ENVIRONMENT "ASAN_OPTIONS=exitcode=86:detect_leaks=1;UBSAN_OPTIONS=exitcode=86:print_stacktrace=1")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/web.cmake)

# Benchmarks print figures; they never fail on a slow machine.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/benchmarks/*.cpp)
foreach(src ${BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench-${name} ${src})
  target_compile_options(bench-${name} PRIVATE ${WARNINGS} -O2)
  target_compile_definitions(bench-${name} PRIVATE VELTRANO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(bench-${name} PRIVATE bench_fast)
  target_compile_definitions(bench-${name} PRIVATE
    VELTRANO_SIM_BINARY="$<TARGET_FILE:veltrano-sim>")
endforeach()

# The instruction counter of the cycle-budget benchmark: a QEMU TCG plugin
# (benchmarks/qemu); tests/scripts/cycle_budget.sh runs the board image with it.
add_library(budget-insn-count MODULE ${CMAKE_SOURCE_DIR}/benchmarks/qemu/insn_count_plugin.c)
target_compile_options(budget-insn-count PRIVATE ${WARNINGS} -O2)
set_target_properties(budget-insn-count PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden)
