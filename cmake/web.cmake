# The bench in a browser: the page server (Boost.Beast on Boost.Asio, header
# only, from libboost-dev) and the page's files built into the binary, with
# the charting library that the set-up installs under web/node_modules.
find_package(Boost 1.74 REQUIRED)

set(WEB_DIR ${CMAKE_SOURCE_DIR}/web)
file(GLOB WEB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/web/*.cpp)
file(GLOB WEB_PAGE CONFIGURE_DEPENDS ${WEB_DIR}/page/*.html ${WEB_DIR}/page/*.js ${WEB_DIR}/page/*.css)
set(UPLOT_DIST ${WEB_DIR}/node_modules/uplot/dist)
# Globbed so that the build sees the library appear once it is installed;
# until then the page's step fails the build, naming `npm ci`.
file(GLOB WEB_LIBRARY CONFIGURE_DEPENDS ${UPLOT_DIST}/uPlot.iife.min.js ${UPLOT_DIST}/uPlot.min.css)
if(NOT WEB_LIBRARY)
  message(WARNING "web/node_modules is not installed: run `npm ci` in web/ (or scripts/setup.sh) before building; the page cannot be built without its charting library")
endif()

set(WEB_EMBEDDED ${CMAKE_BINARY_DIR}/web_assets.cpp)
set(web_pairs)
foreach(file ${WEB_PAGE})
  get_filename_component(name ${file} NAME)
  list(APPEND web_pairs "/${name}=${file}")
endforeach()
list(APPEND web_pairs "/uPlot.iife.min.js=${UPLOT_DIST}/uPlot.iife.min.js" "/uPlot.min.css=${UPLOT_DIST}/uPlot.min.css")
add_custom_command(OUTPUT ${WEB_EMBEDDED}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/embed_web.py ${WEB_EMBEDDED} ${web_pairs}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_web.py ${WEB_PAGE} ${WEB_LIBRARY}
  COMMENT "Building the page's files into the bench")
add_custom_target(web_assets DEPENDS ${WEB_EMBEDDED})

foreach(flavour fast checked)
  add_library(web_${flavour} STATIC ${WEB_SOURCES} ${WEB_EMBEDDED})
  add_dependencies(web_${flavour} web_assets)
  target_link_libraries(web_${flavour} PUBLIC bench_${flavour} Boost::headers Threads::Threads)
  target_compile_options(web_${flavour} PRIVATE ${WARNINGS})
endforeach()
target_compile_options(web_fast PRIVATE -O2)
target_compile_options(web_checked PRIVATE -O1 -g ${SANITIZE})

target_link_libraries(veltrano-sim PRIVATE web_fast)
target_link_libraries(veltrano-sim-checked PRIVATE web_checked)
target_link_libraries(veltrano-tests PRIVATE web_checked)
