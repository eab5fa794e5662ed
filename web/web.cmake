# The disk as a web page (make web): the program and the web host built by emscripten into one
# WebAssembly program, beside the page's own files and the disk's data, in SITE_DIR.
#   WEB_MIKMOD_DIR   libmikmod built for the page (web/mikmod.sh): lib/ and include/
#   WEB_DISK_DIR     the disk's data as the native build makes it (build/disk)
set(WEB_MIKMOD_DIR "" CACHE PATH "libmikmod built by web/mikmod.sh")
set(WEB_DISK_DIR "" CACHE PATH "the native build's disk folder")
set(SITE_DIR ${CMAKE_BINARY_DIR}/site)
file(MAKE_DIRECTORY ${SITE_DIR})
if(NOT EXISTS ${WEB_MIKMOD_DIR}/lib/libmikmod.a)
  message(FATAL_ERROR "no libmikmod for the page in '${WEB_MIKMOD_DIR}' (web/mikmod.sh makes it)")
endif()

add_library(mikmod_web STATIC IMPORTED)
set_target_properties(mikmod_web PROPERTIES IMPORTED_LOCATION ${WEB_MIKMOD_DIR}/lib/libmikmod.a
                                            INTERFACE_INCLUDE_DIRECTORIES ${WEB_MIKMOD_DIR}/include)

# The program's subsystems as they are, the platform's shared parts, and the web host (whose
# folder of the disk's files stands in for the one on a disk drive).
set(src ${PROJECT_SOURCE_DIR}/src)
file(GLOB web_sources CONFIGURE_DEPENDS ${src}/app/*.cpp ${src}/scenes/*.cpp ${src}/resources/*.cpp
     ${src}/display/*.cpp ${src}/music/*.cpp ${src}/platform/*.cpp ${src}/platform/web/*.cpp)
# the text screens' glyphs, as the native build made them from the console font
get_filename_component(native_build ${WEB_DISK_DIR} DIRECTORY)
list(APPEND web_sources ${native_build}/generated/text_font.cpp)

add_executable(quillmar-web ${web_sources})
target_include_directories(quillmar-web PRIVATE ${src})
target_link_libraries(quillmar-web PRIVATE mikmod_web)
target_compile_options(quillmar-web PRIVATE -fexceptions)
set(bridge ${src}/platform/web/page_bridge.js)
target_link_options(quillmar-web PRIVATE
  -fexceptions -sASYNCIFY -sASYNCIFY_IMPORTS=[qweb_sleep_until,qweb_fetch_file] -sASYNCIFY_STACK_SIZE=65536
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sENVIRONMENT=web -sEXIT_RUNTIME=0
  -sEXPORTED_RUNTIME_METHODS=[FS] --js-library=${bridge})
set_target_properties(quillmar-web PROPERTIES OUTPUT_NAME quillmar SUFFIX .js RUNTIME_OUTPUT_DIRECTORY ${SITE_DIR}
                                              LINK_DEPENDS ${bridge})

# The page and the disk's data beside the program.
set(page_files index.html page.js page.css audio-worklet.js manifest.webmanifest icon.svg sw.js)
set(disk_files quillmar.dat quillmar.xm youreyes.xm eastern.xm onthengt.xm weeping.xm shadows.xm images.xm)
set(site_outputs)
foreach(f ${page_files})
  add_custom_command(OUTPUT ${SITE_DIR}/${f} COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/web/${f} ${SITE_DIR}/${f}
                     DEPENDS ${PROJECT_SOURCE_DIR}/web/${f} VERBATIM)
  list(APPEND site_outputs ${SITE_DIR}/${f})
endforeach()
foreach(f ${disk_files})
  add_custom_command(OUTPUT ${SITE_DIR}/${f} COMMAND ${CMAKE_COMMAND} -E copy ${WEB_DISK_DIR}/${f} ${SITE_DIR}/${f}
                     DEPENDS ${WEB_DISK_DIR}/${f} VERBATIM)
  list(APPEND site_outputs ${SITE_DIR}/${f})
endforeach()
add_custom_target(site ALL DEPENDS ${site_outputs})
